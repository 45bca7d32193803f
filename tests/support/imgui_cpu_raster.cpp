/*
 * Walks the draw lists in order and, for each triangle, visits the pixels where its bounding box
 * overlaps the clip rectangle. Edge values at the pixel centre serve both as the inside test and
 * as the weights for colour and texture coordinates. Each result is blended into the picture at
 * once, so later triangles read what earlier ones left and their order matters.
 */
#include "tests/support/imgui_cpu_raster.h"

#include <algorithm>
#include <cmath>

#include <imgui/imgui.h>

namespace {

struct Colour {
  float r, g, b, a;
};

Colour Unpack(ImU32 c) {
  return {float((c >> IM_COL32_R_SHIFT) & 0xFF) / 255.0f,
          float((c >> IM_COL32_G_SHIFT) & 0xFF) / 255.0f,
          float((c >> IM_COL32_B_SHIFT) & 0xFF) / 255.0f,
          float((c >> IM_COL32_A_SHIFT) & 0xFF) / 255.0f};
}

Colour Texel(const CpuTexture& t, int x, int y) {
  // Column -1 reads column 0 and column width reads width - 1. The texture must be at least 1 x 1.
  x = std::clamp(x, 0, t.width - 1);
  y = std::clamp(y, 0, t.height - 1);
  const uint8_t* p = &t.rgba[(size_t(y) * t.width + x) * 4];
  return {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f};
}

Colour Sample(const CpuTexture& t, float u, float v) {
  // Texel centres lie at halves, hence the - 0.5: in a texture 4 wide, u = 0.5 gives x = 1.5, an
  // even mix of columns 1 and 2.
  const float x = u * float(t.width) - 0.5f, y = v * float(t.height) - 0.5f;
  // A plain cast would turn -0.5 into 0 and make ax negative; floor gives -1 and ax = 0.5.
  const float fx = std::floor(x), fy = std::floor(y);
  const float ax = x - fx, ay = y - fy;
  const int ix = int(fx), iy = int(fy);
  const Colour c00 = Texel(t, ix, iy), c10 = Texel(t, ix + 1, iy), c01 = Texel(t, ix, iy + 1),
               c11 = Texel(t, ix + 1, iy + 1);
  auto mix = [&](float a, float b, float c, float d) {
    return (a * (1 - ax) + b * ax) * (1 - ay) + (c * (1 - ax) + d * ax) * ay;
  };
  return {mix(c00.r, c10.r, c01.r, c11.r), mix(c00.g, c10.g, c01.g, c11.g),
          mix(c00.b, c10.b, c01.b, c11.b), mix(c00.a, c10.a, c01.a, c11.a)};
}

// Twice the signed area of the triangle a, b, (x, y); it is zero when the point lies on the line
// through a and b.
float Edge(const ImVec2& a, const ImVec2& b, float x, float y) {
  return (b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x);
}

}  // namespace

void RasterImGui(const ImDrawData& data, const std::map<const void*, CpuTexture>& textures,
                 uint32_t width, uint32_t height, std::vector<uint8_t>& rgba) {
  const ImVec2 off = data.DisplayPos;
  for (int n = 0; n < data.CmdListsCount; ++n) {
    const ImDrawList* list = data.CmdLists[n];
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback) continue;
      auto tex = textures.find(cmd.TextureId);
      if (tex == textures.end()) continue;
      // Clip rectangles share the vertices' display space, so DisplayPos comes off both. Clamping
      // to the picture keeps the writes below inside rgba; the upper bounds are exclusive.
      const int cx0 = std::max(0, int(cmd.ClipRect.x - off.x));
      const int cy0 = std::max(0, int(cmd.ClipRect.y - off.y));
      const int cx1 = std::min(int(width), int(cmd.ClipRect.z - off.x));
      const int cy1 = std::min(int(height), int(cmd.ClipRect.w - off.y));
      for (unsigned i = 0; i + 2 < cmd.ElemCount; i += 3) {
        const ImDrawVert* v[3];
        for (int k = 0; k < 3; ++k)
          v[k] = &list->VtxBuffer[int(cmd.VtxOffset + list->IdxBuffer[int(cmd.IdxOffset + i + k)])];
        ImVec2 p[3];
        for (int k = 0; k < 3; ++k) p[k] = ImVec2(v[k]->pos.x - off.x, v[k]->pos.y - off.y);
        float area = Edge(p[0], p[1], p[2].x, p[2].y);
        // A flat triangle covers nothing, and its zero area would be a divisor below.
        if (area == 0) continue;
        const int x0 = std::max(cx0, int(std::floor(std::min({p[0].x, p[1].x, p[2].x}))));
        const int y0 = std::max(cy0, int(std::floor(std::min({p[0].y, p[1].y, p[2].y}))));
        const int x1 = std::min(cx1, int(std::ceil(std::max({p[0].x, p[1].x, p[2].x}))));
        const int y1 = std::min(cy1, int(std::ceil(std::max({p[0].y, p[1].y, p[2].y}))));
        const Colour c[3] = {Unpack(v[0]->col), Unpack(v[1]->col), Unpack(v[2]->col)};
        for (int y = y0; y < y1; ++y) {
          for (int x = x0; x < x1; ++x) {
            const float px = float(x) + 0.5f, py = float(y) + 0.5f;
            // Dividing by the signed area makes inside weights positive for either winding, so no
            // triangle is culled. For (0,0), (4,0), (0,4) the area is 16, and the centre (0.5,
            // 0.5) gives w1 = w2 = 0.125 and w0 = 0.75.
            float w0 = Edge(p[1], p[2], px, py) / area;
            float w1 = Edge(p[2], p[0], px, py) / area;
            float w2 = Edge(p[0], p[1], px, py) / area;
            if (w0 < 0 || w1 < 0 || w2 < 0) continue;
            const float u = w0 * v[0]->uv.x + w1 * v[1]->uv.x + w2 * v[2]->uv.x;
            const float t = w0 * v[0]->uv.y + w1 * v[1]->uv.y + w2 * v[2]->uv.y;
            const Colour s = Sample(tex->second, u, t);
            const float r = (w0 * c[0].r + w1 * c[1].r + w2 * c[2].r) * s.r;
            const float g = (w0 * c[0].g + w1 * c[1].g + w2 * c[2].g) * s.g;
            const float b = (w0 * c[0].b + w1 * c[1].b + w2 * c[2].b) * s.b;
            const float a = (w0 * c[0].a + w1 * c[1].a + w2 * c[2].a) * s.a;
            uint8_t* d = &rgba[(size_t(y) * width + x) * 4];
            // With r = 1 and a = 0.5 over a zero byte the sum is 0.5, which rounds to 128.
            const float out[4] = {r * a + d[0] / 255.0f * (1 - a), g * a + d[1] / 255.0f * (1 - a),
                                  b * a + d[2] / 255.0f * (1 - a), a + d[3] / 255.0f * (1 - a)};
            for (int k = 0; k < 4; ++k)
              d[k] = uint8_t(std::lround(std::clamp(out[k], 0.0f, 1.0f) * 255.0f));
          }
        }
      }
    }
  }
}
