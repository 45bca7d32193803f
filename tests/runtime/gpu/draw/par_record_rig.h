// A capture-mode frame on the renderer without a device: draws go through DoDraw into
// captures, the parallel recorder's pools and buffers are fakes, and the frame's submission
// is read back buffer by buffer from the command recorder.
#pragma once

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gpu/draw/draw_internal.h"
#include "runtime/gpu/draw/par_record.h"
#include "runtime/gpu/draw_path.h"
#include "runtime/gpu/pm4/command_processor.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "tests/support/cmd_recorder.h"
#include "tests/support/draw_host.h"

namespace parrec {
inline constexpr uint64_t kVs = 0x1111, kPs = 0x2222;
using drawhost::kStreamAt;
inline constexpr uint64_t kColourView = 0xC0107, kDepthView = 0xDE9717;

inline uint64_t H(const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }
inline uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

struct Rig {
  std::vector<uint32_t> regs = std::vector<uint32_t>(0x8000, 0);
  Pm4Draw draw;
  Pm4ShaderBinding vs{0, 64, kVs}, ps{0, 64, kPs};

  // A frame in capture mode on frame slot `slot` with chunks of `chunk` draws; `pool` is the
  // pool the hand-off wakes (null: every chunk inline).
  Rig(uint32_t chunk, GuardPool* pool, uint32_t slot = 0, DrawSwitches sw = {}) {
    drawhost::Begin(64u << 20);
    DrawSw_Set(sw);
    drawhost::SetUpTriangleDraw(regs.data(), draw, kVs, kPs);
    CmdRecorder_InstallParRecDevice();
    R->parallelRecord = true;
    R->recordChunk = chunk;
    R->currentSlot = slot;
    ParRec_UsePool(pool);
    DrawPath_ResetRecorder(slot);
    R->captures.clear();
    R->pendingClears.clear();
    OpenPass();
  }
  ~Rig() {
    R->parRecPassOpen = false;
    R->parallelRecord = false;
    R->captures.clear();
    R->pendingClears.clear();
    ParRec_UseProcessPool();
  }
  void OpenPass() {
    R->parRecPassOpen = true;
    R->parRecInstances = 0;
    R->passColorView = reinterpret_cast<VkImageView>(uintptr_t(kColourView));
    R->passDepthView = reinterpret_cast<VkImageView>(uintptr_t(kDepthView));
    R->passWidth = 1280;
    R->passHeight = 720;
  }
  // Draw i: every fourth with its own blend constants and stencil reference.
  void Draws(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      if (i % 4 == 0) {
        regs[0x2105] = Bits(float(i % 64) / 64.0f);
        regs[0x2200] = (i / 4) % 2;
        regs[0x210D] = 0x00FFFF00u | ((i / 4) & 0xFF);
      }
      DoDraw(drawhost::Memory(), draw, regs.data(), &vs, &ps);
    }
  }
  void AddClears() {
    PendingClear c;
    c.colour = 1;
    c.value.color.uint32[0] = 0x11223344;
    c.rect = {{0, 0}, {1280, 720}};
    PendingClear d;
    d.colour = 0;
    d.value.depthStencil = {1.0f, 0};
    d.rect = {{8, 16}, {640, 360}};
    R->pendingClears = {c, d};
  }
  // Closes the pass and takes the frame's submission as the swap would.
  std::vector<VkCommandBuffer> Finish() {
    DrawPath_EndCapturePass();
    R->parRecPassOpen = false;
    std::vector<VkCommandBuffer> list;
    DrawPath_SubmitList(list);
    return list;
  }
};

inline size_t CountNamed(const std::vector<RecordedCmd>& calls, const char* name) {
  size_t n = 0;
  for (const RecordedCmd& c : calls) n += c.name == name;
  return n;
}

// The draw indices of the submission's draws in submission order (each draw's push constants
// carry its index).
inline std::vector<uint32_t> SubmittedDrawIndices(const std::vector<VkCommandBuffer>& list) {
  std::vector<uint32_t> out;
  for (VkCommandBuffer cb : list) {
    uint32_t pending = 0xFFFFFFFFu;
    for (const RecordedCmd& c : CmdRecorder_ForBuffer(H(cb))) {
      if (c.name == "vkCmdPushConstants") std::memcpy(&pending, c.bytes.data() + 24, 4);
      if (c.name == "vkCmdDraw" || c.name == "vkCmdDrawIndexed") out.push_back(pending);
    }
  }
  return out;
}

// Every instance in a buffer is begin rendering ... end rendering, none nested, none open.
inline void ExpectWellFormed(const std::vector<VkCommandBuffer>& list) {
  for (VkCommandBuffer cb : list) {
    bool open = false;
    for (const RecordedCmd& c : CmdRecorder_ForBuffer(H(cb))) {
      if (c.name == "vkCmdBeginRendering") {
        EXPECT_FALSE(open) << "nested instance in " << H(cb);
        open = true;
        EXPECT_EQ(c.list[0], kColourView);
        EXPECT_EQ(c.list[2], uint64_t(VK_ATTACHMENT_LOAD_OP_LOAD));
        EXPECT_EQ(c.list[3], uint64_t(VK_ATTACHMENT_STORE_OP_STORE));
        EXPECT_EQ(c.list[4], kDepthView);
        EXPECT_EQ(c.list[8], kDepthView);
      } else if (c.name == "vkCmdEndRendering") {
        EXPECT_TRUE(open);
        open = false;
      } else if (c.name.rfind("vkCmd", 0) == 0 && c.name != "vkCmdBeginRendering") {
        EXPECT_TRUE(open) << c.name << " outside an instance";
      }
    }
    EXPECT_FALSE(open);
  }
}
}  // namespace parrec
