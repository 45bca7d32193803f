// Arbitrary registers, an arbitrary decoded draw, arbitrary vertex-shader records and
// arbitrary guest bytes in the physical window, through DoDraw on a renderer without a device:
// nothing may read or write outside what it was given, and whatever is recorded must name
// arena ranges that exist and a viewport the driver accepts.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/gpu/cache/shader_meta.h"
#include "runtime/gpu/draw/draw_internal.h"
#include "runtime/gpu/draw_path.h"
#include "runtime/gpu/pm4/command_processor.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "tests/support/cmd_recorder.h"
#include "tests/support/draw_host.h"

namespace {
struct Reader {
  const uint8_t* p;
  size_t n;
  uint32_t U32() {
    uint32_t v = 0;
    const size_t k = n < 4 ? n : 4;
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
  }
  uint8_t U8() {
    if (!n) return 0;
    --n;
    return *p++;
  }
};

constexpr uint32_t kWindow = 0xA0010000u;  // guest bytes of the input land here
constexpr uint32_t kWindowMax = 1u << 16;
constexpr uint64_t kVs = 0xF00D0001, kPs = 0xF00D0002;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckRecorded() {
  const uint64_t size = R->arena.size;
  uint64_t indexOffset = 0, indexWidth = 4;
  for (const RecordedCmd& c : CmdRecorder_Calls()) {
    if (c.name == "vkCmdBindVertexBuffers") {
      for (size_t i = 1; i < c.list.size(); i += 2) Check(c.list[i] < size);
    } else if (c.name == "vkCmdBindIndexBuffer") {
      indexOffset = c.args[1];
      indexWidth = c.args[2] == VK_INDEX_TYPE_UINT32 ? 4 : 2;
      Check(indexOffset < size);
    } else if (c.name == "vkCmdDrawIndexed") {
      Check(indexOffset + c.args[0] * indexWidth <= size);
      Check(c.args[1] == 1);
    } else if (c.name == "vkCmdSetViewport") {
      float f[4];
      for (int i = 0; i < 4; ++i) {
        const uint32_t bits = uint32_t(c.list[i]);
        std::memcpy(&f[i], &bits, 4);
        Check(std::isfinite(f[i]));
      }
      Check(f[2] > 0 && f[3] != 0);
    }
  }
  Check(R->arenaCursor <= R->arenaEnd);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  drawhost::Begin(1u << 20);
  Reader in{data, size};
  // Switches that change the path the draw takes.
  const uint8_t arms = in.U8();
  DrawSwitches sw;
  sw.rectHalf = arms & 1;
  sw.noIndxOffset = arms & 2;
  sw.noBindBatch = arms & 4;
  sw.tri1 = arms & 8;
  sw.noStateCache = arms & 16;
  sw.halfPixel = arms & 32;
  sw.indexEndian = (arms & 64) ? int((arms >> 7) | 2) : -1;
  DrawSw_Set(sw);
  R->msaaSamples = (in.U8() & 1) ? 4 : 1;

  Pm4Draw draw;
  draw.prim = in.U8();
  draw.indexCount = in.U32() & 0x3FFF;
  const uint8_t flags = in.U8();
  draw.indexed = flags & 1;
  draw.index32 = flags & 2;
  draw.endian = (flags >> 2) & 3;
  // Mostly inside the window, sometimes anywhere.
  const uint32_t rawIndex = in.U32();
  draw.indexAddr = (flags & 16) ? rawIndex : kWindow + (rawIndex & (kWindowMax - 1));
  draw.tileOffset = (flags & 32) ? in.U32() : 0;

  ShaderMeta vs;
  vs.isVertex = true;
  const uint32_t attrs = in.U8() & 7;
  for (uint32_t i = 0; i < attrs; ++i) {
    VertexAttr a;
    const uint32_t w = in.U32();
    a.location = (w & 1) ? -1 : int32_t(i);
    a.indirect = (w >> 1) & 1;
    a.fetchSlot = (w >> 2) & 0x7F;  // past the 96 fetch constants too
    a.format = (w >> 9) & 63;
    a.strideDwords = int32_t(int8_t(w >> 16));
    a.offsetDwords = (w >> 24) & 0x3F;
    vs.attributes.push_back(a);
  }
  drawhost::AddShader(kVs, vs);
  drawhost::AddShader(kPs, drawhost::PixelShader());

  std::vector<uint32_t> regs(0x8000, 0);
  regs[0x2104] = 0xF;
  // Fetch constants point into the window unless the input says otherwise.
  for (uint32_t slot = 0; slot < 4; ++slot) {
    regs[0x4800 + 2 * slot] = (kWindow + (slot << 12)) | 3;
    regs[0x4801 + 2 * slot] = (0x1000u) | 2;
  }
  const uint32_t writes = in.U8();
  for (uint32_t i = 0; i < writes && in.n >= 6; ++i) {
    uint32_t index = in.U8();
    index |= uint32_t(in.U8()) << 8;
    regs[index & 0x7FFF] = in.U32();
  }
  // What is left is guest memory in the window.
  const size_t bytes = in.n < kWindowMax ? in.n : kWindowMax;
  uint8_t* memory = drawhost::Memory();
  std::memset(memory + kWindow, 0, kWindowMax + 0x4000);
  std::memcpy(memory + kWindow, in.p, bytes);

  const Pm4ShaderBinding vsb{0, 64, kVs}, psb{0, 64, kPs};
  DoDraw(memory, draw, regs.data(), &vsb, &psb);
  CheckRecorded();
  // A second draw over the same frame goes through the caches.
  DoDraw(memory, draw, regs.data(), &vsb, &psb);
  CheckRecorded();
  return 0;
}
