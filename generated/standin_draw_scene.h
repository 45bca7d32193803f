// The draw-primitives scene as data: its vertices, indices, constants, render states and
// shader programs. The scene submits exactly this, the microcode writer encodes the
// programs from it, and the tests' CPU renderer draws the picture the scene must produce
// from it, so the three cannot drift apart.
#pragma once

#include <cstdint>

namespace drawscene {
// Positions are in pixels of the 1280x720 picture (x right, y down; the projection turns
// them into clip space), colours are bytes. Every flat colour channel is a multiple of four,
// so frame 2's pixel constants (halves and three quarters) land on whole bytes.
struct Vertex {
  float x, y, z;
  uint8_t r, g, b, a;
};

// Xenos primitive types the scene draws.
inline constexpr uint32_t kTriangleList = 4, kTriangleFan = 5, kTriangleStrip = 6,
                          kRectangleList = 8, kQuadList = 13, kUnsupported = 7;

struct Draw {
  const char* what;
  uint32_t prim;
  const Vertex* vertices;
  uint32_t vertexCount;
  const uint32_t* indices;  // null: not indexed
  uint32_t count;           // indices, or vertices when not indexed
  uint32_t indexBytes;      // 2 or 4 when indexed
  uint32_t indexEndian;     // byte-order mode of the index buffer
  uint32_t baseVertex;      // VGT_INDX_OFFSET
  bool window;              // positions are window coordinates (VTE bit 0 clear)
  bool alphaGreater;        // alpha test GREATER against kAlphaRef
  bool clipPlane0;          // user clip plane 0 (kClipPlane) enabled
  bool emptyStream;         // the position fetch constant gives size 0
  bool drawn;               // false: the draw path skips it and nothing is drawn
};

inline constexpr uint32_t kWidth = 1280, kHeight = 720;
// RB_COLOR_CLEAR: alpha, red, green, blue from the top byte down.
inline constexpr uint32_t kClearColour = 0xFF203040u;

// Vertex constants c0..c3: x/640 - 1, 1 - y/360, depth 0.5, w 1. The window-coordinate draw
// passes x and y on unchanged instead: its positions are already pixels.
inline constexpr float kProjection[16] = {1.0f / 640, 0, 0, -1,   0, -1.0f / 360, 0, 1,
                                          0,          0, 0, 0.5f, 0, 0,           0, 1};
inline constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0.5f, 0, 0, 0, 1};
// The viewport transform registers of the clip-space draws: XSCALE, XOFFSET, YSCALE, YOFFSET.
inline constexpr float kViewport[4] = {640, 640, -360, 360};
// Pixel constant c0 of each frame; the pixel shader multiplies the colour by it.
inline constexpr float kPixelC0[2][4] = {{1, 1, 1, 1}, {0.5f, 1, 0.75f, 1}};
inline constexpr float kAlphaRef = 0.5f;
// Plane 0 in clip space: kept where x >= 0.71875 w, that is right of pixel column 1100.
inline constexpr float kClipPlane[4] = {1, 0, 0, -0.71875f};
// The window resolved to guest memory every frame: 8x8 pixels at the origin, inside the strip.
inline constexpr uint32_t kCornerX = 0, kCornerY = 0, kCornerSize = 8;

// ---- Shader programs -----------------------------------------------------------------
// Vertex fetch constants: the position stream (format 57, three floats) and the colour
// stream (format 6, four normalised bytes), each of its own stream.
inline constexpr uint32_t kPositionFetch = 95, kColourFetch = 94;
inline constexpr uint32_t kPositionFormat = 57, kColourFormat = 6;
inline constexpr uint32_t kPositionStride = 3, kColourStride = 1;  // dwords
// Both streams are stored as big-endian dwords: byte-order mode 2.
inline constexpr uint32_t kStreamEndian = 2;
// Vertex shader: r1 = position (x, y, z, 1), r2 = colour; r3 = (r1.c0, r1.c1, r1.c2, r1.c3);
// exports r3 as the position and r2 to interpolator 0.
inline constexpr uint32_t kVsPositionReg = 1, kVsColourReg = 2, kVsClipReg = 3;
// Pixel shader: r1 = r0 * c0, exported as colour 0.
inline constexpr uint32_t kPsColourReg = 0, kPsResultReg = 1;

// ---- Geometry --------------------------------------------------------------------------
// A strip of four triangles over the top-left corner, reaching past the picture's edges;
// stored backwards and drawn through 16-bit indices that reverse it.
inline constexpr Vertex kStrip[6] = {
    {240.7f, 130.7f, 0, 32, 200, 40, 255},  {240.7f, -20.3f, 0, 200, 200, 40, 255},
    {110.2f, 130.7f, 0, 40, 60, 220, 255},  {110.2f, -20.3f, 0, 220, 40, 120, 255},
    {-20.3f, 130.7f, 0, 40, 220, 180, 255}, {-20.3f, -20.3f, 0, 240, 80, 20, 255}};
inline constexpr uint32_t kStripIndices[6] = {5, 4, 3, 2, 1, 0};

// Two flat triangles, not indexed.
inline constexpr Vertex kList[6] = {
    {300.3f, 20.2f, 0, 200, 40, 40, 255},   {420.6f, 30.7f, 0, 200, 40, 40, 255},
    {310.2f, 140.8f, 0, 200, 40, 40, 255},  {430.3f, 40.4f, 0, 40, 160, 200, 255},
    {440.6f, 150.3f, 0, 40, 160, 200, 255}, {320.2f, 160.6f, 0, 40, 160, 200, 255}};

// A fan of four triangles around a light centre, through 32-bit indices.
inline constexpr Vertex kFan[6] = {
    {560.4f, 90.3f, 0, 240, 240, 240, 255}, {500.3f, 30.6f, 0, 240, 40, 40, 255},
    {620.7f, 24.2f, 0, 40, 240, 40, 255},   {650.2f, 100.7f, 0, 40, 40, 240, 255},
    {610.6f, 160.3f, 0, 240, 240, 40, 255}, {490.2f, 150.6f, 0, 40, 240, 240, 255}};
inline constexpr uint32_t kFanIndices[6] = {0, 1, 2, 3, 4, 5};

// A triangle drawn at base vertex 3: the first three vertices, over the fan, must not show.
inline constexpr Vertex kBased[6] = {
    {500.3f, 30.2f, 0, 252, 0, 252, 255},  {640.6f, 30.4f, 0, 252, 0, 252, 255},
    {560.2f, 150.7f, 0, 252, 0, 252, 255}, {700.3f, 20.6f, 0, 120, 200, 80, 255},
    {830.7f, 60.2f, 0, 120, 200, 80, 255}, {720.4f, 150.3f, 0, 120, 200, 80, 255}};
inline constexpr uint32_t kBasedIndices[3] = {0, 1, 2};

// Two flat quads from eight vertices through 16-bit indices.
inline constexpr Vertex kQuads[8] = {
    {880.3f, 20.6f, 0, 180, 120, 40, 255},   {1040.7f, 30.2f, 0, 180, 120, 40, 255},
    {1030.4f, 150.7f, 0, 180, 120, 40, 255}, {890.6f, 140.3f, 0, 180, 120, 40, 255},
    {1080.2f, 20.3f, 0, 60, 100, 160, 255},  {1250.6f, 20.7f, 0, 60, 100, 160, 255},
    {1250.3f, 160.4f, 0, 60, 100, 160, 255}, {1080.7f, 160.2f, 0, 60, 100, 160, 255}};
inline constexpr uint32_t kQuadIndices[8] = {0, 1, 2, 3, 4, 5, 6, 7};

// A rectangle from three consecutive corners (top left, top right, bottom right); the
// fourth is the first plus the third minus the second.
inline constexpr Vertex kRect[3] = {{20.3f, 220.6f, 0, 100, 220, 120, 255},
                                    {200.7f, 220.6f, 0, 100, 220, 120, 255},
                                    {200.7f, 380.4f, 0, 100, 220, 120, 255}};
// The same in window coordinates.
inline constexpr Vertex kWindowRect[3] = {{260.3f, 220.6f, 0, 228, 180, 60, 255},
                                          {440.7f, 220.6f, 0, 228, 180, 60, 255},
                                          {440.7f, 380.4f, 0, 228, 180, 60, 255}};

// Alpha test GREATER 0.5: the first triangle (alpha 64) is discarded, the second (192) kept.
inline constexpr Vertex kAlpha[6] = {
    {500.3f, 220.6f, 0, 220, 220, 220, 64}, {690.7f, 220.2f, 0, 220, 220, 220, 64},
    {500.6f, 380.3f, 0, 220, 220, 220, 64}, {700.2f, 230.4f, 0, 160, 80, 220, 192},
    {700.6f, 390.7f, 0, 160, 80, 220, 192}, {510.3f, 390.2f, 0, 160, 80, 220, 192}};

// One shaded triangle cut by user clip plane 0 at column 1100.
inline constexpr Vertex kClipped[3] = {{1000.3f, 220.6f, 0, 240, 40, 40, 255},
                                       {1250.7f, 240.2f, 0, 40, 240, 40, 255},
                                       {1060.4f, 400.7f, 0, 40, 40, 240, 255}};

// A flat triangle over both of the list's, drawn later: where they overlap it shows, so the
// picture holds the draws' order.
inline constexpr Vertex kOver[3] = {{340.4f, 60.3f, 0, 60, 220, 100, 255},
                                    {470.6f, 70.2f, 0, 60, 220, 100, 255},
                                    {360.3f, 180.7f, 0, 60, 220, 100, 255}};

// The draws in submission order. The type-7 draw and the draw over an empty stream are
// skipped by the draw path and change nothing.
inline constexpr Draw kDraws[] = {
    {"triangle strip, 16-bit indices in byte-order mode 1", kTriangleStrip, kStrip, 6,
     kStripIndices, 6, 2, 1, 0, false, false, false, false, true},
    {"triangle list", kTriangleList, kList, 6, nullptr, 6, 0, 0, 0, false, false, false, false,
     true},
    {"triangle fan, 32-bit indices in byte-order mode 2", kTriangleFan, kFan, 6, kFanIndices, 6, 4,
     2, 0, false, false, false, false, true},
    {"base vertex 3", kTriangleList, kBased, 6, kBasedIndices, 3, 2, 1, 3, false, false, false,
     false, true},
    {"quad list, indexed", kQuadList, kQuads, 8, kQuadIndices, 8, 2, 1, 0, false, false, false,
     false, true},
    {"rectangle list of three vertices", kRectangleList, kRect, 3, nullptr, 3, 0, 0, 0, false,
     false, false, false, true},
    {"window-coordinate rectangle", kRectangleList, kWindowRect, 3, nullptr, 3, 0, 0, 0, true,
     false, false, false, true},
    {"alpha test GREATER", kTriangleList, kAlpha, 6, nullptr, 6, 0, 0, 0, false, true, false, false,
     true},
    {"user clip plane 0", kTriangleList, kClipped, 3, nullptr, 3, 0, 0, 0, false, false, true,
     false, true},
    {"triangle over the list's", kTriangleList, kOver, 3, nullptr, 3, 0, 0, 0, false, false, false,
     false, true},
    {"primitive type 7", kUnsupported, kList, 6, nullptr, 3, 0, 0, 0, false, false, false, false,
     false},
    {"empty position stream", kTriangleList, kList, 6, nullptr, 3, 0, 0, 0, false, false, false,
     true, false},
};
inline constexpr uint32_t kDrawCount = sizeof(kDraws) / sizeof(kDraws[0]);
}  // namespace drawscene

// The draw-textured-streams scene: two textured quads over five frames, one fed by a 2 KiB
// vertex stream (guarded exactly), one by a 40 KiB stream (sampled above the exact limit),
// and the edits the title makes to both between frames.
namespace drawtex {
inline constexpr uint32_t kFrames = 5;
// Texture 0: 64x64 RGBA8, tiled, byte-order mode 2, wrap and point filtering (fetch
// constant 0). Texture 1: 64x64 RGBA8 in linear rows, an 8x8 checker of 8-texel cells,
// clamp-to-edge and linear filtering (fetch constant 1). Each quad is 64x64 pixels with
// texture coordinates 0..1, so every pixel samples both textures at a texel centre.
inline constexpr uint32_t kSize = 64;
inline void Texel0(uint32_t x, uint32_t y, uint8_t out[4]) {
  out[0] = uint8_t(4 * x + 1);
  out[1] = uint8_t(4 * y + 2);
  out[2] = uint8_t(x ^ y);
  out[3] = 0xFF;
}
inline void Texel1(uint32_t x, uint32_t y, uint8_t out[4]) {
  const bool dark = ((x / 8) + (y / 8)) % 2 == 1;
  out[0] = 0x10;
  out[1] = 0x20;
  out[2] = dark ? 0x30 : 0xE0;
  out[3] = dark ? 0x80 : 0xFF;
}
// A pixel of a quad whose texture coordinates are moved by (dx, dy) texels: red and green of
// texture 0 (wrapped), blue and alpha of texture 1 (clamped to its edge).
inline void ShiftedQuadPixel(uint32_t x, uint32_t y, uint32_t dx, uint32_t dy, uint8_t out[4]) {
  uint8_t a[4], b[4];
  Texel0((x + dx) % kSize, (y + dy) % kSize, a);
  Texel1(x + dx < kSize ? x + dx : kSize - 1, y + dy < kSize ? y + dy : kSize - 1, b);
  out[0] = a[0];
  out[1] = a[1];
  out[2] = b[2];
  out[3] = b[3];
}
inline void QuadPixel(uint32_t x, uint32_t y, uint8_t out[4]) { ShiftedQuadPixel(x, y, 0, 0, out); }
// The streams: x, y, u, v per vertex (four floats, big-endian), window coordinates; the
// first four vertices are the quad, the rest of each stream is padding the draw never reads.
inline constexpr uint32_t kSmallBytes = 2048, kLargeBytes = 40 * 1024;
inline constexpr float kSmallQuadX = 0, kLargeQuadX = 64;
// Dword `i` of a stream whose quad stands at column x0, before any edit: the quad's corners
// (x, y, u, v) clockwise from the top left, then padding vertices holding their index in x.
inline float StreamFloat(float x0, uint32_t i) {
  const float s = float(kSize);
  const float quad[4][4] = {{x0, 0, 0, 0}, {x0 + s, 0, 1, 0}, {x0 + s, s, 1, 1}, {x0, s, 0, 1}};
  if (i < 16) return quad[i / 4][i % 4];
  return i % 4 == 0 ? float(i / 4) : 0.0f;
}
// Edits, each made by the title's command stream after a frame's draws: after frame 3 the
// x of vertex 5 of the small stream and the dword at byte 1,000 of the large one (inside its
// first sampled window); after frame 4 the dword at byte 5,000 of the large one (between
// its first and second windows).
inline constexpr uint32_t kSmallEditVertex = 5, kLargeEditInWindow = 1000,
                          kLargeEditBetweenWindows = 5000;
inline constexpr float kSmallEditX = -1.0f;
inline constexpr uint32_t kLargeEditInWindowValue = 0x11223344u,
                          kLargeEditBetweenWindowsValue = 0x55667788u;
// After frame 3 the title also rewrites both quads, their texture coordinates moved by
// kQuadEditShift texels: the small quad's u, the large one's v. From frame 4 on the quads draw
// other texels, so a stream served stale shows in the picture.
inline constexpr uint32_t kQuadEditShift = 8;
// Dword `i` (below 16) of the rewritten quad of the stream at column x0.
inline float EditedQuadFloat(float x0, bool large, uint32_t i) {
  const float f = StreamFloat(x0, i);
  return i % 4 == (large ? 3u : 2u) ? f + float(kQuadEditShift) / float(kSize) : f;
}
// The texel shift of the small (large false) or large quad drawn in `frame`.
inline uint32_t QuadShiftX(uint32_t frame, bool large) {
  return frame > 3 && !large ? kQuadEditShift : 0;
}
inline uint32_t QuadShiftY(uint32_t frame, bool large) {
  return frame > 3 && large ? kQuadEditShift : 0;
}
// Frame 4's 8x8 corner is resolved into guest memory.
inline constexpr uint32_t kCornerFrame = 4, kCornerSize = 8;
// A third quad at column kDepQuadX from its own 64-byte stream (the first 16 dwords of
// StreamFloat), drawn with the scene's own pair: the vertex shader computes u + 2v for its
// corner and fetches that corner's colour from the third stream through vertex fetch
// constant kDepFetch with that value as the address (a dependent fetch, not the vertex
// index); the pixel shader writes red and green of texture 0 and blue and alpha of the
// colour interpolated between the corners.
inline constexpr float kDepQuadX = 192;
inline constexpr uint32_t kDepQuadBytes = 64, kDepFetch = 37;
// The third stream: one 8_8_8_8 colour per corner index u + 2v, x in the low byte.
inline constexpr uint32_t kDepColours[4] = {0xFF2000E0u, 0x80F01040u, 0x4010C080u, 0xC0802010u};
}  // namespace drawtex

// The draw-many scene (802): many small draws of one shape each, moved into place through
// vertex constants c0.w and c1.w and coloured through pixel constant c0, in frames of one
// pass of quads and four passes of triangles. It draws with the draw-primitives programs.
namespace drawmany {
// Frame 1 (and 3): quads of 32x18 pixels on a grid of 40 columns, row by row.
inline constexpr uint32_t kQuadWidth = 32, kQuadHeight = 18, kQuadColumns = 40;
inline constexpr uint32_t kQuadsFrame1 = 1100, kQuadsFrame3 = 600;
// Frame 2: triangles (0,0), (8,0), (0,7) in cells of 12x8 pixels, 106 to a row, in four
// passes of equal length.
inline constexpr uint32_t kTriangleCellWidth = 12, kTriangleCellHeight = 8, kTriangleColumns = 106;
inline constexpr uint32_t kTriangles = 9300, kTrianglePasses = 4;
inline constexpr float kTriangle[3][2] = {{0, 0}, {8, 0}, {0, 7}};
// Passes 2 and 4 of frame 2 draw with the wide vertex shader: the position, the colour and
// more white streams through fetch constants kWideFetchFirst.., multiplied into the colour
// (so the picture is the narrow shader's). Nine streams are the most a shader's inputs take
// on a device of 16 input locations (the inputs' locations are 0, 4-7 and 12 up).
inline constexpr uint32_t kWideStreams = 9, kWideFetchFirst = 80;
inline constexpr bool WidePass(uint32_t pass) { return pass % 2 == 1; }
inline constexpr float kQuad[4][2] = {{0, 0}, {32, 0}, {32, 18}, {0, 18}};
// Frames 1 and 3 clear to kClearColour first; frame 2 opens with a pass that draws nothing
// after a clear to kSecondClear, and draws over that clear.
inline constexpr uint32_t kClearColour = 0xFF102030u, kSecondClear = 0xFF405060u;
// Every fourth quad has its own pipeline state, which changes no colour the picture shows:
// blending that adds only alpha, a colour mask without alpha, or stencil that always passes.
inline constexpr uint32_t kBlendAlphaAdd = 0x01010001u;
inline constexpr uint32_t kMaskRgb = 0x7;
inline constexpr uint32_t kStencilAlways = 1u | (7u << 8);
// The colour of draw i, bytes multiple of 4; alpha 255.
inline constexpr uint32_t Colour(uint32_t i, uint32_t salt) {
  const uint32_t x = (i + 1) * 2654435761u ^ salt * 40503u;
  return ((x >> 2) & 0x3Fu) << 2 | (((x >> 10) & 0x3Fu) << 2) << 8 |
         (((x >> 18) & 0x3Fu) << 2) << 16 | 0xFF000000u;
}
}  // namespace drawmany
