// Parallel recording on the renderer without a device: the frame's submission order, where
// a pass's deferred clears land, the 257th chunk, the instance state cache, the captured
// draw's bindings and the allocation failures.
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu/core/fatal.h"
#include "runtime/gpu/draw/guard_pool.h"
#include "tests/runtime/gpu/draw/par_record_rig.h"

namespace {
using parrec::CountNamed;
using parrec::H;
using parrec::Rig;

// A pool that the hand-off queues chunks for but whose workers record none: the swap records
// them all, so the buffers are deterministic.
GuardPool& IdlePool() {
  static GuardPool pool([] {
    GuardPoolOptions o;
    o.workers = 1;
    return o;
  }());
  return pool;
}

// With chunks of 512, the 1100 draws split as 512 + 512 + 76: each full chunk goes out at a
// hand-off, and the 76 left over are recorded when the pass ends. Each hand-off also closes the
// current serial buffer and opens another, which gives serial, chunk, serial, chunk, serial.
TEST(ParRec, AThousandHundredDrawPassSubmitsSerialChunkSerialChunkSerial) {
  Rig rig(512, &IdlePool());
  const uint64_t tails = ParRec_Stats().tailDraws;
  rig.Draws(1100);
  const std::vector<VkCommandBuffer> list = rig.Finish();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(H(list[0]), drawhost::kCmd);
  const size_t draws[5] = {0, 512, 0, 512, 76};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const std::vector<RecordedCmd> calls = CmdRecorder_ForBuffer(H(list[i]));
    EXPECT_EQ(CountNamed(calls, "vkCmdDraw"), draws[i]);
    EXPECT_EQ(CountNamed(calls, "vkCmdBeginRendering"), draws[i] ? 1u : 0u);
  }
  // The chunks are whole command buffers of their own; the serial buffers were ended at the
  // hand-offs (the last one is the swap's to end).
  for (size_t i : {1, 3}) {
    const std::vector<RecordedCmd> calls = CmdRecorder_ForBuffer(H(list[i]));
    EXPECT_EQ(calls.front().name, "vkBeginCommandBuffer");
    EXPECT_EQ(calls[1].name, "vkCmdBeginRendering");
    EXPECT_EQ(calls[calls.size() - 2].name, "vkCmdEndRendering");
    EXPECT_EQ(calls.back().name, "vkEndCommandBuffer");
  }
  EXPECT_EQ(CmdRecorder_ForBuffer(H(list[0])).back().name, "vkEndCommandBuffer");
  EXPECT_EQ(CmdRecorder_ForBuffer(H(list[2])).back().name, "vkEndCommandBuffer");
  std::vector<uint32_t> want(1100);
  for (uint32_t i = 0; i < 1100; ++i) want[i] = i;
  EXPECT_EQ(parrec::SubmittedDrawIndices(list), want);
  parrec::ExpectWellFormed(list);
  EXPECT_EQ(ParRec_Stats().tailDraws - tails, 76u);
  EXPECT_EQ(R->frameDraws, 1100u);
}

// A pass's queued clears must run before its first draw, and which code records that first
// instance depends on the draw count and the pool. Each row steers the pass to one of four places:
// 1100 draws fill a chunk for the pool, 600 without a pool record their first 512 inline, 100 stay
// below the chunk size until the pass ends, and 0 leave an instance opened for the clears alone.
TEST(ParRec, APassesClearsAreEmittedExactlyOnceByItsFirstInstance) {
  struct Row {
    const char* what;
    uint32_t draws;
    bool pool;
    size_t buffer;  // the submission entry whose first instance clears
    const char* counter;
  };
  const Row rows[] = {
      {"first chunk", 1100, true, 1, "clear: deferred handed to a chunk instance"},
      {"inline overflow", 600, false, 0, "clear: deferred emitted in an inline-overflow instance"},
      {"tail", 100, true, 0, "clear: deferred emitted in the pump tail instance"},
      {"empty pass", 0, true, 0, "clear: deferred emitted in an empty-pass instance"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Rig rig(512, row.pool ? &IdlePool() : nullptr);
    rig.AddClears();
    const uint64_t before = drawhost::Counter(row.counter);
    rig.Draws(row.draws);
    const std::vector<VkCommandBuffer> list = rig.Finish();
    EXPECT_EQ(drawhost::Counter(row.counter) - before, 1u);
    size_t clears = 0;
    for (VkCommandBuffer cb : list)
      clears += CountNamed(CmdRecorder_ForBuffer(H(cb)), "vkCmdClearAttachments");
    // AddClears queues one colour and one depth-stencil clear, so two calls over the whole
    // submission mean that neither was dropped or repeated in a later instance.
    EXPECT_EQ(clears, 2u);
    const std::vector<RecordedCmd> calls = CmdRecorder_ForBuffer(H(list[row.buffer]));
    size_t at = 0;
    while (at < calls.size() && calls[at].name != "vkCmdBeginRendering") ++at;
    ASSERT_LT(at + 2, calls.size());
    const RecordedCmd& colour = calls[at + 1];
    const RecordedCmd& depth = calls[at + 2];
    ASSERT_EQ(colour.name, "vkCmdClearAttachments");
    ASSERT_EQ(depth.name, "vkCmdClearAttachments");
    EXPECT_EQ(colour.args[2], uint64_t(VK_IMAGE_ASPECT_COLOR_BIT));
    EXPECT_EQ(depth.args[2], uint64_t(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT));
    EXPECT_EQ(depth.list, (std::vector<uint64_t>{8, 16, 640, 360, 0, 1}));
    uint32_t value;
    std::memcpy(&value, colour.bytes.data(), 4);
    EXPECT_EQ(value, 0x11223344u);
    EXPECT_TRUE(R->pendingClears.empty());
    if (row.draws == 0) {
      ASSERT_EQ(calls.size(), at + 4);
      EXPECT_EQ(calls[at + 3].name, "vkCmdEndRendering");
    }
    parrec::ExpectWellFormed(list);
  }
}

// One draw per chunk makes the 257 draws ask for 257 chunks. The first 256 are handed off and,
// since the pool's worker records none, recorded at the swap; the last finds no room and goes
// straight into the open serial buffer.
TEST(ParRec, TheTwoHundredFiftySeventhChunkIsRecordedInline) {
  // Frame slot 2 is this test's alone: its pools start with no buffers.
  Rig rig(1, &IdlePool(), 2);
  const ParRecStats before = ParRec_Stats();
  rig.Draws(257);
  const std::vector<VkCommandBuffer> list = rig.Finish();
  const ParRecStats after = ParRec_Stats();
  EXPECT_EQ(after.inlineOverflows - before.inlineOverflows, 1u);
  EXPECT_EQ(after.swapRecorded - before.swapRecorded, 256u);
  // Each of the 256 hand-offs leaves a closed serial buffer and a chunk buffer, and the serial
  // buffer still open at the end adds one: 513 entries.
  ASSERT_EQ(list.size(), 1u + 2 * 256);
  EXPECT_EQ(CountNamed(CmdRecorder_ForBuffer(H(list.back())), "vkCmdDraw"), 1u);
  std::vector<uint32_t> want(257);
  for (uint32_t i = 0; i < 257; ++i) want[i] = i;
  EXPECT_EQ(parrec::SubmittedDrawIndices(list), want);
  // The recording thread's pool took 256 buffers for the serial segments and 256 for the
  // chunks it recorded, eight at a time.
  size_t allocations = 0;
  for (const RecordedCmd& c : CmdRecorder_Calls())
    if (c.name == "vkAllocateCommandBuffers") {
      ++allocations;
      EXPECT_EQ(c.args[1], 8u);
    }
  // That is 64 calls: the frame's first serial buffer is the rig's own, so only the 512 others
  // come from the pool.
  EXPECT_EQ(allocations, 512u / 8);
}

TEST(ParRec, ChunkSizeSevenOverTwentyDraws) {
  Rig rig(7, &IdlePool());
  rig.Draws(20);
  const std::vector<VkCommandBuffer> list = rig.Finish();
  ASSERT_EQ(list.size(), 5u);
  const size_t draws[5] = {0, 7, 0, 7, 6};
  for (size_t i = 0; i < 5; ++i)
    EXPECT_EQ(CountNamed(CmdRecorder_ForBuffer(H(list[i])), "vkCmdDraw"), draws[i]) << i;
}

// A hand-made capture with stencil on, two vertex bindings on one buffer at offsets 0 and 64, and
// no index buffer, so it ends in vkCmdDraw. Two captures built with the same pipeline differ only
// in the draw index.
DrawCapture Capture(uint64_t pipeline, uint32_t drawIndex) {
  DrawCapture c;
  c.pipeline = reinterpret_cast<VkPipeline>(uintptr_t(pipeline));
  c.viewport = {0, 0, 1280, 720, 0, 1};
  c.scissor = {{0, 0}, {1280, 720}};
  c.stencilEnabled = 1;
  c.stencilReference = 3;
  c.stencilWriteMask = 0xFF;
  std::memcpy(c.push + 24, &drawIndex, 4);
  c.bindingCount = 2;
  c.vertexBuffers[0] = c.vertexBuffers[1] = reinterpret_cast<VkBuffer>(uintptr_t(0xB0F));
  c.vertexOffsets[1] = 64;
  c.count = 3;
  return c;
}

std::vector<std::string> Names(const std::vector<RecordedCmd>& calls, size_t from, size_t to) {
  std::vector<std::string> out;
  for (size_t i = from; i < to && i < calls.size(); ++i) out.push_back(calls[i].name);
  return out;
}

// Two captures go into one instance. The first has nothing to compare with and must record its
// whole state; the second differs by the row's edit and, unless the cache is switched off, may add
// only the calls that edit makes necessary.
TEST(ParRec, TheInstanceStateCacheRecordsOnlyWhatChanges) {
  const std::vector<std::string> full = {"vkCmdBindPipeline",
                                         "vkCmdSetViewport",
                                         "vkCmdSetScissor",
                                         "vkCmdSetBlendConstants",
                                         "vkCmdSetStencilReference",
                                         "vkCmdSetStencilCompareMask",
                                         "vkCmdSetStencilWriteMask",
                                         "vkCmdBindDescriptorSets",
                                         "vkCmdPushConstants",
                                         "vkCmdBindVertexBuffers",
                                         "vkCmdDraw"};
  struct Row {
    const char* what;
    bool noCache;
    std::function<void(DrawCapture&)> second;
    std::vector<std::string> want;
    // Calls saved by the cache, by kind. The stencil triple counts once, at index 4, and vertex
    // bindings count one by one at index 6: two when both are unchanged, one when only binding 0
    // is.
    uint64_t hits[8];
  };
  const Row rows[] = {
      {"equal captures",
       false,
       [](DrawCapture&) {},
       {"vkCmdPushConstants", "vkCmdDraw"},
       {1, 1, 1, 1, 1, 1, 2, 0}},
      {"TG_VK_NO_STATE_CACHE", true, [](DrawCapture&) {}, full, {}},
      // A new pipeline forgets the stencil values.
      {"new pipeline",
       false,
       [](DrawCapture& c) { c.pipeline = reinterpret_cast<VkPipeline>(uintptr_t(0x9902)); },
       {"vkCmdBindPipeline", "vkCmdSetStencilReference", "vkCmdSetStencilCompareMask",
        "vkCmdSetStencilWriteMask", "vkCmdPushConstants", "vkCmdDraw"},
       {0, 1, 1, 1, 0, 1, 2, 0}},
      // Bindings 1 and 2 changed, 0 did not: one run of two.
      {"changed bindings",
       false,
       [](DrawCapture& c) {
         c.bindingCount = 3;
         c.vertexOffsets[1] = 128;
         c.vertexBuffers[2] = c.vertexBuffers[0];
       },
       {"vkCmdPushConstants", "vkCmdBindVertexBuffers", "vkCmdDraw"},
       {1, 1, 1, 1, 1, 1, 1, 0}},
      {"indexed",
       false,
       [](DrawCapture& c) {
         c.indexBuffer = reinterpret_cast<VkBuffer>(uintptr_t(0x1D));
         c.indexType = 1;
         c.baseVertex = 10;
       },
       {"vkCmdPushConstants", "vkCmdBindIndexBuffer", "vkCmdDrawIndexed"},
       {1, 1, 1, 1, 1, 1, 2, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Rig rig(512, nullptr, 0, [&] {
      DrawSwitches sw;
      sw.noStateCache = row.noCache;
      return sw;
    }());
    DrawCapture caps[2] = {Capture(0x9901, 0), Capture(0x9901, 1)};
    row.second(caps[1]);
    uint64_t hits[8];
    const VkCommandBuffer cb = reinterpret_cast<VkCommandBuffer>(uintptr_t(0xCBCB));
    ParRec_RecordInstance(cb, caps, 2, R->passColorView, R->passDepthView, 1280, 720, nullptr, hits,
                          nullptr, 0);
    const std::vector<RecordedCmd> calls = CmdRecorder_ForBuffer(H(cb));
    // begin rendering, the first capture's full state, the second's, end rendering
    ASSERT_EQ(Names(calls, 1, 1 + full.size()), full);
    // Call 0 is begin rendering and calls 1 to 11 are the first capture's, so the second's start
    // at 12 and stop before the closing end rendering.
    EXPECT_EQ(Names(calls, 1 + full.size(), calls.size() - 1), row.want);
    EXPECT_EQ(calls.back().name, "vkCmdEndRendering");
    for (int i = 0; i < 8; ++i) EXPECT_EQ(hits[i], row.hits[i]) << i;
    if (std::string(row.what) == "changed bindings") {
      // Index 13: the second capture's push constants are at 12 and the vertex binding follows.
      // Its arguments are first binding 1 and count 2, its list the buffer and offset of each.
      const RecordedCmd& bind = calls[1 + full.size() + 1];
      EXPECT_EQ(bind.args, (std::vector<uint64_t>{1, 2}));
      EXPECT_EQ(bind.list, (std::vector<uint64_t>{0xB0F, 128, 0xB0F, 0}));
    }
    if (std::string(row.what) == "indexed")
      EXPECT_EQ(calls[calls.size() - 2].Text(), "vkCmdDrawIndexed(3,1,0,10,0)");
  }
}

// A captured draw's 17th binding has no place in the capture: the draw is skipped, where the
// direct path binds and draws it.
TEST(ParRec, ACapturedDrawWithSeventeenBindingsIsSkipped) {
  // Sixteen copies of the one attribute, at locations 1 to 16, bring the vertex shader to
  // seventeen bindings, one more than a capture holds.
  ShaderMeta wide = drawhost::VertexShader(0, 4, 38);
  for (uint32_t i = 1; i < 17; ++i) {
    VertexAttr a = wide.attributes[0];
    a.location = int32_t(i);
    wide.attributes.push_back(a);
  }
  for (const bool capture : {true, false}) {
    SCOPED_TRACE(capture ? "captured" : "direct");
    Rig rig(512, nullptr);
    drawhost::AddShader(0x7777, wide);
    rig.vs.hash = 0x7777;
    // Clearing the flag the rig set sends DoDraw down the direct path, while R->parallelRecord
    // stays on.
    if (!capture) R->parRecPassOpen = false;
    const char* counter =
        "draw: more than 16 vertex bindings in a captured draw \xe2\x80\x94 skipped";
    const uint64_t skipped = drawhost::Counter(counter);
    const uint64_t overflows = ParRec_Stats().bindOverflows;
    rig.Draws(1);
    if (capture) {
      EXPECT_TRUE(R->captures.empty());
      EXPECT_EQ(R->frameDraws, 0u);
      EXPECT_EQ(drawhost::Counter(counter) - skipped, 1u);
      EXPECT_EQ(ParRec_Stats().bindOverflows - overflows, 1u);
    } else {
      EXPECT_EQ(CmdRecorder_Named("vkCmdDraw").size(), 1u);
      EXPECT_EQ(drawhost::Counter(counter), skipped);
    }
  }
}

// Four draws at chunk size 4 hand off exactly one chunk, which the idle pool leaves unclaimed for
// this thread to try under different worker numbers.
TEST(ParRec, WorkersAboveSevenClaimNoChunk) {
  Rig rig(4, &IdlePool());
  rig.Draws(4);
  ASSERT_TRUE(ParRec_Unclaimed());
  for (uint32_t worker : {8u, 9u, 11u, 63u}) EXPECT_FALSE(ParRec_ClaimOne(worker)) << worker;
  // A refused worker number must not use the chunk up: it is still there for worker 7, the highest
  // number accepted, whose own count then rises.
  EXPECT_TRUE(ParRec_Unclaimed());
  const ParRecStats before = ParRec_Stats();
  EXPECT_TRUE(ParRec_ClaimOne(7));
  EXPECT_FALSE(ParRec_Unclaimed());
  EXPECT_EQ(ParRec_Stats().chunks[7] - before.chunks[7], 1u);
  const std::vector<VkCommandBuffer> list = rig.Finish();
  EXPECT_EQ(parrec::SubmittedDrawIndices(list), (std::vector<uint32_t>{0, 1, 2, 3}));
}

// The order gate's fingerprints: the recorder's lists, concatenated in instance order, equal
// the spine's record order; a chunk recorded out of turn would not.
TEST(ParRec, TheRecordedOrderEqualsTheSpinesOrder) {
  DrawPath_SetOrderGateForTesting(1);
  {
    Rig rig(64, &IdlePool());
    // The rig clears captures and pending clears but not this list, so entries from earlier draws
    // have to go before the 300 are compared.
    R->recordOrder.clear();
    rig.Draws(300);
    const std::vector<VkCommandBuffer> list = rig.Finish();
    ASSERT_EQ(R->recordOrder.size(), 300u);
    std::vector<uint64_t> submitted;
    DrawPath_SubmittedOrder(submitted);
    EXPECT_EQ(submitted, R->recordOrder);
    EXPECT_EQ(R->orderLists.size(), 5u);  // four chunks and the tail
    R->recordOrder.clear();
  }
  DrawPath_SetOrderGateForTesting(-1);
}

// Under TG_VK_NO_DRIVER_RECORD the direct path records nothing and counts every call it
// would have made, three for a stencil triple.
TEST(ParRec, NoDriverRecordSkipsAndCountsEveryCall) {
  struct Row {
    const char* what;
    bool stencil, indexed;
  };
  const Row rows[] = {{"plain", false, false}, {"stencil", true, false}, {"indexed", false, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    size_t calls[2] = {};
    // The first round really records, and its calls are counted in the buffer; the second has
    // recording switched off and is measured by the counter. Equal figures show that no call slips
    // past the counting.
    for (int off = 0; off < 2; ++off) {
      Rig rig(512, nullptr);
      R->parRecPassOpen = false;
      R->parallelRecord = false;
      DrawPath_SetNoDriverRecordForTesting(off);
      if (row.stencil) rig.regs[0x2200] = 1;
      if (row.indexed) {
        rig.draw.indexed = true;
        rig.draw.indexAddr = 0xA0200000u;
      }
      const char* counter = "draw: record call skipped (TG_VK_NO_DRIVER_RECORD)";
      const uint64_t before = drawhost::Counter(counter);
      // DoDraw is called directly because Rig::Draws writes register 0x2200 itself and sets it to
      // 0 for draw 0, which would undo the stencil row.
      DoDraw(drawhost::Memory(), rig.draw, rig.regs.data(), &rig.vs, &rig.ps);
      const size_t recorded = CmdRecorder_ForBuffer(drawhost::kCmd).size();
      calls[off] = off ? drawhost::Counter(counter) - before : recorded;
      if (off) {
        EXPECT_EQ(recorded, 0u);
        EXPECT_EQ(R->frameDraws, 1u);
      }
      DrawPath_SetNoDriverRecordForTesting(-1);
    }
    EXPECT_EQ(calls[1], calls[0]);
    // Eight calls for a plain draw; stencil adds its reference, compare mask and write mask to
    // make eleven, and an indexed draw adds one index buffer bind to make nine.
    EXPECT_EQ(calls[0], row.stencil ? 11u : row.indexed ? 9u : 8u);
  }
}

// Writes a mark to stderr, which the death test's patterns demand after the error line: the mark
// shows that the flush ran before the process ended.
void FlushMark(unsigned) { std::fprintf(stderr, "log flushed\n"); }

TEST(ParRecDeathTest, AllocationFailureAbortsAfterTheLogIsFlushed) {
  // The threadsafe style starts the test binary afresh for the child and does not continue from a
  // fork, which matters because earlier tests may have left pool threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    int fail;
    uint32_t slot, pool;
    const char* line;
  };
  const Row rows[] = {
      {1, 2, 3, "\\[vk\\] parallel record: vkCreateCommandPool failed: -1\n.*log flushed"},
      {2, 2, 4, "\\[vk\\] parallel record: vkAllocateCommandBuffers failed: -2\n.*log flushed"},
  };
  for (const Row& row : rows) {
    // The rig must come first, since its constructor installs the working fakes; the second
    // install then replaces them with ones that fail at pool creation (1) or at buffer allocation
    // (2). All of it runs in the child, so this process keeps its state.
    EXPECT_DEATH(
        {
          Rig rig(512, nullptr);
          CmdRecorder_InstallParRecDevice(row.fail);
          TgSetLogFlush(FlushMark);
          ParRec_AcquireCb(row.slot, row.pool);
        },
        row.line);
  }
}
}  // namespace
