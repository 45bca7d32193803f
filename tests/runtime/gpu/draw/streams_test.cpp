// The guest stream readers against the stream copy, primitive expansion, the per-frame stream
// table and the batched vertex binds.
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gpu/draw/draw_internal.h"
#include "runtime/gpu/draw_path.h"
#include "runtime/gpu/pm4/command_processor.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "tests/support/cmd_recorder.h"
#include "tests/support/draw_host.h"

namespace {
// PutIndices16Be writes here and Indexed points here, so a test that fills the indices and one
// that draws them agree on the guest address without passing it.
constexpr uint32_t kIndicesAt = 0xA0300000u;

// The zeroed word keeps the upper half clear when only two bytes are copied, and memcpy lets p be
// unaligned. The result is little-endian because the host is.
uint32_t Le(const uint8_t* p, bool index32) {
  uint32_t v = 0;
  std::memcpy(&v, p, index32 ? 4 : 2);
  return v;
}

// The offset is in bytes, the count in 32-bit words. A failed expansion returns kStreamFail, which
// is no offset, so callers assert on it before coming here.
std::vector<uint32_t> ArenaWords(uint64_t offset, uint32_t count) {
  std::vector<uint32_t> out(count);
  std::memcpy(out.data(), drawhost::Arena() + offset, count * 4);
  return out;
}

TEST(StreamRead, ReadIndexReadsWhatTheStreamCopyHolds) {
  // A fixed seed makes a failing combination reproducible.
  std::mt19937 rng(7);
  for (uint32_t mode = 0; mode < 4; ++mode) {
    for (bool index32 : {false, true}) {
      // All sizes are multiples of four, so each mode ends on a whole unit. CopySwapped leaves a
      // partial unit unwritten, and its tail would then compare against the zero fill instead of
      // swapped data.
      for (size_t bytes : {4u, 8u, 12u, 64u}) {
        std::vector<uint8_t> src(bytes);
        for (uint8_t& b : src) b = uint8_t(rng());
        std::vector<uint8_t> copy(bytes, 0);
        CopySwapped(copy.data(), src.data(), bytes, mode);
        const uint32_t width = index32 ? 4 : 2;
        for (uint32_t k = 0; k < bytes / width; ++k)
          EXPECT_EQ(ReadIndex(src.data(), k, index32, mode, true),
                    Le(copy.data() + k * width, index32))
              << "mode " << mode << " index32 " << index32 << " bytes " << bytes << " k " << k;
      }
    }
  }
  // With the last argument false the position comes back as it is and the pointer is not read,
  // which is why null is allowed here.
  EXPECT_EQ(ReadIndex(nullptr, 41, false, 2, false), 41u) << "no index buffer: the position";
}

TEST(StreamRead, CopiesWriteOnlyWholeUnits) {
  const uint8_t src[7] = {1, 2, 3, 4, 5, 6, 7};
  struct Row {
    uint32_t mode;
    uint8_t want[8];
  };
  // Seven bytes leave a different tail in each mode: mode 0 copies all seven, mode 1 swaps three
  // pairs and leaves the seventh, modes 2 and 3 handle one dword and leave three bytes. Mode 3
  // exchanges the halves of the dword, so 1 2 3 4 becomes 3 4 1 2.
  const Row rows[] = {{0, {1, 2, 3, 4, 5, 6, 7, 0xEE}},
                      {1, {2, 1, 4, 3, 6, 5, 0xEE, 0xEE}},
                      {2, {4, 3, 2, 1, 0xEE, 0xEE, 0xEE, 0xEE}},
                      {3, {3, 4, 1, 2, 0xEE, 0xEE, 0xEE, 0xEE}}};
  for (const Row& row : rows) {
    uint8_t dst[8];
    // 0xEE does not occur in src, so a byte that still holds it was not written.
    std::memset(dst, 0xEE, sizeof dst);
    CopySwapped(dst, src, 7, row.mode);
    EXPECT_EQ(std::vector<uint8_t>(dst, dst + 8), std::vector<uint8_t>(row.want, row.want + 8))
        << "mode " << row.mode;
  }
  // 16-bit indices in mode 2: index 0 is the low half of the reversed dword.
  const uint8_t two[4] = {0x11, 0x22, 0x33, 0x44};
  // The dword 11 22 33 44 reverses to 44 33 22 11. Its first two bytes read little-endian give
  // 0x3344, the next two 0x1122.
  EXPECT_EQ(ReadIndex(two, 0, false, 2, true), 0x3344u);
  EXPECT_EQ(ReadIndex(two, 1, false, 2, true), 0x1122u);
}

TEST(StreamRead, VertexFormatSizes) {
  // The last three rows expect zero, the answer for formats without a size.
  const std::pair<uint32_t, uint32_t> rows[] = {{6, 1},  {7, 1},  {16, 1}, {25, 1}, {26, 2},
                                                {31, 1}, {32, 2}, {33, 1}, {36, 1}, {37, 2},
                                                {38, 4}, {57, 3}, {0, 0},  {10, 0}, {63, 0}};
  for (auto [format, dwords] : rows) EXPECT_EQ(VertexFormatDwords(format), dwords) << format;
}

Pm4Draw Indexed(uint32_t count, bool index32, uint32_t endian) {
  Pm4Draw d;
  d.indexCount = count;
  d.indexed = true;
  d.indexAddr = kIndicesAt;
  d.index32 = index32;
  d.endian = endian;
  return d;
}

// Big-endian halves match endian 1, whose pairwise swap restores the host value, so the draw has
// to be built with that endian.
void PutIndices16Be(const std::vector<uint16_t>& v) {
  for (size_t i = 0; i < v.size(); ++i) {
    const uint16_t be = __builtin_bswap16(v[i]);
    std::memcpy(drawhost::Memory() + kIndicesAt + 2 * i, &be, 2);
  }
}

TEST(StreamRead, ExpansionTables) {
  struct Row {
    int mode;
    uint32_t count;
    bool rectHalf;
    std::vector<uint32_t> want;  // empty: refused
  };
  // Quads use whole groups of four: 7 vertices give one quad and drop three. A rectangle has three
  // vertices; a lone one gets a second triangle with the extra index 3, while rectHalf or a longer
  // list repeats the same three corners in reverse order, 0 2 1.
  const Row rows[] = {
      {kExpandQuad, 7, false, {0, 1, 2, 0, 2, 3}},
      {kExpandQuad, 8, false, {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7}},
      {kExpandQuad, 3, false, {}},
      {kExpandRect, 3, false, {0, 1, 2, 0, 2, 3}},
      {kExpandRect, 3, true, {0, 1, 2, 0, 2, 1}},
      {kExpandRect, 6, false, {0, 1, 2, 0, 2, 1, 3, 4, 5, 3, 5, 4}},
      {kExpandRect, 2, false, {}},
  };
  for (const Row& row : rows) {
    drawhost::Begin();
    DrawSwitches sw;
    sw.rectHalf = row.rectHalf;
    DrawSw_Set(sw);
    Pm4Draw d;
    d.indexCount = row.count;
    // Starting from 99 shows that a refused expansion itself sets the count to zero.
    uint32_t count = 99;
    const int64_t off = ExpandIndices(drawhost::Memory(), d, row.mode, count);
    if (row.want.empty()) {
      EXPECT_EQ(off, kStreamFail);
      EXPECT_EQ(count, 0u);
      continue;
    }
    ASSERT_NE(off, kStreamFail);
    EXPECT_EQ(off % 16, 0);
    EXPECT_EQ(ArenaWords(uint64_t(off), count), row.want) << row.mode << " " << row.count;
  }
  // Guest indices A..F of a six-index rectangle list.
  drawhost::Begin();
  DrawSw_Set(DrawSwitches{});
  PutIndices16Be({10, 11, 12, 20, 21, 22});
  uint32_t count = 0;
  // No switch is set, yet the second triangles repeat their own corners, because six indices make
  // two rectangles and the extra-index form is for a lone one.
  const int64_t off = ExpandIndices(drawhost::Memory(), Indexed(6, false, 1), kExpandRect, count);
  ASSERT_NE(off, kStreamFail);
  EXPECT_EQ(ArenaWords(uint64_t(off), count),
            (std::vector<uint32_t>{10, 11, 12, 10, 12, 11, 20, 21, 22, 20, 22, 21}));
}

// Three readers of the same guest bytes must agree: the uploaded copy a list draw would use, the
// expanded arena words, and ReadIndex on guest memory.
TEST(StreamRead, ExpandedIndicesAreTheIndicesAListDrawOfTheSameBufferReads) {
  std::mt19937 rng(11);
  for (uint32_t endian = 0; endian < 4; ++endian) {
    for (bool index32 : {false, true}) {
      drawhost::Begin();
      DrawSw_Set(DrawSwitches{});
      for (uint32_t i = 0; i < 64; ++i) drawhost::Memory()[kIndicesAt + i] = uint8_t(rng());
      // Seven indices: with 16-bit indices the last one has no partner in its 32-bit unit.
      const uint32_t count = 7;
      const Pm4Draw d = Indexed(count, index32, endian);
      const StreamLoc list =
          UploadStream(drawhost::Memory(), kIndicesAt, count * (index32 ? 4 : 2), endian, 1);
      ASSERT_NE(list.buffer, nullptr);
      std::vector<uint32_t> held(count);
      for (uint32_t k = 0; k < count; ++k)
        held[k] = Le(StreamLocHost(list) + k * (index32 ? 4 : 2), index32);
      uint32_t out = 0;
      const int64_t off = ExpandIndices(drawhost::Memory(), d, kExpandQuad, out);
      ASSERT_NE(off, kStreamFail);
      EXPECT_EQ(ArenaWords(uint64_t(off), out),
                (std::vector<uint32_t>{held[0], held[1], held[2], held[0], held[2], held[3]}))
          << "endian " << endian << " index32 " << index32;
      // The quad expansion covers indices 0 to 3 only, so this loop is what checks 4 to 6,
      // including the unpaired last one.
      for (uint32_t k = 0; k < count; ++k)
        EXPECT_EQ(ReadIndex(drawhost::Memory() + kIndicesAt, k, index32, endian, true), held[k])
            << "endian " << endian << " k " << k;
    }
  }
}

TEST(StreamRead, OneFrameCopiesEachKeyOnce) {
  drawhost::Begin();
  uint8_t* mem = drawhost::Memory();
  const uint32_t at = 0xA0400000u;
  for (uint32_t i = 0; i < 16; ++i) mem[at + i] = uint8_t(i);
  const StreamLoc a = UploadStream(mem, at, 16, 2, 0);
  const StreamLoc b = UploadStream(mem, at, 16, 0, 0);
  ASSERT_NE(a.buffer, nullptr);
  EXPECT_NE(a.offset, b.offset) << "two byte orders, two copies";
  // Guest byte 0 lands at byte 3 of the mode 2 copy, so byte 3 tells the old copy (0) from a fresh
  // one (0xFF).
  mem[at] = 0xFF;
  const StreamLoc again = UploadStream(mem, at, 16, 2, 0);
  EXPECT_EQ(again.offset, a.offset) << "the frame keeps its first copy";
  EXPECT_EQ(StreamLocHost(again)[3], 0u);
  // Clearing the table forgets the key, so the same range is copied again to a new offset with the
  // edited byte.
  DrawPath_ClearStreamTable();
  const StreamLoc next = UploadStream(mem, at, 16, 2, 0);
  EXPECT_NE(next.offset, a.offset);
  EXPECT_EQ(StreamLocHost(next)[3], 0xFFu);
}

TEST(StreamRead, VertexBindsBatchIntoRunsAndSkipWhatIsBound) {
  drawhost::Begin();
  DrawSw_Set(DrawSwitches{});
  const VkBuffer buf = reinterpret_cast<VkBuffer>(uintptr_t(0xB0F));
  BindVertexBufferCached(0, buf, 0);
  BindVertexBufferCached(1, buf, 16);
  // Skipping binding 2 splits the batch into two runs, 0-1 and 3.
  BindVertexBufferCached(3, buf, 48);
  EXPECT_TRUE(CmdRecorder_Calls().empty()) << "nothing before the flush";
  BindVertexBufferCached(16, buf, 64);
  ASSERT_EQ(CmdRecorder_Calls().size(), 3u) << "a binding past 15 flushes and binds at once";
  EXPECT_EQ(CmdRecorder_Calls()[0].Text(), "vkCmdBindVertexBuffers(0,2)");
  EXPECT_EQ(CmdRecorder_Calls()[0].list, (std::vector<uint64_t>{0xB0F, 0, 0xB0F, 16}));
  EXPECT_EQ(CmdRecorder_Calls()[1].Text(), "vkCmdBindVertexBuffers(3,1)");
  EXPECT_EQ(CmdRecorder_Calls()[2].Text(), "vkCmdBindVertexBuffers(16,1)");
  CmdRecorder_Clear();
  // Clearing the recorder does not clear the tracked bindings: binding 0 is unchanged and dropped,
  // binding 1 moves from 16 to 32 and forms a run of one. Binding 16 flushes that run, leaving
  // nothing for the explicit flush.
  BindVertexBufferCached(0, buf, 0);
  BindVertexBufferCached(1, buf, 32);
  BindVertexBufferCached(16, buf, 64);
  BindBatchFlush();
  ASSERT_EQ(CmdRecorder_Calls().size(), 2u);
  EXPECT_EQ(CmdRecorder_Calls()[0].Text(), "vkCmdBindVertexBuffers(1,1)");
  EXPECT_EQ(CmdRecorder_Calls()[1].Text(), "vkCmdBindVertexBuffers(16,1)") << "never cached";
  CmdRecorder_Clear();
  // The index type is part of the comparison: the second call is skipped, the third binds again
  // with the same buffer and offset.
  BindIndexBufferCached(buf, 0, VK_INDEX_TYPE_UINT16);
  BindIndexBufferCached(buf, 0, VK_INDEX_TYPE_UINT16);
  BindIndexBufferCached(buf, 0, VK_INDEX_TYPE_UINT32);
  EXPECT_EQ(CmdRecorder_Named("vkCmdBindIndexBuffer").size(), 2u);
}

TEST(StreamRead, TheBatchVerifierReportsItsPoison) {
  drawhost::Begin();
  DrawSwitches sw;
  sw.verifyBindBatch = sw.verifyBindBatchPoison = true;
  DrawSw_Set(sw);
  const VkBuffer buf = reinterpret_cast<VkBuffer>(uintptr_t(0xB0F));
  // The capture has to start before the flush, where the batch is checked and reported.
  testing::internal::CaptureStderr();
  BindVertexBufferCached(0, buf, 0);
  BindBatchFlush();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("BIND BATCH DISAGREEMENT #1"), std::string::npos) << err;
  // Entry 1 of the list is the first binding's offset. It was bound at 0 and recorded as 16, so
  // the poison reaches the command as well as the report.
  EXPECT_EQ(CmdRecorder_Calls()[0].list[1], 16u);
}
}  // namespace
