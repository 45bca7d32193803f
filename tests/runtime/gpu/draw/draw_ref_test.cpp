// The CPU renderer the draw-path pictures are held against: its rasterisation rules on
// small hand-made cases, its vertex stage over the scene's own shader, and the scene's
// picture in the places where its content is known by construction.
#include "tests/support/draw_ref.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "generated/standin_draw_scene.h"
#include "tools/ucode_writer/standin_draw_shaders.h"

namespace {
using DrawRef::Float4;
using DrawRef::Image;
using DrawRef::Kind;

constexpr uint32_t kBlack = 0xFF000000u, kRed = 0xFF0000FFu, kGreen = 0xFF00FF00u;

DrawRef::Vertex At(float x, float y, Float4 colour = {1, 0, 0, 1}, float w = 1) {
  DrawRef::Vertex v;
  v.position = {x * w, y * w, 0.5f * w, w};
  v.interp[0] = colour;
  return v;
}

DrawRef::Raster Window(uint32_t bits = 8) {
  DrawRef::Raster r;
  r.viewport = DrawRef::kWindowCoordinates;
  r.subPixelBits = bits;
  return r;
}

// The image's pixels of colour `rgba` as rows of '#' and '.'.
std::string Coverage(const Image& image, uint32_t rgba) {
  std::string s;
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) s += image.At(x, y) == rgba ? '#' : '.';
    s += '\n';
  }
  return s;
}

// Two right triangles over a 4x4 grid, every vertex on a pixel centre: the centres on the
// shared diagonal and on the outer edges fall to the triangle whose top or left edge they
// lie on, whatever the winding.
TEST(DrawRef, CentresOnEdgesFollowTheTopLeftRule) {
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed winding" : "given winding");
    Image image(4, 4, kBlack);
    std::vector<DrawRef::Vertex> upper = {At(0.5f, 0.5f), At(3.5f, 0.5f), At(0.5f, 3.5f)};
    std::vector<DrawRef::Vertex> lower = {
        At(3.5f, 3.5f, {0, 1, 0, 1}), At(0.5f, 3.5f, {0, 1, 0, 1}), At(3.5f, 0.5f, {0, 1, 0, 1})};
    if (reversed) {
      std::swap(upper[1], upper[2]);
      std::swap(lower[1], lower[2]);
    }
    DrawRef::PixelState flat;
    DrawRef::DrawTriangles(image, upper, Window(), flat);
    DrawRef::DrawTriangles(image, lower, Window(), flat);
    // The upper triangle keeps its top and left edges, the lower one the diagonal (its
    // left edge); both lose their bottom and right edges.
    EXPECT_EQ(Coverage(image, kRed), "###.\n##..\n#...\n....\n");
    EXPECT_EQ(Coverage(image, kGreen), "....\n..#.\n.##.\n....\n");
    // Every one of those centres lies on an edge: none is a pixel to judge.
    for (uint32_t y = 0; y < 3; ++y) EXPECT_EQ(image.KindAt(0, y), Kind::kEdge);
  }
}

// Vertices snap to the device's sub-pixel grid before coverage: a left edge 1/1024 of a
// pixel right of column 1's centre snaps onto it with 8 bits (and takes the centre, a left
// edge) but stays right of it with 10.
TEST(DrawRef, VerticesSnapToTheSubPixelGrid) {
  const struct {
    uint32_t bits;
    const char* row;
  } cases[] = {{8, ".###"}, {10, "..##"}, {4, ".###"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    Image image(4, 1, kBlack);
    const float left = 1.5f + 1.0f / 1024;
    DrawRef::DrawTriangles(image,
                           {At(left, -2), At(8, -2), At(left, 8), At(8, -2), At(8, 8), At(left, 8)},
                           Window(c.bits), DrawRef::PixelState{});
    EXPECT_EQ(Coverage(image, kRed), std::string(c.row) + "\n");
  }
}

TEST(DrawRef, PrimitiveTypesBecomeTheirTriangles) {
  const struct {
    uint32_t prim, count;
    std::vector<uint32_t> corners;
  } cases[] = {
      {4, 7, {0, 1, 2, 3, 4, 5}},                     // list: the partial triangle is dropped
      {6, 5, {0, 1, 2, 2, 1, 3, 2, 3, 4}},            // strip: odd triangles keep the winding
      {5, 5, {0, 1, 2, 0, 2, 3, 0, 3, 4}},            // fan
      {13, 8, {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7}},  // quad list
      {8, 3, {0, 1, 2, 0, 2, 3}},                     // one rectangle and its fourth corner
      {8, 6, {}},                                     // only single rectangles are drawn here
      {7, 3, {}},                                     // nothing for an unsupported type
      {6, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.prim) + "/" + std::to_string(c.count));
    EXPECT_EQ(DrawRef::TriangleCorners(c.prim, c.count), c.corners);
  }
}

// A strip and a fan over the same 6x4 rectangle cover all of it and nothing else.
TEST(DrawRef, AStripAndAFanCoverTheirRectangleWithoutHoles) {
  const std::vector<DrawRef::Vertex> strip = {At(1, 0), At(1, 4), At(4, 0),
                                              At(4, 4), At(7, 0), At(7, 4)};
  const std::vector<DrawRef::Vertex> fan = {At(4, 2), At(1, 0), At(7, 0),
                                            At(7, 4), At(1, 4), At(1, 0)};
  for (const auto& [prim, vertices] : {std::pair{6u, strip}, std::pair{5u, fan}}) {
    SCOPED_TRACE(prim);
    std::vector<DrawRef::Vertex> corners;
    for (uint32_t i : DrawRef::TriangleCorners(prim, uint32_t(vertices.size())))
      corners.push_back(vertices[i]);
    Image image(8, 5, kBlack);
    DrawRef::DrawTriangles(image, corners, Window(), DrawRef::PixelState{});
    EXPECT_EQ(Coverage(image, kRed), ".######.\n.######.\n.######.\n.######.\n........\n");
  }
}

// A flat triangle is exact and says so; an interpolated one carries the barycentric value
// of each centre, perspective-correct, rounded to the nearest byte.
TEST(DrawRef, FlatAndInterpolatedColours) {
  Image flat(8, 8, kBlack);
  const Float4 orange{1.0f, 128 / 255.0f, 0, 1};
  DrawRef::DrawTriangles(flat, {At(0, 0, orange), At(8, 0, orange), At(0, 8, orange)}, Window(),
                         DrawRef::PixelState{});
  EXPECT_EQ(flat.At(1, 1), 0xFF0080FFu);
  EXPECT_EQ(flat.KindAt(1, 1), Kind::kFlat);

  // Red runs from 0 at x = 0 to 1 at x = 256 across a 256x1 band.
  Image ramp(256, 1, kBlack);
  const Float4 dark{0, 0, 0, 1}, bright{1, 0, 0, 1};
  DrawRef::DrawTriangles(ramp,
                         {At(0, -1, dark), At(256, -1, bright), At(0, 2, dark), At(256, -1, bright),
                          At(256, 2, bright), At(0, 2, dark)},
                         Window(), DrawRef::PixelState{});
  for (uint32_t x : {0u, 1u, 100u, 127u, 128u, 255u}) {
    SCOPED_TRACE(x);
    EXPECT_EQ(ramp.At(x, 0) & 0xFF, DrawRef::Unorm8((x + 0.5f) / 256.0f));
    EXPECT_EQ(ramp.KindAt(x, 0), Kind::kInterpolated);
  }

  // Perspective: the far end (w = 3) weighs a third; at the centre of the screen-space span
  // the attribute is 1/4, not the screen-linear 1/2.
  Image depth(64, 1, kBlack);
  DrawRef::DrawTriangles(depth,
                         {At(0, -1, dark), At(64, -1, bright, 3), At(0, 3, dark),
                          At(64, -1, bright, 3), At(64, 3, bright, 3), At(0, 3, dark)},
                         Window(), DrawRef::PixelState{});
  // At column 32 the span's fraction is s = 32.5 / 64; the bright end weighs s / 3.
  const float s = 32.5f / 64.0f, want = (s / 3) / ((1 - s) + s / 3);
  EXPECT_LT(want, 0.3f);
  EXPECT_EQ(depth.At(32, 0) & 0xFF, DrawRef::Unorm8(want));
}

// A user clip plane keeps the half-space it faces; centres within a step of its line are
// marked as either way.
TEST(DrawRef, AClipPlaneCutsAlongItsLine) {
  Image image(16, 2, kBlack);
  DrawRef::Raster r;
  r.viewport = DrawRef::FromGuest(8, 8, -1, 1);  // clip x -1..1 over 16 columns
  DrawRef::PixelState clip;
  clip.clipPlane = true;
  clip.plane = {1, 0, 0, -0.25f};  // x >= 0.25 w: columns from 10 on
  auto clipV = [](float x, float y) {
    DrawRef::Vertex v;
    v.position = {x, y, 0.5f, 1};
    v.interp[0] = {1, 0, 0, 1};
    return v;
  };
  DrawRef::DrawTriangles(
      image, {clipV(-1, 1), clipV(1, 1), clipV(-1, -1), clipV(1, 1), clipV(1, -1), clipV(-1, -1)},
      r, clip);
  EXPECT_EQ(Coverage(image, kRed), "..........######\n..........######\n");
  // The line x = 10 lies half a pixel from the centres of columns 9 and 10: far enough.
  EXPECT_EQ(image.KindAt(9, 0), Kind::kUntouched);
  EXPECT_EQ(image.KindAt(10, 0), Kind::kFlat);
  // Moved onto column 12's centre, it makes that column undecided.
  Image onCentre(16, 1, kBlack);
  clip.plane = {1, 0, 0, -(12.5f / 8 - 1)};
  DrawRef::DrawTriangles(
      onCentre,
      {clipV(-1, 1), clipV(1, 1), clipV(-1, -1), clipV(1, 1), clipV(1, -1), clipV(-1, -1)}, r,
      clip);
  EXPECT_EQ(onCentre.KindAt(12, 0), Kind::kEdge);
  EXPECT_EQ(onCentre.KindAt(13, 0), Kind::kFlat);
  EXPECT_EQ(onCentre.KindAt(11, 0), Kind::kUntouched);
}

TEST(DrawRef, TheAlphaTestKeepsWhatItsFunctionPasses) {
  // alpha 0.5 against reference 0.5, by guest function.
  const bool kept[8] = {false, false, true, true, false, false, true, true};
  for (uint32_t func = 0; func < 8; ++func) {
    SCOPED_TRACE(func);
    Image image(2, 2, kBlack);
    DrawRef::PixelState state;
    state.alphaFunc = func;
    state.alphaRef = 0.5f;
    DrawRef::DrawTriangles(
        image,
        {At(-1, -1, {1, 0, 0, 0.5f}), At(4, -1, {1, 0, 0, 0.5f}), At(-1, 4, {1, 0, 0, 0.5f})},
        Window(), state);
    EXPECT_EQ(image.At(0, 0) != kBlack, kept[func]);
  }
}

TEST(DrawRef, ColoursRoundToTheNearestByte) {
  const struct {
    float in;
    uint8_t out;
  } cases[] = {{0, 0},   {1, 255},        {0.5f, 128},       {-1, 0},
               {2, 255}, {1 / 255.0f, 1}, {0.499f / 255, 0}, {NAN, 0}};
  for (const auto& c : cases) EXPECT_EQ(DrawRef::Unorm8(c.in), c.out) << c.in;
}

// The scene's vertex shader through the evaluator: its two fetches name the scene's fetch
// constants and formats, and the position comes out through the projection rows.
TEST(DrawRef, TheScenesVertexShaderProjectsAndPassesTheColourOn) {
  UcodeEval::Input in;
  for (size_t r = 0; r < 4; ++r)
    for (size_t c = 0; c < 4; ++c) in.consts[r][c] = drawscene::kProjection[4 * r + c];
  std::vector<UcodeEval::VertexFetch> seen;
  const UcodeEval::FetchFn fetch = [&](const UcodeEval::VertexFetch& f) -> Float4 {
    seen.push_back(f);
    if (f.slot == drawscene::kPositionFetch) return {960, 180, 0, 7};
    return {0.25f, 0.5f, 0.75f, 1};
  };
  UcodeEval::VertexOutput out;
  ASSERT_TRUE(UcodeEval::RunVertex(ucode::DrawSceneVs(), in, fetch, out));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].slot, drawscene::kPositionFetch);
  EXPECT_EQ(seen[0].format, drawscene::kPositionFormat);
  EXPECT_EQ(seen[0].strideDwords, drawscene::kPositionStride);
  EXPECT_EQ(seen[1].slot, drawscene::kColourFetch);
  EXPECT_EQ(seen[1].format, drawscene::kColourFormat);
  EXPECT_FALSE(seen[1].integer);
  ASSERT_TRUE(out.ended && out.positionWritten && out.written[0]);
  // (960, 180) is three quarters across and a quarter down; w is the swizzle's 1, not 7.
  EXPECT_FLOAT_EQ(out.position[0], 0.5f);
  EXPECT_FLOAT_EQ(out.position[1], 0.5f);
  EXPECT_FLOAT_EQ(out.position[2], 0.5f);
  EXPECT_FLOAT_EQ(out.position[3], 1.0f);
  EXPECT_EQ(out.interp[0], (Float4{0.25f, 0.5f, 0.75f, 1}));
}

// The scene's picture where its content is known without the renderer: the clear around
// the draws, the flat rectangle, the draws that must not show (the base vertex's decoys,
// the alpha-tested triangle, the clipped half), frame 2's constants, and few edge pixels.
TEST(DrawRef, TheScenesPictureHoldsWhatItsDataSays) {
  const Image one = DrawRef::DrawScenePicture(1, 8), two = DrawRef::DrawScenePicture(2, 8);
  const uint32_t clear = DrawRef::RgbaFromArgb(drawscene::kClearColour);
  EXPECT_EQ(clear, 0xFF403020u);
  EXPECT_EQ(one.At(640, 600), clear);
  // The rectangle (20.3..200.7 x 220.6..380.4) in both frames: frame 2 halves red and takes
  // three quarters of blue.
  EXPECT_EQ(one.At(100, 300), 0xFF78DC64u);
  EXPECT_EQ(two.At(100, 300), 0xFF5ADC32u);
  EXPECT_EQ(one.KindAt(100, 300), Kind::kFlat);
  // Its fourth corner is synthesised: the bottom-left quarter is drawn too.
  EXPECT_EQ(one.At(30, 370), 0xFF78DC64u);
  // The window-coordinate rectangle.
  EXPECT_EQ(one.At(350, 300), 0xFF3CB4E4u);
  // The base-vertex draw's decoys lie over the fan: the fan shows there, not magenta.
  EXPECT_NE(one.At(560, 60) & 0xFFFFFF, 0xFC00FCu);
  // The discarded triangle leaves the clear; the kept one shows.
  EXPECT_EQ(one.At(520, 240), clear);
  EXPECT_EQ(one.At(690, 380), 0xC0DC50A0u);  // alpha 192 is kept as it is
  // Where the later flat triangle overlaps the list's first, the later one shows.
  EXPECT_EQ(one.At(360, 70), 0xFF64DC3Cu);
  EXPECT_EQ(one.KindAt(360, 70), Kind::kFlat);
  // Left of column 1100 the clipped triangle leaves the clear, right of it shows.
  EXPECT_EQ(one.At(1080, 260), clear);
  EXPECT_NE(one.At(1120, 260), clear);
  // The strip covers the resolved corner.
  for (uint32_t y = 0; y < drawscene::kCornerSize; ++y)
    for (uint32_t x = 0; x < drawscene::kCornerSize; ++x)
      EXPECT_EQ(one.KindAt(x, y), Kind::kInterpolated) << x << "," << y;
  size_t edges = 0;
  for (Kind k : one.kind) edges += k == Kind::kEdge;
  EXPECT_GT(edges, 0u);
  EXPECT_LT(edges, one.kind.size() / 100);
}

TEST(DrawRef, ComparisonsExcludeEdgesAndAllowOneOnInterpolatedPixels) {
  Image want(3, 1, 0);
  want.rgba = {0x00102030u, 0x00405060u, 0x00708090u};
  want.kind = {Kind::kFlat, Kind::kInterpolated, Kind::kEdge};
  const uint8_t close[9] = {0x30, 0x20, 0x10, 0x61, 0x4F, 0x40, 0, 0, 0};
  DrawRef::Comparison c = DrawRef::Compare(want, 0, 0, close, 3, 1, 3);
  EXPECT_EQ(c.compared, 2u);
  EXPECT_EQ(c.excluded, 1u);
  EXPECT_EQ(c.mismatched, 0u) << c.firstMismatches;
  const uint8_t off[9] = {0x31, 0x20, 0x10, 0x62, 0x50, 0x40, 0, 0, 0};
  c = DrawRef::Compare(want, 0, 0, off, 3, 1, 3);
  EXPECT_EQ(c.mismatched, 2u);
  EXPECT_EQ(c.firstMismatches,
            "(0,0) want 302010 got 312010\n(1,0) want 605040 got 625040 (interpolated)\n");
}
}  // namespace

namespace {
// Nearest sampling's address rules on a 4x2 texture whose texels name themselves: the
// index is floor(coordinate * size + offset), wrapped (repeat, negative indices too) or
// clamped to the edge per axis.
TEST(DrawRefSampling, NearestTexelsFollowTheWrapAndClampToEdgeRules) {
  DrawRef::Texture t;
  t.width = 4;
  t.height = 2;
  t.texel = [](uint32_t x, uint32_t y, uint8_t rgba[4]) {
    rgba[0] = uint8_t(x);
    rgba[1] = uint8_t(y);
    rgba[2] = 0;
    rgba[3] = 255;
  };
  struct Case {
    bool clampX, clampY;
    float u, v, offsetX;
    uint32_t x, y;
  } cases[] = {
      {false, false, 0.125f, 0.25f, 0, 0, 0},  // texel centres
      {false, false, 0.875f, 0.75f, 0, 3, 1},
      {false, false, 0.2499f, 0.4999f, 0, 0, 0},  // just below a boundary
      {false, false, 0.25f, 0.5f, 0, 1, 1},       // on it: the next texel
      {false, false, 1.125f, 1.75f, 0, 0, 1},     // past 1 wraps
      {false, false, -0.125f, -0.25f, 0, 3, 1},   // below 0 wraps from the far edge
      {true, true, 1.125f, 1.75f, 0, 3, 1},       // clamped to the last texel
      {true, true, -0.125f, -0.25f, 0, 0, 0},     // and the first
      {true, false, -0.125f, -0.25f, 0, 0, 1},    // per axis
      {false, false, 0.125f, 0.25f, 1.0f, 1, 0},  // an offset in texels
      {false, false, 0.875f, 0.25f, 1.0f, 0, 0},  // wrapped after the offset
      {true, false, 0.875f, 0.25f, 1.0f, 3, 0},   // clamped after it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.u) + "," + std::to_string(c.v) + " offset " +
                 std::to_string(c.offsetX) + (c.clampX ? " clampX" : "") +
                 (c.clampY ? " clampY" : ""));
    t.clampX = c.clampX;
    t.clampY = c.clampY;
    const Float4 s = DrawRef::SampleNearest(t, c.u, c.v, c.offsetX, 0);
    EXPECT_EQ(s[0], float(c.x) / 255.0f);
    EXPECT_EQ(s[1], float(c.y) / 255.0f);
  }
}

// The textured scene's picture through the corpus's textured-quad pair: both quads texel
// for pixel (red and green of the wrapped texture, blue and alpha of the clamped checker);
// from frame 4 on, the texels the title's rewrite of the quads moved them to, so that frame's
// picture differs from frame 3's where the quads stand.
TEST(DrawRefSampling, TheTexturedScenesQuadsAreTexelForPixel) {
  for (uint32_t frame : {1u, 3u, 4u, 5u}) {
    SCOPED_TRACE(frame);
    const Image image = DrawRef::DrawTexturedPicture(frame, 8);
    uint32_t bad = 0;
    for (uint32_t y = 0; y < drawtex::kSize; ++y)
      for (uint32_t x = 0; x < 2 * drawtex::kSize; ++x) {
        const bool large = x >= drawtex::kSize;
        uint8_t p[4];
        drawtex::ShiftedQuadPixel(x % drawtex::kSize, y, drawtex::QuadShiftX(frame, large),
                                  drawtex::QuadShiftY(frame, large), p);
        const uint32_t want =
            p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        if (image.At(x, y) != want) ++bad;
      }
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(image.At(2 * drawtex::kSize, 0), DrawRef::RgbaFromArgb(drawscene::kClearColour));
    EXPECT_EQ(image.At(0, drawtex::kSize), DrawRef::RgbaFromArgb(drawscene::kClearColour));
  }
  const Image three = DrawRef::DrawTexturedPicture(3, 8), four = DrawRef::DrawTexturedPicture(4, 8);
  for (const uint32_t x : {1u, drawtex::kSize + 1}) EXPECT_NE(three.At(x, 1), four.At(x, 1)) << x;
}

// The third quad: red and green texel for pixel from texture 0, blue and alpha at each
// corner pixel the colour its dependent fetch read at address u + 2v (within the half
// pixel's share of the gradient toward the other corners).
TEST(DrawRefSampling, TheThirdQuadsCornersHoldTheirDependentFetchesColours) {
  const Image image = DrawRef::DrawTexturedPicture(1, 8);
  const uint32_t x0 = uint32_t(drawtex::kDepQuadX), last = drawtex::kSize - 1;
  uint32_t bad = 0;
  for (uint32_t y = 0; y < drawtex::kSize; ++y)
    for (uint32_t x = 0; x < drawtex::kSize; ++x) {
      uint8_t t[4];
      drawtex::Texel0(x, y, t);
      if ((image.At(x0 + x, y) & 0xFFFF) != (t[0] | uint32_t(t[1]) << 8)) ++bad;
    }
  EXPECT_EQ(bad, 0u);
  const struct {
    uint32_t x, y, index;
  } corners[4] = {{0, 0, 0}, {last, 0, 1}, {0, last, 2}, {last, last, 3}};
  for (const auto& c : corners)
    for (const uint32_t channel : {2u, 3u}) {
      SCOPED_TRACE(std::to_string(c.index) + " channel " + std::to_string(channel));
      const int got = int(image.At(x0 + c.x, c.y) >> (8 * channel) & 0xFF);
      const int want = int(drawtex::kDepColours[c.index] >> (8 * channel) & 0xFF);
      EXPECT_NEAR(got, want, 6);
    }
}
}  // namespace
