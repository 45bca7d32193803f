// The projection patches over random perspective and view-projection matrices: what the
// patched rows say about the field of view and the aspect, what they leave alone, and the memo.
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gpu/cache/shader_meta.h"
#include "runtime/gpu/draw/draw_consts.h"
#include "runtime/gpu/vulkan/resolution_internal.h"
#include "runtime/host/host.h"
#include "tests/support/text.h"

namespace {
uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
float Fl(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// A 16:9 perspective, optionally after a rigid view, as the title's c0..c3 rows.
struct Camera {
  // fovy is the full vertical angle in radians; rot holds the view's axes as rows and t its
  // translation, both applied before the projection.
  double fovy, zn, zf;
  double rot[3][3];
  double t[3];
};

Camera RandomCamera(std::mt19937& rng, bool view) {
  std::uniform_real_distribution<double> fov(40, 100), zn(0.1, 1), zf(100, 10000), ang(-3.1, 3.1),
      tr(-500, 500);
  // The braces evaluate left to right, so the order of draws from rng is fixed; a view takes six
  // more, which shifts each later camera.
  Camera c{fov(rng) * M_PI / 180, zn(rng), zf(rng), {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, 0}};
  if (view) {
    const double y = ang(rng), p = ang(rng) / 2, r = ang(rng);
    const double cy = std::cos(y), sy = std::sin(y), cp = std::cos(p), sp = std::sin(p),
                 cr = std::cos(r), sr = std::sin(r);
    // Yaw, pitch and roll multiplied out. Its rows have unit length, which Len3 depends on to
    // recover the projection's scales.
    const double m[3][3] = {{cy * cr + sy * sp * sr, -cy * sr + sy * sp * cr, sy * cp},
                            {cp * sr, cp * cr, -sp},
                            {-sy * cr + cy * sp * sr, sy * sr + cy * sp * cr, cy * cp}};
    std::memcpy(c.rot, m, sizeof m);
    for (double& v : c.t) v = tr(rng);
  }
  return c;
}

// Multiplies the projection into the view row by row. Without a view this gives c0 = (a, 0, 0, 0),
// c1 = (0, b, 0, 0), c2 = (0, 0, q, -q*zn) and c3 = (0, 0, 1, 0), the raw form; with one, the
// scales are spread over whole rows.
std::vector<uint32_t> Rows(const Camera& c) {
  const double b = 1 / std::tan(c.fovy / 2), a = b * 9 / 16, q = c.zf / (c.zf - c.zn);
  const double scale[3] = {a, b, q};
  std::vector<uint32_t> m(16, 0);
  for (int row = 0; row < 3; ++row) {
    for (int k = 0; k < 3; ++k) m[4 * row + k] = Bits(float(scale[row] * c.rot[row][k]));
    m[4 * row + 3] = Bits(float(scale[row] * c.t[row] - (row == 2 ? q * c.zn : 0)));
  }
  for (int k = 0; k < 3; ++k) m[12 + k] = Bits(float(c.rot[2][k]));
  m[15] = Bits(float(c.t[2]));
  return m;
}

// A rotated row is its scale times a unit vector, so its length gives back a for c0 and b for c1
// whatever the view.
double Len3(const std::vector<uint32_t>& m, int row) {
  const double x = Fl(m[4 * row]), y = Fl(m[4 * row + 1]), z = Fl(m[4 * row + 2]);
  return std::sqrt(x * x + y * y + z * z);
}

// The vertex window the fill-quad test reads: nothing in c8/c9.
std::vector<uint32_t> Window(const std::vector<uint32_t>& rows) {
  std::vector<uint32_t> w(1024, 0);
  std::memcpy(w.data(), rows.data(), 64);
  return w;
}

struct Mode {
  uint32_t w, h;
  long fov;
  bool fovRaw;
};

class ProjPatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = ProjArms_Get();
    PatchMemo_Clear();
  }
  void TearDown() override {
    ProjArms_Set(saved_);
    // SetUp does not save the resolution; it goes to a fixed 1920x1080, and the memo is emptied so
    // that no later test is served a block from this one.
    SetInternalRes(1920, 1080);
    PatchMemo_Clear();
  }
  void Use(const Mode& m) {
    ProjArms a;
    a.fovDegrees = m.fov;
    a.fovRaw = m.fovRaw;
    ProjArms_Set(a);
    SetInternalRes(m.w, m.h);
  }
  ProjArms saved_;
};

TEST_F(ProjPatchTest, PatchedRowsCarryTheIntendedFieldOfViewAndAspect) {
  const Mode modes[] = {{2560, 1080, 0, false},  {1920, 1200, 0, false}, {1920, 1080, 0, false},
                        {1920, 1080, 10, false}, {2560, 1080, 10, true}, {1920, 1200, 10, true}};
  std::mt19937 rng(35);
  for (const Mode& m : modes) {
    Use(m);
    // Target aspect over 16:9: 1.333 for 2560x1080, 0.9 for 1920x1200, 1 for 1920x1080.
    const double r = (double(m.w) * 9) / (double(m.h) * 16);
    for (int i = 0; i < 200; ++i) {
      const bool composite = i % 2 == 1;
      const Camera cam = RandomCamera(rng, composite);
      const std::vector<uint32_t> guest = Rows(cam);
      std::vector<uint32_t> rows = guest;
      const ProjPatchOutcome o = PatchVertexProjection(rows.data(), Window(guest).data(), true);
      // What the design asks for: the slider widens the half-angle (raw only with the raw
      // switch), then the aspect adapts to the internal resolution.
      double half = cam.fovy / 2;
      // Ten degrees on the slider widen the whole angle, so the half-angle gains 10 * pi / 360,
      // five degrees; the clamp keeps it between 0.5 and 89 degrees.
      if (m.fov != 0 && (composite || m.fovRaw))
        half = std::clamp(half + m.fov * M_PI / 360, 0.0087266, 1.553343);
      double b = 1 / std::tan(half), a = b * 9 / 16;
      // Both kinds end with b / a equal to width over height, by different routes. At r = 1.333 a
      // raw projection shrinks a and sees more at the sides, while a composite raises b and sees
      // less in height; at r = 0.9 the raw one lowers b and the composite raises a.
      if (r > 1) {
        if (composite)
          b *= r;
        else
          a /= r;
      } else if (r < 1) {
        if (composite)
          a /= r;
        else
          b *= r;
      }
      const double gotA = composite ? Len3(rows, 0) : Fl(rows[0]);
      const double gotB = composite ? Len3(rows, 1) : Fl(rows[5]);
      SCOPED_TRACE(::testing::Message() << m.w << "x" << m.h << " fov " << m.fov << " case " << i
                                        << (composite ? " composite" : " raw"));
      EXPECT_NEAR(2 * std::atan(1 / gotB), 2 * std::atan(1 / b), 1e-5);
      EXPECT_NEAR(gotB / gotA, b / a, 1e-5);
      EXPECT_EQ(o.aspectResult, r == 1 ? 0 : composite ? 2 : 1);
      // Rows 2 and 3 (depth and w) are never touched.
      EXPECT_EQ(0, std::memcmp(rows.data() + 8, guest.data() + 8, 32));
    }
  }
}

TEST_F(ProjPatchTest, NonProjectionsStayByteIdentical) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> any(-2, 2);
  for (const Mode& m : {Mode{2560, 1080, 10, true}, Mode{1920, 1200, 10, true}}) {
    Use(m);
    // Three kinds in turn: a near-projection, random rows with a NaN in c3.x, and plain random
    // rows.
    for (int i = 0; i < 500; ++i) {
      std::vector<uint32_t> guest(16);
      for (uint32_t& v : guest) v = Bits(any(rng));
      if (i % 3 == 0) {
        // Almost a raw projection: c3 right, but c0.y set (the composite test then decides).
        guest = Rows(RandomCamera(rng, false));
        guest[1] = Bits(0.3f);
      }
      if (i % 3 == 1) guest[12] = Bits(std::nanf(""));
      std::vector<uint32_t> rows = guest;
      const ProjPatchOutcome o = PatchVertexProjection(rows.data(), Window(guest).data(), true);
      // The vectors hold raw words, so a NaN compares equal to itself and a single changed bit is
      // seen.
      EXPECT_EQ(rows, guest) << "case " << i;
      EXPECT_EQ(o.fovResult, 0);
      EXPECT_EQ(o.aspectResult, 0);
    }
  }
}

TEST_F(ProjPatchTest, EdgeCases) {
  // The slider at 10 degrees: half-angle 45 becomes 50 in all of c0 and c1.
  Use({1920, 1080, 10, false});
  EXPECT_NEAR(FovHalfRadThisFrame(), 10 * M_PI / 360, 1e-7);
  // A quarter turn leaves c0.x at 0 and puts the whole scale in c0.z, so a patch that scaled only
  // the diagonal would miss it.
  Camera cam{M_PI / 2, 0.5, 1000, {{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}}, {3, 4, 5}};
  std::vector<uint32_t> rows = Rows(cam);
  EXPECT_EQ(PatchFovProjection(rows.data(), FovHalfRadThisFrame()), 2);
  EXPECT_NEAR(Len3(rows, 1), 1 / std::tan(50 * M_PI / 180), 1e-6);
  EXPECT_NEAR(Len3(rows, 1), 0.8391, 1e-4);
  // Past 89 degrees the limit holds.
  rows = Rows(Camera{170 * M_PI / 180, 0.5, 1000, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, 1}});
  // A half-angle of 85 degrees plus 15 would be 100; the limit of 89 gives the full angle of 178
  // checked next.
  EXPECT_EQ(PatchFovProjection(rows.data(), 30 * 0.008726646f), 2);
  EXPECT_NEAR(2 * std::atan(1 / Len3(rows, 1)) * 180 / M_PI, 178, 1e-3);
  // A fill quad's raw projection is left at its own scale unless the switch says otherwise.
  Use({2560, 1080, 0, false});
  const std::vector<uint32_t> raw =
      Rows(Camera{M_PI / 3, 0.5, 1000, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, 0}});
  std::vector<uint32_t> window = Window(raw);
  // c8 starts at word 32 and c9 at 36, four words to a register.
  window[32] = Bits(640), window[35] = Bits(-640 * 0.8888889f);  // c8: x, w
  window[37] = Bits(360), window[39] = Bits(-180);               // c9: y, w
  EXPECT_EQ(CoverQuadWindow(window.data()), 1);
  rows = raw;
  EXPECT_EQ(PatchVertexProjection(rows.data(), window.data(), true).aspectResult, 3);
  EXPECT_EQ(rows, raw);
  ProjArms a = ProjArms_Get();
  a.noWideFill = true;
  ProjArms_Set(a);
  rows = raw;
  EXPECT_EQ(PatchVertexProjection(rows.data(), window.data(), true).aspectResult, 1);
  EXPECT_FLOAT_EQ(Fl(rows[0]), Fl(raw[0]) * 0.75f);
}

TEST_F(ProjPatchTest, MemoVerifiesCleanAndItsPoisonReports) {
  Use({2560, 1080, 10, false});
  ProjArms a = ProjArms_Get();
  a.verifyPatchMemo = true;
  ProjArms_Set(a);
  std::mt19937 rng(3);
  const std::vector<uint32_t> guest = Rows(RandomCamera(rng, true));
  std::vector<uint32_t> first = guest, second = guest;
  // A miss, which fills the memo; the second call with the same rows and window hits, and with
  // verification on is also checked against what the patches produce.
  PatchVertexProjection(first.data(), Window(guest).data(), true);
  testing::internal::CaptureStderr();
  const ProjPatchOutcome hit = PatchVertexProjection(second.data(), Window(guest).data(), true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(hit.memoHit);
  EXPECT_EQ(first, second);
  PatchMemoFigures f = PatchMemo_Figures();
  EXPECT_EQ(f.hits, 1u);
  EXPECT_EQ(f.misses, 1u);
  EXPECT_EQ(f.verified, 1u);
  EXPECT_EQ(f.mismatches, 0u);

  // The poison perturbs the served block so that the check has something to find, which proves
  // that the silence above was not a check that cannot fail.
  a.verifyPatchMemoPoison = true;
  ProjArms_Set(a);
  std::vector<uint32_t> third = guest;
  testing::internal::CaptureStderr();
  PatchVertexProjection(third.data(), Window(guest).data(), true);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Has(err,
                  "[vk] ** PATCH MEMO MISMATCH #1 — the served block is not what the "
                  "patches produce for this key; this draw's projection is WRONG"))
      << err;
  f = PatchMemo_Figures();
  EXPECT_EQ(f.mismatches, 1u);
  EXPECT_NE(third, first);  // the perturbed block is the one served
}

TEST_F(ProjPatchTest, MemoMissesWhenTheResolutionChangesWithinOneAspectMode) {
  Use({2560, 1080, 0, false});
  std::mt19937 rng(11);
  const std::vector<uint32_t> guest = Rows(RandomCamera(rng, false));
  std::vector<uint32_t> rows = guest;
  PatchVertexProjection(rows.data(), Window(guest).data(), true);
  rows = guest;
  EXPECT_TRUE(PatchVertexProjection(rows.data(), Window(guest).data(), true).memoHit);
  SetInternalRes(3840, 1080);  // 32:9, still wider than 16:9
  rows = guest;
  EXPECT_FALSE(PatchVertexProjection(rows.data(), Window(guest).data(), true).memoHit);
  // At 3840x1080 r is 2. A block kept from 2560x1080 would carry a factor of 1/1.333, so the key
  // has to tell apart resolutions in the same wide mode.
  EXPECT_FLOAT_EQ(Fl(rows[0]), Fl(guest[0]) / 2.0f);
  EXPECT_EQ(PatchMemo_Figures().misses, 2u);
}

TEST_F(ProjPatchTest, FourWaysMostRecentFirst) {
  Use({2560, 1080, 0, false});
  std::mt19937 rng(5);
  std::vector<std::vector<uint32_t>> cams;
  for (int i = 0; i < 5; ++i) cams.push_back(Rows(RandomCamera(rng, i % 2 == 1)));
  // Works on a copy, because the patch is made in place and a changed guest block would be a new
  // key.
  auto run = [&](int i) {
    std::vector<uint32_t> rows = cams[i];
    return PatchVertexProjection(rows.data(), Window(cams[i]).data(), true).memoHit;
  };
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(run(i));
  EXPECT_TRUE(run(0));   // 0 moves to the front: 0 3 2 1
  EXPECT_FALSE(run(4));  // drops 1: 4 0 3 2
  EXPECT_TRUE(run(2));
  // Misses because the hit on 0 moved it ahead of 1. Replacement by age alone would have dropped 0
  // for 4 and kept 1.
  EXPECT_FALSE(run(1));
}

TEST_F(ProjPatchTest, ShadowBiasScalesTheCascadeBiasOfShadowShaders) {
  ShaderMeta shadow;
  shadow.shadowSampling = true;
  ShaderMeta plain;
  std::vector<uint32_t> src(1024), dst(1024, 0);
  // Words 192 to 195 are c48, holding 2, 3, 4 and 5.
  for (int i = 0; i < 4; ++i) src[192 + i] = Bits(2.0f + i);
  const int was = Settings_ShadowBiasX100();
  // A positive env value wins over the setting: 1.5 turns 2, 3, 4 into 3, 4.5, 6. At 0 the setting
  // applies, in hundredths, and a negative value turns the scaling off.
  const struct {
    int setting;
    float env;
    const ShaderMeta* meta;
    float expect[4];
  } cases[] = {
      {50, 0, &shadow, {1.0f, 1.5f, 2.0f, 0}},  // halved; w untouched
      {100, 0, &shadow, {0, 0, 0, 0}},          // factor 1: nothing written
      {50, 0, &plain, {0, 0, 0, 0}},            // not a shadow shader
      {50, 0.5f * 3, &shadow, {3.0f, 4.5f, 6.0f, 0}},
      {50, -1, &shadow, {0, 0, 0, 0}},  // TG_SHADOW_BIAS=0: the title's own bias
  };
  for (const auto& c : cases) {
    ProjArms a;
    a.shadowBias = c.env;
    ProjArms_Set(a);
    Settings_SetShadowBiasX100(c.setting);
    // Cleared for each case, so a register left unwritten reads as 0 and not as the previous
    // case's result.
    std::fill(dst.begin(), dst.end(), 0);
    ApplyShadowBias(dst.data(), src.data(), *c.meta);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Fl(dst[192 + i]), c.expect[i]) << c.setting;
  }
  // The setting is global and TearDown does not restore it.
  Settings_SetShadowBiasX100(was);
}
}  // namespace
