/*
 * Draws three test scenes on the CPU and compares captured pixels with the result. A picture
 * function shades vertices through the microcode evaluator, lists their triangles with
 * TriangleCorners and passes the corners to DrawTriangles, which snaps them to the sub-pixel grid
 * for DrawOne to fill. DrawOne stores a Kind beside the colour it writes in the Image, and Compare
 * reads that Kind to choose between an exact match, a tolerance of one and skipping the pixel.
 * Draw order matters, since a later pixel replaces an earlier one.
 */
#include "tests/support/draw_ref.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "generated/standin_draw_scene.h"
#include "tests/support/xenos_ref.h"
#include "tools/ucode_writer/standin_draw_shaders.h"
#include "tools/ucode_writer/standin_shaders.h"

namespace DrawRef {
namespace {
struct Snapped {
  int64_t x = 0, y = 0;  // framebuffer position in sub-pixel steps
  // 1 / w of the corner, which DrawOne multiplies into the screen-space weights to undo the
  // perspective divide.
  float invW = 0;
  float clip = 0;  // the clip plane's distance
  // Points into the corner vector given to DrawTriangles, so it is valid only while that vector is
  // alive and unchanged.
  const Vertex* v = nullptr;
};

// Edge function of a -> b at p: positive on the interior side once the triangle is wound
// with a positive area.
int64_t Edge(const Snapped& a, const Snapped& b, int64_t px, int64_t py) {
  // Twice the signed area of a, b, p in squared steps, kept in integers so that a centre exactly
  // on an edge gives exactly 0. With a (0,0), b (256,0) and p (0,256) it is 65536: y grows down,
  // so a point below a rightward edge is on the positive side.
  return (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x);
}

// The top-left rule: a centre exactly on an edge belongs to the triangle when the edge is a
// left edge (interior to its right) or a top edge (horizontal, interior below; y grows down).
bool TopLeft(const Snapped& a, const Snapped& b) {
  // nx is the change of Edge per step in x and ny per step in y. A positive nx means the interior
  // lies to the right; the edge (0,0) to (256,0) gives nx 0 and ny 256, a top edge.
  const int64_t nx = a.y - b.y, ny = b.x - a.x;  // the edge function's gradient, inward
  return nx > 0 || (nx == 0 && ny > 0);
}

// Only the low three bits select the test, so the default branch is reached by 7 alone. The
// comparisons use the shader's float alpha, before it is rounded to a byte.
bool AlphaPasses(uint32_t func, float alpha, float ref) {
  switch (func & 7) {
    case 0:
      return false;
    case 1:
      return alpha < ref;
    case 2:
      return alpha == ref;
    case 3:
      return alpha <= ref;
    case 4:
      return alpha > ref;
    case 5:
      return alpha != ref;
    case 6:
      return alpha >= ref;
    default:
      return true;
  }
}

float Dot(const Float4& a, const Float4& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
}

// Fills one triangle by testing pixel centres against its three edges. It may reorder p, so the
// caller must not rely on the order of the corners afterwards.
void DrawOne(Image& image, Snapped p[3], const Raster& raster, const PixelState& pixel) {
  int64_t area = Edge(p[0], p[1], p[2].x, p[2].y);
  if (area == 0) return;
  // Either winding is drawn: swapping two corners flips the sign, so the inside tests below can
  // assume a positive area. This has to come before the edge table, lengths and top-left flags,
  // which depend on the corner order.
  if (area < 0) {
    std::swap(p[1], p[2]);
    area = -area;
  }
  const int64_t one = int64_t{1} << raster.subPixelBits;
  // Edge i lies opposite corner i, so its edge function divided by the area is the screen-space
  // weight of corner i, 1 at that corner and 0 on the edge.
  const Snapped* edges[3][2] = {{&p[1], &p[2]}, {&p[2], &p[0]}, {&p[0], &p[1]}};
  double length[3];
  bool topLeft[3];
  for (int i = 0; i < 3; ++i) {
    const double dx = double(edges[i][1]->x - edges[i][0]->x);
    const double dy = double(edges[i][1]->y - edges[i][0]->y);
    length[i] = std::sqrt(dx * dx + dy * dy);
    topLeft[i] = TopLeft(*edges[i][0], *edges[i][1]);
  }
  // All 16 interpolators must match exactly at the three corners. One that differs makes the
  // triangle interpolated even if the pixel shader never reads it.
  bool flat = true;
  for (int k = 1; k < 3; ++k)
    for (size_t r = 0; r < 16; ++r) flat = flat && p[k].v->interp[r] == p[0].v->interp[r];
  // Integer division truncates toward zero, which is wrong for positions left of or above the
  // image: -1 / 256 is 0, while this gives -((1 + 255) / 256) = -1.
  auto floorDiv = [](int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
  // The bounds reach one pixel past the triangle so that centres just outside an edge are still
  // visited and marked, then are cut to the image. For a triangle wholly outside, the minimum
  // exceeds the maximum and the loops do nothing.
  const int64_t minX = std::max<int64_t>(0, floorDiv(std::min({p[0].x, p[1].x, p[2].x}), one) - 1);
  const int64_t minY = std::max<int64_t>(0, floorDiv(std::min({p[0].y, p[1].y, p[2].y}), one) - 1);
  const int64_t maxX =
      std::min<int64_t>(image.width - 1, floorDiv(std::max({p[0].x, p[1].x, p[2].x}), one) + 1);
  const int64_t maxY =
      std::min<int64_t>(image.height - 1, floorDiv(std::max({p[0].y, p[1].y, p[2].y}), one) + 1);

  // Barycentrics (perspective-correct) and the clip distance at a sample point.
  auto weights = [&](int64_t cx, int64_t cy, double b[3]) {
    double q[3], sum = 0;
    for (int i = 0; i < 3; ++i) {
      // Midway between corners with w 1 and 3, the screen weights 0.5 and 0.5 become 0.5 and
      // 0.167, which normalise to 0.75 and 0.25. The nearer corner counts for more.
      q[i] = double(Edge(*edges[i][0], *edges[i][1], cx, cy)) / double(area) * p[i].invW;
      sum += q[i];
    }
    // A zero sum would divide by zero, so such a point gets zero weights.
    for (int i = 0; i < 3; ++i) b[i] = sum != 0 ? q[i] / sum : 0;
  };
  auto clipAt = [&](int64_t cx, int64_t cy) {
    double b[3];
    weights(cx, cy, b);
    return b[0] * p[0].clip + b[1] * p[1].clip + b[2] * p[2].clip;
  };

  for (int64_t py = minY; py <= maxY; ++py)
    for (int64_t px = minX; px <= maxX; ++px) {
      // The pixel centre in sub-pixel steps: with 8 bits, pixel 2 has its centre at 2 * 256 + 128
      // = 640.
      const int64_t cx = px * one + one / 2, cy = py * one + one / 2;
      bool inside = true, within = true, near = false;
      for (int i = 0; i < 3; ++i) {
        const int64_t e = Edge(*edges[i][0], *edges[i][1], cx, cy);
        // A centre on an edge shared by two triangles is taken by just one of them, because the
        // edge is top-left for one side only.
        inside = inside && (e > 0 || (e == 0 && topLeft[i]));
        // e / length is the centre's distance from the edge in sub-pixel steps.
        within = within && double(e) > -length[i];
        near = near || std::fabs(double(e)) < length[i];
      }
      // An edge function measures the distance to an endless line. Requiring the centre to be
      // within a step of the inner side of all three edges drops pixels that only lie near an
      // edge's extension beyond the triangle.
      near = near && within;
      // A near pixel outside the triangle goes on with kept false: its colour stays as it was, but
      // its kind is still updated below.
      if (!inside && !near) continue;
      double b[3];
      weights(cx, cy, b);
      bool kept = inside;
      if (pixel.clipPlane) {
        const double d = clipAt(cx, cy);
        // The distance's change over one pixel, for how far the plane's line is in steps.
        const double gx = clipAt(cx + one, cy) - d, gy = clipAt(cx, cy + one) - d;
        // The gradient's length is the change per pixel, and dividing by the steps in a pixel
        // gives the change per step. A distance that grows by 0.5 a pixel changes by about 0.00195
        // a step at 8 bits, so d = 0.001 counts as on the line.
        const double perStep = std::sqrt(gx * gx + gy * gy) / double(one);
        if (std::fabs(d) < perStep) near = true;
        kept = kept && d >= 0;
      }
      const size_t at = size_t(py) * image.width + size_t(px);
      if (kept) {
        Float4 colour{};
        std::array<Float4, 16> interp{};
        for (size_t r = 0; r < 16; ++r)
          for (size_t c = 0; c < 4; ++c)
            interp[r][c] = float(b[0] * p[0].v->interp[r][c] + b[1] * p[1].v->interp[r][c] +
                                 b[2] * p[2].v->interp[r][c]);
        if (pixel.ucode.empty()) {
          colour = interp[0];
        } else {
          UcodeEval::Input in;
          for (size_t r = 0; r < 16; ++r) in.regs[r] = interp[r];
          in.consts = pixel.consts;
          UcodeEval::Output out;
          // A shader that fails to run drops the pixel just as a kill does, leaving the earlier
          // colour in place.
          if (!UcodeEval::RunPixel(pixel.ucode, in, pixel.texture, out) || out.killed) kept = false;
          colour = out.colour[0];
        }
        if (kept && !AlphaPasses(pixel.alphaFunc, colour[3], pixel.alphaRef)) kept = false;
        if (kept) {
          image.rgba[at] = uint32_t(Unorm8(colour[0])) | uint32_t(Unorm8(colour[1])) << 8 |
                           uint32_t(Unorm8(colour[2])) << 16 | uint32_t(Unorm8(colour[3])) << 24;
          // This also clears an edge mark left by an earlier draw, since the pixel now depends on
          // this triangle alone.
          image.kind[at] = flat ? Kind::kFlat : Kind::kInterpolated;
        }
      }
      // Comes last so that it overrides the kind set above. It applies to dropped pixels too,
      // because a device might have drawn them.
      if (near) image.kind[at] = Kind::kEdge;
    }
}
}  // namespace

// Swaps red and blue while green and alpha stay put: 0x11223344 becomes 0x11443322.
uint32_t RgbaFromArgb(uint32_t argb) {
  return (argb >> 16 & 0xFF) | (argb >> 8 & 0xFF) << 8 | (argb & 0xFF) << 16 | (argb >> 24) << 24;
}

// An xscale and xoffset of 640 give x 0 and width 1280; a yscale of -360 with yoffset 360 gives y
// 720 and height -720, which flips the picture vertically.
Viewport FromGuest(float xscale, float xoffset, float yscale, float yoffset) {
  return {xoffset - xscale, yoffset - yscale, 2 * xscale, 2 * yscale};
}

uint8_t Unorm8(float value) {
  // Written as a negated comparison so that NaN also becomes 0; value <= 0 would let it through to
  // the conversion.
  if (!(value > 0.0f)) return 0;
  if (value >= 1.0f) return 255;
  // Adding a half before the floor rounds to nearest: 0.5 gives 127.5 + 0.5 = 128.
  return uint8_t(std::floor(value * 255.0f + 0.5f));
}

void DrawTriangles(Image& image, const std::vector<Vertex>& corners, const Raster& raster,
                   const PixelState& pixel) {
  const Viewport& vp = raster.viewport;
  const float scale = float(int64_t{1} << raster.subPixelBits);
  // One or two corners left over at the end are ignored.
  for (size_t t = 0; t + 3 <= corners.size(); t += 3) {
    Snapped p[3];
    bool usable = true;
    for (int i = 0; i < 3; ++i) {
      const Vertex& v = corners[t + size_t(i)];
      const float w = v.position[3];
      // Nothing here reaches behind the eye; such a triangle would need real clipping.
      if (!(w > 0.0f)) usable = false;
      const float xf = (vp.x + vp.width / 2) + (vp.width / 2) * (v.position[0] / w);
      const float yf = (vp.y + vp.height / 2) + (vp.height / 2) * (v.position[1] / w);
      // Rounds to the nearest step, so 100.3 with 8 bits is 25676.8 and becomes 25677. From here
      // on, coverage is decided by the integers alone.
      p[i].x = std::llround(double(xf) * scale);
      p[i].y = std::llround(double(yf) * scale);
      p[i].invW = 1.0f / w;
      p[i].clip = pixel.clipPlane ? Dot(v.position, pixel.plane) : 0.0f;
      p[i].v = &v;
    }
    if (usable) DrawOne(image, p, raster, pixel);
  }
}

// The results index the caller's shaded vertices. Incomplete primitives at the end are dropped:
// seven vertices of type 4 give two triangles.
std::vector<uint32_t> TriangleCorners(uint32_t prim, uint32_t count) {
  std::vector<uint32_t> out;
  auto add = [&](uint32_t a, uint32_t b, uint32_t c) { out.insert(out.end(), {a, b, c}); };
  switch (prim) {
    case 4:
      for (uint32_t i = 0; i + 3 <= count; i += 3) add(i, i + 1, i + 2);
      break;
    case 5:
      // Vertex 0 is shared by the whole fan: a count of 4 gives (0,1,2) and (0,2,3).
      for (uint32_t i = 1; i + 2 <= count; ++i) add(0, i, i + 1);
      break;
    case 6:
      // Odd triangles swap their first two vertices to keep the winding constant: i = 1 gives
      // (2,1,3).
      for (uint32_t i = 0; i + 3 <= count; ++i)
        if (i % 2 == 0)
          add(i, i + 1, i + 2);
        else
          add(i + 1, i, i + 2);
      break;
    case 8:
      // Index 3 lies beyond the count, so the caller must have appended the fourth corner before
      // using this list.
      if (count == 3) {
        add(0, 1, 2);
        add(0, 2, 3);
      }
      break;
    case 13:
      for (uint32_t i = 0; i + 4 <= count; i += 4) {
        add(i, i + 1, i + 2);
        add(i, i + 2, i + 3);
      }
      break;
    default:
      break;
  }
  return out;
}

// Corners (0,0), (10,0), (10,5) give (0,5). The sum also runs over z, w and the interpolators, so
// the order matters: v1 must be the corner opposite the missing one.
Vertex FourthCorner(const Vertex& v0, const Vertex& v1, const Vertex& v2) {
  Vertex v;
  for (size_t c = 0; c < 4; ++c) v.position[c] = v0.position[c] + v2.position[c] - v1.position[c];
  for (size_t r = 0; r < 16; ++r)
    for (size_t c = 0; c < 4; ++c)
      v.interp[r][c] = v0.interp[r][c] + v2.interp[r][c] - v1.interp[r][c];
  return v;
}

Image DrawManyPicture(uint32_t frame, uint32_t subPixelBits) {
  using namespace drawmany;
  Image image(drawscene::kWidth, drawscene::kHeight,
              RgbaFromArgb(frame == 2 ? kSecondClear : kClearColour));
  const std::vector<uint8_t> narrow = ucode::DrawSceneVs(), wide = ucode::DrawManyWideVs();
  PixelState pixel;
  pixel.ucode = ucode::DrawScenePs();
  Raster raster;
  raster.subPixelBits = subPixelBits;
  raster.viewport = FromGuest(drawscene::kViewport[0], drawscene::kViewport[1],
                              drawscene::kViewport[2], drawscene::kViewport[3]);
  // Frame 2 is the triangle frame; the others draw quads, with their own counts for frames 1 and
  // 3.
  const bool quads = frame != 2;
  const uint32_t count = frame == 1 ? kQuadsFrame1 : frame == 3 ? kQuadsFrame3 : kTriangles;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t columns = quads ? kQuadColumns : kTriangleColumns;
    // Draws fill a grid row by row: the remainder picks the column and the quotient the row, both
    // scaled to pixels.
    const float x = float(i % columns * (quads ? kQuadWidth : kTriangleCellWidth));
    const float y = float(i / columns * (quads ? kQuadHeight : kTriangleCellHeight));
    UcodeEval::Input in;
    for (size_t r = 0; r < 4; ++r)
      for (size_t c = 0; c < 4; ++c) in.consts[r][c] = drawscene::kProjection[4 * r + c];
    // Replaces the projection's offsets with the cell's corner in clip space, for a picture of
    // 1280 by 720: x 320 gives -0.5 and y 180 gives 0.5.
    in.consts[0][3] = -1.0f + x / 640.0f;
    in.consts[1][3] = 1.0f - y / 360.0f;
    const uint32_t rgba = Colour(i, quads ? frame : 7);
    PixelState state = pixel;
    // Unpacks red from the low byte upward; alpha is fixed at 1 whatever the top byte holds.
    state.consts[0] = {float(rgba & 0xFF) / 255.0f, float((rgba >> 8) & 0xFF) / 255.0f,
                       float((rgba >> 16) & 0xFF) / 255.0f, 1.0f};
    std::vector<Vertex> shaded;
    // Dividing the draw index by the triangles in a pass gives the pass number, so the choice of
    // vertex shader holds for a whole pass.
    const bool wideDraw = !quads && WidePass(i / (kTriangles / kTrianglePasses));
    for (uint32_t k = 0; k < (quads ? 4u : 3u); ++k) {
      const float* p = quads ? kQuad[k] : kTriangle[k];
      const UcodeEval::FetchFn fetch = [&](const UcodeEval::VertexFetch& f) -> Float4 {
        if (f.slot == drawscene::kPositionFetch) return {p[0], p[1], 0.0f, 1.0f};
        // The colour stream and the wide shader's extra streams are white.
        if (f.slot == drawscene::kColourFetch ||
            (f.slot >= kWideFetchFirst && f.slot < kWideFetchFirst + kWideStreams - 2))
          return {1, 1, 1, 1};
        return {0, 0, 0, 0};
      };
      UcodeEval::VertexOutput out;
      UcodeEval::RunVertex(wideDraw ? wide : narrow, in, fetch, out);
      Vertex v;
      v.position = out.position;
      v.interp = out.interp;
      shaded.push_back(v);
    }
    std::vector<Vertex> corners;
    for (uint32_t k :
         TriangleCorners(quads ? drawscene::kQuadList : drawscene::kTriangleList, quads ? 4 : 3))
      corners.push_back(shaded[k]);
    DrawTriangles(image, corners, raster, state);
  }
  return image;
}

Image DrawScenePicture(uint32_t frame, uint32_t subPixelBits) {
  using namespace drawscene;
  Image image(kWidth, kHeight, RgbaFromArgb(kClearColour));
  const std::vector<uint8_t> vs = ucode::DrawSceneVs();
  PixelState pixel;
  pixel.ucode = ucode::DrawScenePs();
  // Frame 2 takes the second row of shader constants, any other frame the first.
  for (size_t c = 0; c < 4; ++c) pixel.consts[0][c] = kPixelC0[frame == 2 ? 1 : 0][c];
  for (const Draw& d : kDraws) {
    if (!d.drawn) continue;
    UcodeEval::Input in;
    const float* rows = d.window ? kIdentity : kProjection;
    for (size_t r = 0; r < 4; ++r)
      for (size_t c = 0; c < 4; ++c) in.consts[r][c] = rows[4 * r + c];
    std::vector<Vertex> shaded;
    for (uint32_t k = 0; k < d.count; ++k) {
      // The base vertex is added with or without an index list: index 2 with base 4 reads vertex
      // 6.
      const uint32_t index = (d.indices != nullptr ? d.indices[k] : k) + d.baseVertex;
      const drawscene::Vertex& x = d.vertices[index];
      const UcodeEval::FetchFn fetch = [&](const UcodeEval::VertexFetch& f) -> Float4 {
        // The format must match as well as the slot; a fetch that decodes the stream differently
        // gets zeros.
        if (f.slot == kPositionFetch && f.format == kPositionFormat) return {x.x, x.y, x.z, 1.0f};
        if (f.slot == kColourFetch && f.format == kColourFormat && !f.integer && !f.isSigned)
          return {x.r / 255.0f, x.g / 255.0f, x.b / 255.0f, x.a / 255.0f};
        return {0, 0, 0, 0};
      };
      UcodeEval::VertexOutput out;
      UcodeEval::RunVertex(vs, in, fetch, out);
      Vertex v;
      v.position = out.position;
      v.interp = out.interp;
      shaded.push_back(v);
    }
    // TriangleCorners is still given the original count of 3 below, and its second triangle refers
    // to this added vertex.
    if (d.prim == kRectangleList && shaded.size() == 3)
      shaded.push_back(FourthCorner(shaded[0], shaded[1], shaded[2]));
    std::vector<Vertex> corners;
    for (uint32_t i : TriangleCorners(d.prim, d.count)) corners.push_back(shaded[i]);
    Raster raster;
    raster.subPixelBits = subPixelBits;
    // With the window viewport the transform is (-1 + 2 / 2) + (2 / 2) * x = x, so positions pass
    // through unscaled.
    raster.viewport = d.window ? kWindowCoordinates
                               : FromGuest(kViewport[0], kViewport[1], kViewport[2], kViewport[3]);
    PixelState state = pixel;
    if (d.alphaGreater) {
      // Function 4 is a strict greater-than, so an alpha equal to the reference is dropped.
      state.alphaFunc = 4;
      state.alphaRef = kAlphaRef;
    }
    if (d.clipPlane0) {
      state.clipPlane = true;
      for (size_t c = 0; c < 4; ++c) state.plane[c] = kClipPlane[c];
    }
    DrawTriangles(image, corners, raster, state);
  }
  return image;
}

Float4 SampleNearest(const Texture& t, float u, float v, float offsetX, float offsetY) {
  auto index = [](float coord, float offset, uint32_t size, bool clamp) {
    const int64_t n = int64_t(size);
    const int64_t i = int64_t(std::floor(double(coord) * double(size) + double(offset)));
    if (clamp) return uint32_t(std::clamp<int64_t>(i, 0, n - 1));
    // The remainder keeps the sign of i, so n is added and the remainder taken again. With 8
    // texels, u = -0.1 gives i = -1, which wraps to 7 or clamps to 0; u = 1 gives 8, which wraps
    // to 0 or clamps to 7.
    return uint32_t(((i % n) + n) % n);
  };
  // Must precede the lookups: a zero size would be a division by zero when wrapping, and calling
  // an empty std::function throws.
  if (t.width == 0 || t.height == 0 || !t.texel) return {0, 0, 0, 0};
  uint8_t rgba[4];
  t.texel(index(u, offsetX, t.width, t.clampX), index(v, offsetY, t.height, t.clampY), rgba);
  return {rgba[0] / 255.0f, rgba[1] / 255.0f, rgba[2] / 255.0f, rgba[3] / 255.0f};
}

Image DrawTexturedPicture(uint32_t frame, uint32_t subPixelBits) {
  using namespace drawtex;
  Image image(drawscene::kWidth, drawscene::kHeight, RgbaFromArgb(drawscene::kClearColour));
  const ucode::StandinShaderSet& set = ucode::StandinShaders();
  // Fetch constant 0: wrap, point; fetch constant 1: clamp-to-edge (its linear filter hit at
  // texel centres). The tiling and byte order are the upload's business: the texels are
  // the scene's own.
  Texture tex[2];
  for (Texture& t : tex) t.width = t.height = kSize;
  tex[0].texel = Texel0;
  tex[1].texel = Texel1;
  tex[1].clampX = tex[1].clampY = true;
  PixelState pixel;
  pixel.ucode = set.quadPs;
  // Holds tex by reference, and copies of this state share that reference, so they must not
  // outlive this function.
  pixel.texture = [&](const UcodeEval::TextureFetch& f) -> Float4 {
    if (f.dim != 1 || f.slot > 1) return {0, 0, 0, 0};
    return SampleNearest(tex[f.slot], f.coord[0], f.coord[1], f.offsetX, f.offsetY);
  };
  Raster raster;
  raster.subPixelBits = subPixelBits;
  raster.viewport = kWindowCoordinates;
  // Runs `vs` over the four corners of the quad list in `dwords` (four floats a vertex through
  // fetch constant 95) and draws the triangles with `ps`. A dependent fetch through the
  // third stream's constant reads the scene's colours at its computed address.
  std::vector<uint32_t> colours(std::begin(kDepColours), std::end(kDepColours));
  auto drawQuad = [&](const std::vector<uint8_t>& vs, const PixelState& ps,
                      const std::vector<uint32_t>& dwords) {
    std::vector<Vertex> shaded;
    for (uint32_t k = 0; k < 4; ++k) {
      const UcodeEval::FetchFn fetch = [&](const UcodeEval::VertexFetch& f) -> Float4 {
        if (f.slot == kDepFetch)
          return XenosRef::VfetchDep(colours, true, uint32_t(colours.size()), f.address, f.rounded,
                                     f.strideDwords, f.offsetDwords, f.format, f.isSigned,
                                     f.integer);
        Float4 e{0, 0, 0, 0};
        // Four floats (format 37) at the element's dwords; nothing else is in the stream.
        if (f.slot != 95 || f.format != 37) return e;
        for (uint32_t c = 0; c < 4; ++c) {
          // Vertex 2 with a stride of 4 and offset 0 reads dwords 8 to 11. The sum is signed and
          // 64-bit so that a negative offset fails the range check; components outside the stream
          // stay 0.
          const int64_t at = int64_t(k) * f.strideDwords + f.offsetDwords + c;
          if (at >= 0 && size_t(at) < dwords.size()) std::memcpy(&e[c], &dwords[size_t(at)], 4);
        }
        return e;
      };
      UcodeEval::VertexOutput out;
      UcodeEval::RunVertex(vs, UcodeEval::Input{}, fetch, out);
      Vertex v;
      v.position = out.position;
      v.interp = out.interp;
      shaded.push_back(v);
    }
    std::vector<Vertex> corners;
    for (uint32_t i : TriangleCorners(drawscene::kQuadList, 4)) corners.push_back(shaded[i]);
    DrawTriangles(image, corners, raster, ps);
  };
  auto streamOf = [](float x0, uint32_t bytes) {
    std::vector<uint32_t> dwords(bytes / 4);
    for (uint32_t i = 0; i < dwords.size(); ++i) {
      const float x = StreamFloat(x0, i);
      std::memcpy(&dwords[i], &x, 4);
    }
    return dwords;
  };
  // The small stream's quad is drawn first, then the large one's; the edits are made after
  // a frame's draws, so frame f holds those of the frames before it.
  const struct {
    uint32_t bytes;
    float x0;
  } streams[2] = {{kSmallBytes, kSmallQuadX}, {kLargeBytes, kLargeQuadX}};
  for (size_t s = 0; s < 2; ++s) {
    std::vector<uint32_t> dwords = streamOf(streams[s].x0, streams[s].bytes);
    // Sixteen dwords are the four vertices of four floats. The condition on the frame keeps the
    // original stream for frames 1 to 3.
    for (uint32_t i = 0; frame > 3 && i < 16; ++i) {
      const float x = EditedQuadFloat(streams[s].x0, s == 1, i);
      std::memcpy(&dwords[i], &x, 4);
    }
    // Sets the first float of one vertex. It follows the loop above, which would otherwise
    // overwrite an edit within the first sixteen dwords.
    if (frame > 3 && s == 0) std::memcpy(&dwords[4 * kSmallEditVertex], &kSmallEditX, 4);
    // The edit positions are byte offsets, hence the division by 4. The second one shows only from
    // frame 5.
    if (frame > 3 && s == 1) dwords[kLargeEditInWindow / 4] = kLargeEditInWindowValue;
    if (frame > 4 && s == 1) dwords[kLargeEditBetweenWindows / 4] = kLargeEditBetweenWindowsValue;
    drawQuad(set.quadVs, pixel, dwords);
  }
  // Then the third quad with the scene's own pair.
  PixelState depPixel = pixel;
  depPixel.ucode = ucode::DrawTexDepPs();
  drawQuad(ucode::DrawTexDepVs(), depPixel, streamOf(kDepQuadX, kDepQuadBytes));
  return image;
}

Comparison Compare(const Image& want, uint32_t x0, uint32_t y0, const uint8_t* got, uint32_t width,
                   uint32_t height, uint32_t bytesPerPixel) {
  Comparison c;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      // Pixels beyond the wanted image count neither as compared nor as excluded.
      if (x0 + x >= want.width || y0 + y >= want.height) continue;
      const Kind kind = want.KindAt(x0 + x, y0 + y);
      if (kind == Kind::kEdge) {
        ++c.excluded;
        continue;
      }
      ++c.compared;
      const uint32_t w = want.At(x0 + x, y0 + y);
      const uint8_t* g = got + (size_t(y) * width + x) * bytesPerPixel;
      const int tolerance = kind == Kind::kInterpolated ? 1 : 0;
      bool same = true;
      // Channel ch sits at bit 8 * ch because red is the low byte. With three bytes a pixel, alpha
      // is not compared.
      for (uint32_t ch = 0; ch < bytesPerPixel; ++ch)
        same = same && std::abs(int(g[ch]) - int((w >> (8 * ch)) & 0xFF)) <= tolerance;
      if (same) continue;
      // Mismatches are all counted, but only the first eight are described.
      if (++c.mismatched <= 8) {
        // The longest line for four channels takes 66 characters, so the remaining size passed to
        // snprintf stays positive.
        char text[96];
        int n = std::snprintf(text, sizeof text, "(%u,%u) want ", x0 + x, y0 + y);
        for (uint32_t ch = 0; ch < bytesPerPixel; ++ch)
          n += std::snprintf(text + n, sizeof text - size_t(n), "%02X", (w >> (8 * ch)) & 0xFF);
        n += std::snprintf(text + n, sizeof text - size_t(n), " got ");
        for (uint32_t ch = 0; ch < bytesPerPixel; ++ch)
          n += std::snprintf(text + n, sizeof text - size_t(n), "%02X", g[ch]);
        std::snprintf(text + n, sizeof text - size_t(n), "%s\n",
                      kind == Kind::kInterpolated ? " (interpolated)" : "");
        c.firstMismatches += text;
      }
    }
  return c;
}
}  // namespace DrawRef
