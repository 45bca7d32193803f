#include <cfloat>
#include <string>

#include <gtest/gtest.h>

#include "overlay/overlay_internal.h"
#include "overlay/theme.h"

using qnet_overlay::Overlay;

namespace {

struct Box {
  float x0 = FLT_MAX, y0 = FLT_MAX, x1 = -FLT_MAX, y1 = -FLT_MAX;
  int vertices = 0;
};

// The extent of every vertex of one packed colour in the frame's draw data.
Box VerticesOf(ImU32 colour) {
  Box box;
  ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; l < data->CmdListsCount; ++l) {
    for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
      if (v.col != colour) continue;
      box.x0 = std::min(box.x0, v.pos.x);
      box.y0 = std::min(box.y0, v.pos.y);
      box.x1 = std::max(box.x1, v.pos.x);
      box.y1 = std::max(box.y1, v.pos.y);
      ++box.vertices;
    }
  }
  return box;
}

}  // namespace

// The lime bar runs down the left edge of the newest toast, whose bottom-right corner sits
// 16 s from the picture's corner; the second toast stands above it.
TEST(ToastDraw, TheBarStandsWhereTheNewestToastEnds) {
  struct Case {
    uint32_t width, height;
    float scale;
  } cases[] = {{1280, 720, 1}, {2560, 1440, 2}};
  for (const Case& c : cases) {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    qnet::theme::Apply(ImGui::GetStyle(), 1.0f, 0.94f);
    Overlay overlay;
    Overlay::Impl& s = overlay.impl();
    s.fonts = qnet::theme::LoadFonts(io, 20, nullptr, nullptr, nullptr);
    unsigned char* pixels;
    int w, h;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    s.now = [] { return 100.0; };
    s.scale = c.scale;
    io.FontGlobalScale = c.scale;
    io.DisplaySize = ImVec2(float(c.width), float(c.height));
    io.DeltaTime = 1.0f / 60;
    s.Push("Achievement unlocked: #12", 9, true);
    s.Push("second", 9, true);
    for (int frame = 0; frame < 3; ++frame) {  // new auto-sized windows settle first
      ImGui::NewFrame();
      s.DrawToasts(c.width, c.height);
      ImGui::Render();
    }
    const Box bar = VerticesOf(ImGui::ColorConvertFloat4ToU32(qnet::theme::kLime));
    ASSERT_GT(bar.vertices, 0) << c.height;
    const float s16 = 16 * c.scale;
    // Anti-aliased fills put their full-colour vertices half a pixel inside the edge.
    EXPECT_NEAR(bar.y1, float(c.height) - s16, 0.5f) << c.height;  // the newest toast's bottom
    EXPECT_LE(bar.x0, float(c.width) - s16 - 220 * c.scale + 0.5f) << c.height;
    EXPECT_GT(bar.x0, float(c.width) - s16 - 460 * c.scale) << c.height;
    EXPECT_LT(bar.y0, float(c.height) - s16 - 2 * 8 * c.scale) << c.height;  // two toasts
    EXPECT_GT(bar.y0, float(c.height) / 2) << c.height;  // the top-left stays untouched
    ImGui::DestroyContext();
  }
}
