// The diagnostic censuses as tables over fake constants and guest bytes.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gpu/cache/shader_meta.h"
#include "runtime/gpu/vulkan/census_internal.h"
#include "tests/support/capture.h"
#include "tests/support/text.h"

namespace {
using Capture = MemStream;
// Copies the bit pattern instead of converting the number: 1.0f gives 0x3F800000, where a cast
// would give 1. The censuses take their constants as raw register words, so the fakes have to be
// built this way.
uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
// Resumes one character past each hit, so overlapping matches count separately: "aa" occurs twice
// in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}
// c0..c3 with the given diagonal.
std::vector<uint32_t> Matrix(float a, float b, float c, float d) {
  std::vector<uint32_t> m(16, 0);
  // Word 4 * r + k is component k of register r, so the diagonal of c0..c3 falls on words 0, 5, 10
  // and 15.
  m[0] = Bits(a), m[5] = Bits(b), m[10] = Bits(c), m[15] = Bits(d);
  return m;
}

// The arguments after the matrix are the depth state, the form (2 composite, 1 raw, 0 neither),
// the effective b, a time in nanoseconds and the output. In the depth state, 2 is the depth test
// and 4 the depth write, so 6 is both and 2 the test alone.
TEST(FovCensus, OneKeyPerDepthStateForCompositeDraws) {
  Capture out;
  census::Fov fov(0);
  const auto m1 = Matrix(1, 2, 3, 4), m2 = Matrix(5, 6, 7, 8);
  fov.Add(m1.data(), 6, 2, 1.0f, 0, out.f);
  fov.Add(m2.data(), 6, 2, 1.0f, 0, out.f);  // another composite matrix, same depth state
  fov.Add(m2.data(), 7, 2, 1.0f, 0, out.f);  // bit 0 is not part of the key
  EXPECT_EQ(fov.Keys(), 1u);
  fov.Add(m1.data(), 2, 2, 1.0f, 0, out.f);  // depth test only: a new key
  fov.Add(m1.data(), 2, 1, 1.0f, 0, out.f);  // raw: keyed by its own values
  // One key for composite state 6 or 7, one for composite state 2, one for the raw matrix. The
  // last two calls share m1, so form and depth state alone must keep them apart.
  EXPECT_EQ(fov.Keys(), 3u);
  const std::string text = out.Text();
  EXPECT_EQ(Count(text, "form=composite"), 2u) << text;
  // The angle is 2 * atan(1 / bEff), so bEff 1 gives 90 degrees. ztest=1 and zwrite=1 are the two
  // bits of state 6.
  EXPECT_TRUE(Has(text,
                  "[fov-census] #1 form=composite bEff=1.000000 (vfov=90.00 deg) ztest=1 "
                  "zwrite=1\n"))
      << text;
  EXPECT_TRUE(Has(text, "[fov-census] #3 form=raw")) << text;
}

TEST(FovCensus, CompositeMovesPrintFromOnePercentAtMostTwentyASecond) {
  Capture out;
  census::Fov fov(0);
  const auto m = Matrix(1, 1, 1, 1);
  fov.Add(m.data(), 6, 2, 1.0f, 0, out.f);  // from 0: a move
  // The later checks count from here, so they measure the lines added after the opening move from
  // 0.
  const size_t first = Count(out.Text(), "[fov-composite]");
  fov.Add(m.data(), 6, 2, 1.004f, 1, out.f);  // 0.4 %: nothing
  EXPECT_EQ(Count(out.Text(), "[fov-composite]"), first);
  fov.Add(m.data(), 6, 2, 1.0f, 2, out.f);  // back, 0.4 % again
  // Exactly one percent up from 1.0 has to print: the threshold itself belongs to the moves.
  fov.Add(m.data(), 6, 2, 1.01f, 3, out.f);
  EXPECT_EQ(Count(out.Text(), "[fov-composite]"), first + 1);
  // 2 * atan(1 / 1.01) is 89.43 degrees. The left side shows 1.0000, so the step to 1.004 left no
  // trace in the base.
  EXPECT_TRUE(Has(out.Text(), "[fov-composite] bEff 1.0000 -> 1.0100 (vfov 90.00 -> 89.43 deg)"))
      << out.Text();
  // Forty moves inside one second print up to the budget; the next second prints again.
  float b = 1.01f;
  // The argument updates b as it is passed, so each call sees a fresh 2 % move. The times 10 to 49
  // ns all fall in the second that began at 0.
  for (int i = 0; i < 40; ++i) fov.Add(m.data(), 6, 2, b *= 1.02f, 10 + i, out.f);
  // This is the total since the start of the test: the lines printed before the loop use up part
  // of the same budget of 20, and most of the forty moves fit into what remains, the rest being
  // dropped.
  EXPECT_EQ(Count(out.Text(), "[fov-composite]"), 20u);
  // Time 1'000'000'000 ns is one full second after the first call, so the budget starts afresh and
  // this move adds the 21st line.
  fov.Add(m.data(), 6, 2, b *= 1.02f, 1'000'000'000, out.f);
  EXPECT_EQ(Count(out.Text(), "[fov-composite]"), 21u);
}

TEST(FovCensus, MissDumpPrintsTheFirstDistinctDiagonals) {
  struct Case {
    // Passed to the constructor as the number of distinct diagonals to dump; 0 turns the dump off.
    uint64_t wanted;
    size_t printed;
  } cases[] = {{0, 0}, {3, 3}};
  for (const Case& c : cases) {
    Capture out;
    census::Fov fov(c.wanted);
    // Five distinct values with 1 repeated. With three wanted, 1, 2 and 3 print, the second 1
    // takes no place, and 4 and 5 come too late.
    for (float d : {1.f, 2.f, 1.f, 3.f, 4.f, 5.f}) {
      const auto m = Matrix(d, 2, 3, 4);
      // Form 0, neither composite nor raw, is what reaches the miss dump.
      fov.Add(m.data(), 5, 0, 0, 0, out.f);
    }
    const std::string text = out.Text();
    EXPECT_EQ(Count(text, "[fov-miss] #"), c.printed) << text;
    if (c.printed) {
      // ratio01 is n0 / n1 = 1 / 2. n3 is 0 although c3 is (0, 0, 0, 4), so the w component does
      // not enter that figure.
      EXPECT_TRUE(Has(text,
                      "[fov-miss] #1 depth=5 ratio01=0.5000 n0=1.0000 n1=2.0000 "
                      "n3=0.0000\n  [ 1.0000  0.0000  0.0000  0.0000]\n"))
          << text;
      EXPECT_TRUE(Has(text, "[fov-miss] #3 depth=5 ratio01=1.5000")) << "1 repeats: 3 is third";
    }
  }
}

// Big-endian float triples at the given stride.
std::vector<uint8_t> Stream(const std::vector<std::array<float, 3>>& verts, uint32_t strideDw) {
  // strideDw must be at least 3, since each vertex writes 12 bytes from its start and the last one
  // would otherwise run past the buffer. A larger stride leaves zero padding between vertices.
  std::vector<uint8_t> bytes(verts.size() * strideDw * 4, 0);
  for (size_t v = 0; v < verts.size(); ++v)
    for (int i = 0; i < 3; ++i) {
      const uint32_t w = Bits(verts[v][i]);
      uint8_t* b = &bytes[v * strideDw * 4 + 4 * i];
      // Most significant byte first, as the guest stores it: 1.0f becomes 3F 80 00 00.
      b[0] = uint8_t(w >> 24), b[1] = uint8_t(w >> 16), b[2] = uint8_t(w >> 8), b[3] = uint8_t(w);
    }
  return bytes;
}

TEST(RtCensus, ScanBoundsCountsOnlyVerticesInsideTheBytesAndInRange) {
  const auto bytes = Stream({{1, -2, 3}, {-4, 5, 1e8f}, {2, 2, -6}}, 4);
  rtcensus::StreamRec rec;
  rec.strideDw = 4;
  rtcensus::ScanBounds(rec, bytes.data(), bytes.size());
  ASSERT_TRUE(rec.boundsValid);
  // The bad vertex is dropped whole. Were just its 1e8 coordinate skipped, its x of -4 would be
  // the minimum here.
  EXPECT_EQ(rec.mn[0], 1);
  EXPECT_EQ(rec.mx[0], 2) << "the vertex with a 1e8 coordinate does not count";
  EXPECT_EQ(rec.mn[2], -6);
  struct Case {
    const char* what;
    // In the first row the single vertex fills 12 bytes. Starting 2 dwords in, it would need bytes
    // 8 to 20, so there is nothing complete to read.
    uint32_t offsetDw, stride;
    std::vector<std::array<float, 3>> verts;
  } none[] = {
      {"first vertex past the bytes", 2, 4, {{1, 1, 1}}},
      {"all coordinates 1e8", 0, 3, {{1e8f, 1e8f, 1e8f}, {-1e8f, 1e8f, 1e8f}}},
      {"a NaN and an infinity", 0, 3, {{NAN, 0, 0}, {0, INFINITY, 0}}},
      {"zero stride", 0, 0, {{1, 1, 1}}},
  };
  for (const Case& c : none) {
    // The bytes are packed at 3 dwords whatever the case says; the offset and stride under test go
    // into the record alone.
    const auto b = Stream(c.verts, 3);
    rtcensus::StreamRec r;
    r.strideDw = c.stride;
    r.offsetDw = c.offsetDw;
    rtcensus::ScanBounds(r, b.data(), b.size());
    EXPECT_FALSE(r.boundsValid) << c.what;
  }
}

// A list of 7 drops the odd vertex: 7 / 3 = 2. A fan of 5 gives 5 - 2 = 3. Counts of 0, 1 and 2
// must give 0, because an unsigned count - 2 would wrap for the first two. Types that make no
// triangles, such as 1 and 2, give 0 at any count.
TEST(RtCensus, TrianglesByPrimitiveType) {
  struct Case {
    uint32_t prim, count;
    uint64_t tris;
  } cases[] = {{4, 7, 2}, {5, 1, 0},  {5, 0, 0},  {5, 5, 3}, {6, 2, 0},
               {8, 6, 4}, {13, 9, 4}, {1, 50, 0}, {2, 50, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(rtcensus::Triangles(c.prim, c.count), c.tris) << c.prim << " x " << c.count;
}

// The address is word0 without its low two bits, plus 0xA0000000, and the size is word1 without
// its low two bits. 0x1FFEFFF3 thus becomes 0xBFFEFFF0, and 0x10 bytes more end at 0xBFFF0000, the
// limit. The next row starts on that limit and is refused.
TEST(RtCensus, AStreamMustEndInsideGuestMemory) {
  struct Case {
    uint32_t word0, word1;
    bool ok;
    uint32_t address, size;
  } cases[] = {
      {0x00010003, 0x100, true, 0xA0010000, 0x100},
      {3, 0x100, false, 0, 0},                     // the first word must exceed 3
      {0x00010003, 0x3, false, 0, 0},              // no size
      {0x1FFEFFF3, 0x10, true, 0xBFFEFFF0, 0x10},  // ends exactly at the last byte
      {0x1FFF0003, 0x10, false, 0, 0},             // ends past guest memory
      {0x1FFFFFFF, 0x3FFFFFC, false, 0, 0},        // the largest size at the top
  };
  for (const Case& c : cases) {
    uint32_t a = 0, s = 0;
    EXPECT_EQ(rtcensus::StreamRange(c.word0, c.word1, &a, &s), c.ok) << std::hex << c.word0;
    // The addresses and sizes of the refused rows are placeholders and are not compared.
    if (c.ok) {
      EXPECT_EQ(a, c.address);
      EXPECT_EQ(s, c.size);
    }
  }
}

// An unset variable gives scale 1 in silence. Zero and negative values also give 1, but they still
// print a notice, so a mistyped setting does not pass unseen.
TEST(VerticalWaste, ClipScaleAndItsNotice) {
  struct Case {
    const char* text;
    float scale;
    const char* notice;
  } cases[] = {{nullptr, 1, nullptr},
               {"1.5", 1.5f, "TG_VK_VCULL_SCALE=1.5 — the clip bound is scaled"},
               {"-2", 1, "TG_VK_VCULL_SCALE=-2 —"},
               {"0", 1, "TG_VK_VCULL_SCALE=0 —"}};
  for (const Case& c : cases) {
    Capture out;
    // The text is null in the unset case, and streaming a null character pointer is undefined,
    // hence the substitute.
    EXPECT_EQ(vcull::ClipScaleFrom(c.text, out.f), c.scale) << (c.text ? c.text : "(unset)");
    if (c.notice)
      EXPECT_TRUE(Has(out.Text(), c.notice)) << out.Text();
    else
      EXPECT_EQ(out.Text(), "");
  }
}

// Dump reports the difference between two totals and then moves the base up to the newer one. At
// scale 1 it withholds the headline when under half of the classified draws are on screen; at
// another scale it prints the headline but marks it as a control.
TEST(VerticalWaste, TheHeadlineIsWithheldBelowHalfOnScreenAtScaleOne) {
  vcull::Totals now;
  now.frames = 10;
  now.scene = 1000;
  now.classified = 800;
  now.on = 300;  // 37.5 % on screen
  now.vert = 100;
  now.horz = 400;
  {
    Capture out;
    vcull::Totals prev;
    vcull::Dump(now, prev, 0, 1.0f, out.f);
    const std::string text = out.Text();
    // 300 of 800 classified draws is 37.5 %, and over 10 frames that is 30 of 80 a frame. The
    // share is taken from the classified draws, not from the 1000 scene draws.
    EXPECT_TRUE(Has(text,
                    "** REFUSING TO REPORT: only 37.5% of tested draws are ON SCREEN (30 "
                    "of 80 a frame)"))
        << text;
    EXPECT_FALSE(Has(text, "ENTIRELY OFF-SCREEN VERTICALLY")) << text;
    EXPECT_EQ(prev.frames, 10u) << "the totals became the base";
  }
  {
    Capture out;
    vcull::Totals prev;
    // The same totals with a fresh base: 100 vertical draws over 10 frames is 10.0 a frame, and
    // 100 of 800 is 12.50 %. The low on-screen share no longer holds the line back.
    vcull::Dump(now, prev, 0, 1.5f, out.f);
    EXPECT_TRUE(Has(out.Text(),
                    "ENTIRELY OFF-SCREEN VERTICALLY: 10.0 draws/frame (12.50% of "
                    "tested) — THE CEILING on a horizontal-only culling fix  [CONTROL "
                    "ARM — not a measurement]\n"))
        << out.Text();
  }
  {
    // A second dump with no new frame: every rate is 0.
    Capture out;
    // The base already equals the totals, so the frame difference that serves as divisor is 0.
    // Raising one figure afterwards checks that the rates still print as 0.
    vcull::Totals prev = now;
    now.on = 700;
    vcull::Dump(now, prev, 2, 1.0f, out.f);
    EXPECT_TRUE(Has(out.Text(), "(+0 since the last line)")) << out.Text();
    EXPECT_TRUE(Has(out.Text(), "scene draws 0  CLASSIFIED 0 (0.0%")) << out.Text();
  }
  Capture out;
  vcull::Totals none, prev;
  // Zero frames in total is a case of its own, apart from zero new frames above: one line and no
  // rates.
  vcull::Dump(none, prev, 0, 1.0f, out.f);
  EXPECT_EQ(out.Text(), "[vcull] no world frames seen\n");
}

// A register file with one vertex fetch constant and a guest stream of float3 positions.
struct GeometryFixture {
  // Holds the fetch constants from 0x4800, two words to a slot, and the surface pitch at 0x2000.
  // Slot 3 is therefore words 0x4806 and 0x4807.
  std::vector<uint32_t> regs = std::vector<uint32_t>(0x8000, 0);
  std::vector<uint8_t> guest = std::vector<uint8_t>(4096, 0);
  static constexpr uint32_t kPhys = 0x10000;  // the stream's physical address
  ShaderMeta vs;
  GeometryFixture() {
    VertexAttr a;
    a.fetchSlot = 3;
    a.format = 57;  // float3
    a.strideDwords = 3;
    vs.attributes.push_back(a);
    // The low two bits of the first word are not part of the address. 36 bytes is three vertices
    // of three 4-byte floats.
    SetStream(kPhys | 3, 36);  // three vertices
    Write(0, {1, 2, 3});
    Write(1, {-5, 0, 4});
    Write(2, {2, 9, -1});
  }
  void SetStream(uint32_t word0, uint32_t bytes) {
    regs[0x4800 + 2 * 3] = word0;
    regs[0x4800 + 2 * 3 + 1] = bytes;
  }
  // The 12-byte step must match strideDwords = 3 above. The vertex has to stay below 341, the
  // number of whole vertices in the 4096-byte buffer.
  void Write(size_t vertex, std::array<float, 3> p) {
    for (int i = 0; i < 3; ++i) {
      const uint32_t w = Bits(p[i]);
      uint8_t* b = &guest[vertex * 12 + 4 * i];
      b[0] = uint8_t(w >> 24), b[1] = uint8_t(w >> 16), b[2] = uint8_t(w >> 8), b[3] = uint8_t(w);
    }
  }
  // Guest address 0xA0000000 + kPhys lands on the buffer.
  const uint8_t* Base() const {
    // The subtraction is done on integers because forming a pointer outside the buffer by pointer
    // arithmetic is undefined. The result may be read just from guest address 0xA0010000 up to
    // 4096 bytes further, and it goes stale if the vector reallocates.
    return reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(guest.data()) -
                                            (0xA0000000u + kPhys));
  }
};

// A frame is closed by the first draw that carries a later frame number, so the totals of frame 30
// appear when a draw of frame 31 arrives.
TEST(RtCensus, WorldDrawsStreamsAndTheThirtiethFrameBlock) {
  GeometryFixture g;
  Capture out;
  rtcensus::Census c;
  const auto m = Matrix(1, 1, 1, 1);
  // A draw is a primitive type and a vertex count; 5 is the fan and 4 the triangle list.
  rtcensus::Draw fan{5, 1};
  c.Add(m.data(), 6, 2, &g.vs, fan, g.regs.data(), g.Base(), 1, false, out.f);
  EXPECT_EQ(c.FrameTris(), 0u) << "a fan of one vertex adds no triangle";
  ASSERT_EQ(c.Streams().size(), 1u);
  const rtcensus::StreamRec& rec = c.Streams().begin()->second;
  ASSERT_TRUE(rec.boundsValid);
  EXPECT_EQ(rec.mn[0], -5);
  EXPECT_EQ(rec.mx[1], 9);
  rtcensus::Draw list{4, 7};
  for (uint64_t frame = 2; frame <= 30; ++frame) {
    // Changing the bytes before the draw of frame 10 gives that frame other contents than frame 9.
    // Later frames match the new bytes, so exactly one rewrite is counted.
    if (frame == 10) g.Write(0, {7, 7, 7});  // the guest rewrites the stream once
    c.Add(m.data(), 6, 2, &g.vs, list, g.regs.data(), g.Base(), frame, false, out.f);
  }
  // 7 / 3 = 2 triangles for the current frame alone; the count starts again with each frame.
  EXPECT_EQ(c.FrameTris(), 2u);
  // Frame 30 has been drawn but is still open, so 29 are complete.
  EXPECT_EQ(c.WorldFrames(), 29u);
  EXPECT_EQ(out.Text(), "") << "no block before the 30th world frame";
  // A raw draw is enough to close frame 30. The block prints before this draw is counted, which is
  // why it shows total=30 and raw(UI)=0.
  c.Add(m.data(), 6, 1, &g.vs, list, g.regs.data(), g.Base(), 31, false, out.f);
  const std::string text = out.Text();
  EXPECT_TRUE(Has(text,
                  "[rt-census] draws: total=30 composite(world)=30 raw(UI)=0 "
                  "other(shadow/affine/cube)=0; world zwrite=30\n"))
      << text;
  EXPECT_TRUE(Has(text, "[rt-census] world prims: trilist=29 trifan=1\n")) << text;
  EXPECT_TRUE(Has(text, " fmt57(float3)=30 noPos=0 unreadable=0\n")) << text;
  EXPECT_TRUE(Has(text, "REWRITTEN=1")) << text;
  EXPECT_TRUE(Has(text,
                  "[rt-census]   rewritten: va=A0010000 bytes=36 strideDw=3 fmt=57(float3) "
                  "rewrites=1/30 frames draws=30\n"))
      << text;
  // 58 / 30 is cut to 1 by the integer division.
  EXPECT_TRUE(Has(text, "tris avg=1 max=2")) << text;  // (0 + 29 x 2) / 30
}

TEST(RtCensus, UnreadableStreamsAndTheFormZeroSplit) {
  GeometryFixture g;
  Capture out;
  rtcensus::Census c;
  // The stream would end past guest memory: counted unreadable, nothing read.
  g.SetStream(0x1FFF0003, 0x100);
  const auto m = Matrix(1, 1, 1, 1);
  c.Add(m.data(), 6, 2, &g.vs, {4, 3}, g.regs.data(), g.Base(), 1, false, out.f);
  EXPECT_EQ(c.Unreadable(), 1u);
  EXPECT_TRUE(c.Streams().empty());
  // Form 0: no translation row is a shadow draw at pitch 1040, else an affine one.
  auto affine = Matrix(1, 1, 1, 0);
  // Depth state 4 writes depth without testing it. The expected zwrite=1 belongs to the affine
  // count; the shadow draw below has the same state and does not add to it.
  c.Add(affine.data(), 4, 0, &g.vs, {4, 3}, g.regs.data(), g.Base(), 1, false, out.f);
  // Register 0x2000 carries the pitch. It is the one thing that differs between the two form 0
  // draws.
  g.regs[0x2000] = 1040;
  c.Add(affine.data(), 4, 0, &g.vs, {4, 3}, g.regs.data(), g.Base(), 1, false, out.f);
  // Asks for the block directly, without waiting for thirty frames.
  c.PrintBlock(out.f);
  EXPECT_TRUE(Has(out.Text(),
                  "form0 split: shadow(pitch1040)=1 affine(skinned)=1 (zwrite=1) "
                  "cubeface=0 other=0"))
      << out.Text();
}
// Placing an object by its shader's world transforms, over a fake constant file.
TEST(VerticalWaste, PlaceBoxReadsAndComposesTheWorldTransforms) {
  static float c[vcull::kFloatRegs][4];
  // The array is static, so a repeated run in the same process would otherwise begin with the
  // registers of the last one.
  std::memset(c, 0, sizeof c);
  // A transform takes three consecutive registers, one row each with the translation in w. reg + 2
  // must stay inside the file, which makes 253 the last valid start.
  const auto set = [](uint32_t reg, const float m[3][4]) {
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 4; ++k) c[reg + r][k] = m[r][k];
  };
  const float move[3][4] = {{1, 0, 0, 1}, {0, 1, 0, 2}, {0, 0, 1, 3}};
  const float twice[3][4] = {{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}};
  set(10, move);
  set(20, twice);
  set(253, move);  // its rows run to 255: inside the file
  // Register 30 is the middle row of a transform starting at 29, the second one in the last case.
  c[30][1] = NAN;
  const float id[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  // x goes to 2 * (x + 1) = 2x + 2. In the other order it would be 2x + 1, so the translation
  // column shows which transform ran first.
  const float moveThenTwice[3][4] = {{2, 0, 0, 2}, {0, 2, 0, 4}, {0, 0, 2, 6}};
  struct Case {
    const char* name;
    bool described;
    uint8_t count, first, second, paletteMask;
    bool placed;
    // A null `want` means the output is not compared. The first and third cases are refused and
    // must still leave the identity in it.
    const float (*want)[4];
  } const cases[] = {
      {"no description", false, 1, 10, 0, 0, false, id},
      {"no transform listed", true, 0, 10, 0, 0, true, id},
      {"palette transform", true, 1, 10, 0, 1, false, id},
      {"one transform", true, 1, 10, 0, 0, true, move},
      {"the later one after the first", true, 2, 10, 20, 0, true, moveThenTwice},
      {"the last register in the file", true, 1, 253, 0, 0, true, move},
      {"rows past the file", true, 1, 254, 0, 0, false, nullptr},
      {"a value that is not a number", true, 2, 10, 29, 0, false, nullptr},
  };
  for (const Case& k : cases) {
    ShaderMeta vs;
    vs.hasWorldXform = k.described;
    vs.xformStageCount = k.count;
    vs.xformStages[0] = k.first;
    vs.xformStages[1] = k.second;
    vs.xformPaletteMask = k.paletteMask;
    // Left uninitialised, so the comparisons below hold because PlaceBox wrote the matrix, even
    // where it returned false.
    float out[3][4];
    EXPECT_EQ(vcull::PlaceBox(&vs, c, out), k.placed) << k.name;
    if (k.want)
      for (int r = 0; r < 3; ++r)
        for (int j = 0; j < 4; ++j) EXPECT_EQ(out[r][j], k.want[r][j]) << k.name << r << j;
  }
  float out[3][4];
  EXPECT_FALSE(vcull::PlaceBox(nullptr, c, out));
  EXPECT_EQ(out[1][1], 1.0f) << "starts as the identity";
}
}  // namespace

namespace {
// c0..c3 of a projection that scales x and y by `s` and moves them by (tx, ty); w is `w`.
std::vector<uint32_t> Projection(float s, float tx, float ty, float w = 1) {
  std::vector<uint32_t> m(16, 0);
  // Each register is a row multiplied with (x, y, z, 1), so the shift sits in its w. With s = 0.1
  // and tx = 20, the box's x of -5..2 becomes 19.5..20.2, far right of the limit w = 1.
  m[0] = Bits(s), m[3] = Bits(tx);
  m[5] = Bits(s), m[7] = Bits(ty);
  m[10] = Bits(1);
  m[15] = Bits(w);
  return m;
}

// One world draw of the fixture's stream (box -5..2, 0..9, -1..4) placed by the identity.
struct VcullCase {
  const char* name;
  std::vector<uint32_t> c;
  int form;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*shader)(ShaderMeta& vs);
  // The braces fill, in order: frames, scene, classified, vert, horz, on, nearPlane, dep,
  // noBounds, unplaceable, palette.
  vcull::Totals want;  // frames 1 unless nothing was a scene draw
};

TEST(VerticalWaste, EachDrawIsClassifiedByItsPlacedCorners) {
  // A described shader with no transform listed places the box by the identity.
  const auto identity = [](ShaderMeta& vs) { vs.hasWorldXform = true; };
  const std::vector<VcullCase> cases = {
      {"on screen", Projection(0.1f, 0, 0), 2, identity, {1, 1, 1, 0, 0, 1}},
      {"entirely above", Projection(0.1f, 0, 20), 2, identity, {1, 1, 1, 1, 0, 0}},
      {"entirely below and left: both wastes",
       Projection(0.1f, -20, -20),
       2,
       identity,
       {1, 1, 1, 1, 1, 0}},
      {"entirely right", Projection(0.1f, 20, 0), 2, identity, {1, 1, 1, 0, 1, 0}},
      {"behind the eye", Projection(0.1f, 0, 0, -1), 2, identity, {1, 1, 0, 0, 0, 0, 1}},
      {"palette transform",
       Projection(0.1f, 0, 0),
       2,
       [](ShaderMeta& vs) {
         vs.hasWorldXform = true;
         vs.xformStageCount = 1;
         vs.xformPaletteMask = 1;
       },
       {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"no world transform",
       Projection(0.1f, 0, 0),
       2,
       [](ShaderMeta&) {},
       {1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
      {"a dependent fetch",
       Projection(0.1f, 0, 0),
       2,
       [](ShaderMeta& vs) {
         vs.hasWorldXform = true;
         VertexAttr dep;
         dep.indirect = 1;
         vs.attributes.push_back(dep);
       },
       {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
      {"positions not float3 or float4",
       Projection(0.1f, 0, 0),
       2,
       [](ShaderMeta& vs) {
         vs.hasWorldXform = true;
         vs.attributes[0].format = 26;
       },
       {1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0}},
      {"not a world draw", Projection(0.1f, 0, 0), 1, identity, {}},
  };
  // Each case gets its own fixture and census, so neither shader edits nor counts carry over.
  for (const VcullCase& k : cases) {
    GeometryFixture g;
    k.shader(g.vs);
    Capture out;
    vcull::Census c;
    c.Add(k.c.data(), k.form, &g.vs, g.regs.data(), g.Base(), 1, {}, 1.0f, out.f);
    c.Add(k.c.data(), 1, &g.vs, g.regs.data(), g.Base(), 2, {}, 1.0f, out.f);  // closes frame 1
    const vcull::Totals t = c.Now();
    const uint64_t got[] = {t.frames,    t.scene, t.classified, t.vert,        t.horz,   t.on,
                            t.nearPlane, t.dep,   t.noBounds,   t.unplaceable, t.palette};
    const uint64_t want[] = {k.want.frames,   k.want.scene,       k.want.classified, k.want.vert,
                             k.want.horz,     k.want.on,          k.want.nearPlane,  k.want.dep,
                             k.want.noBounds, k.want.unplaceable, k.want.palette};
    for (size_t i = 0; i < 11; ++i) EXPECT_EQ(got[i], want[i]) << k.name << ", figure " << i;
    // The offender line goes with horizontal waste; a draw lost just vertically prints none.
    EXPECT_EQ(Has(out.Text(), "[vcull]   offender 1:"), k.want.horz != 0) << k.name << out.Text();
  }
}

// The draw path's hooks: the fetch slot it maps to, and the projection patches a draw gets.
TEST(VerticalWaste, TheDrawPathsSlotAndProjectionPatchesApply) {
  GeometryFixture g;
  g.vs.hasWorldXform = true;
  // The stream sits in slot 5; the shader's fetch names slot 3.
  g.regs[0x4800 + 2 * 5] = g.regs[0x4800 + 2 * 3];
  g.regs[0x4800 + 2 * 5 + 1] = g.regs[0x4800 + 2 * 3 + 1];
  // Clearing slot 3 makes the unmapped draw find no stream, so a bound in the second draw can come
  // from slot 5 alone.
  g.regs[0x4800 + 2 * 3] = g.regs[0x4800 + 2 * 3 + 1] = 0;
  vcull::DrawHooks hooks;
  hooks.fetchSlot = [](uint32_t slot) { return slot + 2; };
  // Word 7 is the y shift. The box's y of 0..9 becomes 50..50.9 against w = 1, which is above the
  // screen.
  hooks.patchProjection = [](float c[16], const uint32_t*) { c[7] = 50; };  // lifts y
  const auto m = Projection(0.1f, 0, 0);
  Capture out;
  vcull::Census c;
  c.Add(m.data(), 2, &g.vs, g.regs.data(), g.Base(), 1, {}, 1.0f, out.f);
  c.Add(m.data(), 2, &g.vs, g.regs.data(), g.Base(), 2, hooks, 1.0f, out.f);
  c.Add(m.data(), 1, &g.vs, g.regs.data(), g.Base(), 3, {}, 1.0f, out.f);
  const vcull::Totals t = c.Now();
  EXPECT_EQ(t.noBounds, 1u) << "without the mapping the slot holds no stream";
  EXPECT_EQ(t.vert, 1u) << "the patched projection moved the box above the screen";
  EXPECT_EQ(t.classified, 1u);
}

TEST(VerticalWaste, RewrittenStreamsRescanOffendersStopAtTwelveAndFrameThirtyDumps) {
  GeometryFixture g;
  g.vs.hasWorldXform = true;
  // x becomes -20.5..-19.8, left of the screen in each of the 31 frames. The rewrite in frame 5
  // moves the box further left, so the verdict stays the same.
  const auto left = Projection(0.1f, -20, 0);
  Capture out;
  vcull::Census c;
  for (uint64_t frame = 1; frame <= 31; ++frame) {
    if (frame == 5) g.Write(1, {-50, 0, 4});  // the guest rewrites the stream once
    c.Add(left.data(), 2, &g.vs, g.regs.data(), g.Base(), frame, {}, 1.0f, out.f);
  }
  EXPECT_EQ(c.Rescans(), 1u);
  // All 31 draws qualify, but the list stops after twelve.
  EXPECT_EQ(c.Offenders(), 12u);
  const std::string text = out.Text();
  EXPECT_EQ(Count(text, "[vcull]   offender "), 12u) << text;
  // The centre is (-1.5, 4.5, 1.5), printed without decimals and with halves going to the even
  // number: -2 4 2. The extent is 2 + 5, 9 - 0 and 4 + 1.
  EXPECT_TRUE(Has(text,
                  "[vcull]   offender 1: object box centre (-2 4 2) extent (7 9 5) -> placed at "
                  "(-2 4 2)  va=A0010000 stride=3 xfCount=0 rescans=0\n"))
      << text;
  // The draw of frame 31 closes frame 30, and that prints the summary.
  EXPECT_TRUE(Has(text, "[vcull] 30 world frames (+30 since the last line)")) << text;
}
}  // namespace
