// A CPU renderer of draws as the draw path must turn them into pixels, to hold the
// renderer's pictures against: vertices and pixels run through the microcode evaluator
// (tests/support/ucode_eval.h), triangles rasterised by Vulkan's rules (pixel centres at
// half-integers, the top-left rule, vertices snapped to the device's sub-pixel grid,
// perspective-correct interpolation, colours rounded to UNORM8). Every pixel also records
// how sure the picture is of it: a pixel whose centre lies within one sub-pixel step of an
// edge (or of a clip plane's line) may go either way on a device and is marked as such.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/ucode_eval.h"

namespace DrawRef {
using Float4 = UcodeEval::Float4;

enum class Kind : uint8_t {
  kUntouched,     // what the image started as
  kFlat,          // drawn from three equal vertices: exact
  kInterpolated,  // drawn from vertices that differ: within one per channel
  kEdge,          // within one sub-pixel step of an edge: either way
};

struct Image {
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> rgba;  // red in the low byte, as the bytes lie in memory
  std::vector<Kind> kind;
  Image(uint32_t w, uint32_t h, uint32_t clearRgba)
      : width(w),
        height(h),
        rgba(size_t(w) * h, clearRgba),
        kind(size_t(w) * h, Kind::kUntouched) {}
  uint32_t At(uint32_t x, uint32_t y) const { return rgba[size_t(y) * width + x]; }
  Kind KindAt(uint32_t x, uint32_t y) const { return kind[size_t(y) * width + x]; }
};

// The guest's colour register form (alpha, red, green, blue from the top byte) as bytes.
uint32_t RgbaFromArgb(uint32_t argb);

// Vulkan's viewport; the height may be negative.
struct Viewport {
  float x = 0, y = 0, width = 0, height = 0;
};
// The guest's viewport transform (screen = ndc * scale + offset) as the Vulkan viewport
// that maps the same: x = xoffset - xscale, width = 2 xscale, likewise y.
Viewport FromGuest(float xscale, float xoffset, float yscale, float yoffset);
// Window coordinates: positions are already framebuffer coordinates.
inline constexpr Viewport kWindowCoordinates{-1, -1, 2, 2};

struct Vertex {
  Float4 position{};  // clip space
  std::array<Float4, 16> interp{};
};

// A 2-D texture as the sampler reads it: texels by (x, y), each axis wrapped or clamped to
// its edge, coordinates normalized.
struct Texture {
  uint32_t width = 0, height = 0;
  bool clampX = false, clampY = false;  // clamp-to-edge; otherwise wrap (repeat)
  std::function<void(uint32_t x, uint32_t y, uint8_t rgba[4])> texel;
};
// Nearest-texel sampling by Vulkan's rules: the texel floor(u * width), floor(v * height),
// offsets in texels added first, each index wrapped or clamped; channels as UNORM8 floats.
// Linear filtering sampled at texel centres gives the same texel.
Float4 SampleNearest(const Texture& texture, float u, float v, float offsetX = 0,
                     float offsetY = 0);

struct PixelState {
  std::vector<uint8_t> ucode;    // the pixel shader; empty: interpolator 0 is the colour
  UcodeEval::TextureFn texture;  // answers the shader's texture fetches
  std::array<Float4, 256> consts{};
  uint32_t alphaFunc = 7;  // the guest's: 0 never, 1 less, 2 equal, 3 lequal, 4 greater,
                           // 5 notequal, 6 gequal, 7 always (no test)
  float alphaRef = 0;
  bool clipPlane = false;
  Float4 plane{};  // clip space: kept where dot(position, plane) >= 0
};

struct Raster {
  Viewport viewport;
  uint32_t subPixelBits = 8;
};

// Rasterises `corners` three by three into `image`, in order, with no depth test and no
// blending (later draws replace earlier pixels).
void DrawTriangles(Image& image, const std::vector<Vertex>& corners, const Raster& raster,
                   const PixelState& pixel);

// The triangles of `count` vertices of a Xenos primitive type, as positions in that
// sequence: lists, strips (odd triangles with their first two swapped), fans, quad lists
// (A B C, A C D) and a rectangle of three consecutive corners (0 1 2, 0 2 3, its fourth
// vertex appended by the caller as the first plus the third minus the second). Empty for
// a type nothing is drawn for.
std::vector<uint32_t> TriangleCorners(uint32_t xenosPrim, uint32_t count);
// The fourth corner of a rectangle: v0 + v2 - v1 in every component.
Vertex FourthCorner(const Vertex& v0, const Vertex& v1, const Vertex& v2);

uint8_t Unorm8(float value);

// The stand-in title's draw-primitives scene (generated/standin_draw_scene.h): frame 1 or
// 2 as the front buffer must hold it.
Image DrawScenePicture(uint32_t frame, uint32_t subPixelBits);
// The draw-many scene (drawmany in the same header): frame 1, 2 or 3.
Image DrawManyPicture(uint32_t frame, uint32_t subPixelBits);

// The stand-in title's draw-textured-streams scene (generated/standin_draw_scene.h, namespace
// drawtex): frame 1..5 as the front buffer must hold it, the frame's stream edits applied and
// the third quad's colours read by its dependent fetch.
Image DrawTexturedPicture(uint32_t frame, uint32_t subPixelBits);

struct Comparison {
  uint64_t compared = 0, excluded = 0, mismatched = 0;
  std::string firstMismatches;  // up to eight, "(x,y) want RRGGBB[AA] got ..."
};
// Holds `got` (bytesPerPixel 3: R G B, or 4: R G B A; rows of width * bytesPerPixel) against
// the window of `want` at (x0, y0) of got's size: flat and untouched pixels exactly,
// interpolated ones within one per channel, edge pixels excluded and counted.
Comparison Compare(const Image& want, uint32_t x0, uint32_t y0, const uint8_t* got, uint32_t width,
                   uint32_t height, uint32_t bytesPerPixel);
}  // namespace DrawRef
