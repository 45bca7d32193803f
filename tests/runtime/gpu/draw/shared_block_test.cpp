// The shared constant block: user clip planes against the patched projections, the alpha and
// alpha-to-mask fields, the constants, the zeroing and the dependent-fetch table.
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gpu/cache/shader_meta.h"
#include "runtime/gpu/draw/draw_consts.h"
#include "runtime/gpu/draw/draw_internal.h"
#include "runtime/gpu/vulkan/resolution_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "tests/support/draw_host.h"
#include "tests/support/guest_memory.h"

namespace {
// Calls the functions that fill the 2192-byte shared constant block and reads the result back at
// fixed byte offsets. The fixture holds a zeroed register array and block and saves the
// process-wide arms; a test sets registers, may change an arm or the internal resolution, runs
// SharedBlock_DrawState, SharedBlock_Zero or SharedBlock_DependentFetches, and compares bytes. The
// clip plane test first runs PatchVertexProjection and passes its results along, because the
// published plane has to match the patched projection. Floats and their bit patterns are converted
// through memcpy.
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
// The offset is in bytes, not floats, and is not checked against the block's size.
float BlockF(const std::vector<uint8_t>& block, uint32_t offset) {
  float f;
  std::memcpy(&f, block.data() + offset, 4);
  return f;
}
uint32_t Block32(const std::vector<uint8_t>& block, uint32_t offset) {
  uint32_t v;
  std::memcpy(&v, block.data() + offset, 4);
  return v;
}
uint64_t Counter(const char* name) { return *CounterSlot(name); }

// c0..c3 of a 16:9 perspective with half-angle `half`, optionally after a rigid view.
std::vector<uint32_t> Projection(double half, bool composite, std::mt19937& rng) {
  double rot[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, t[3] = {0, 0, 0};
  if (composite) {
    std::uniform_real_distribution<double> ang(-3, 3), tr(-50, 50);
    // Yaw covers plus or minus 3 radians; pitch is halved to plus or minus 1.5, which stays just
    // short of a right angle.
    const double y = ang(rng), p = ang(rng) / 2;
    const double cy = std::cos(y), sy = std::sin(y), cp = std::cos(p), sp = std::sin(p);
    const double m[3][3] = {{cy, 0, -sy}, {sy * sp, cp, cy * sp}, {sy * cp, -sp, cy * cp}};
    std::memcpy(rot, m, sizeof m);
    for (double& v : t) v = tr(rng);
  }
  // q is far / (far - near) for a near plane of 0.5 and a far plane of 1000. Clip z is q * z - 0.5
  // * q, which is 0 at depth 0.5 and 1000, equal to w, at depth 1000.
  const double b = 1 / std::tan(half), a = b * 9 / 16, q = 1000.0 / 999.5;
  const double scale[3] = {a, b, q};
  std::vector<uint32_t> c(16);
  for (int row = 0; row < 3; ++row) {
    for (int k = 0; k < 3; ++k) c[4 * row + k] = Bits(float(scale[row] * rot[row][k]));
    // The view's translation is scaled like the rest of its row; only the depth row also subtracts
    // the near plane term.
    c[4 * row + 3] = Bits(float(scale[row] * t[row] - (row == 2 ? q * 0.5 : 0)));
  }
  // The last row repeats the view's depth row unscaled, so clip w is the view-space depth.
  for (int k = 0; k < 3; ++k) c[12 + k] = Bits(float(rot[2][k]));
  c[15] = Bits(float(t[2]));
  return c;
}

// Sums in double, so the only rounding left is that of the float constants themselves.
double Dot(const std::vector<uint32_t>& c, int row, const double v[4]) {
  double s = 0;
  for (int k = 0; k < 4; ++k) s += double(Fl(c[4 * row + k])) * v[k];
  return s;
}

class SharedBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedShared_ = SharedArms_Get();
    savedProj_ = ProjArms_Get();
    SharedArms_Set(SharedArms{});
    ProjArms_Set(ProjArms{});
    SetInternalRes(1920, 1080);
    // Indexed by register number, one dword each; 0x8000 entries cover the highest range the tests
    // write, the constants from 0x4000 and the fetch, boolean and loop registers above them.
    regs_.assign(0x8000, 0);
    block_.assign(2192, 0);
  }
  // The arms and the resolution are process-wide, so they are put back here; otherwise a test's
  // settings would carry over into the next one.
  void TearDown() override {
    SharedArms_Set(savedShared_);
    ProjArms_Set(savedProj_);
    SetInternalRes(1920, 1080);
    PatchMemo_Clear();
  }
  // Planes take four registers each, so plane 2 starts at 0x2390. This only stores the plane;
  // enabling it is a separate bit in register 0x2204.
  void SetPlane(uint32_t i, const float p[4]) {
    for (int k = 0; k < 4; ++k) regs_[0x2388 + 4 * i + k] = Bits(p[k]);
  }
  SharedArms savedShared_;
  ProjArms savedProj_;
  std::vector<uint32_t> regs_;
  std::vector<uint8_t> block_;
  ShaderMeta vs_;
};

// Checks signs, not values: a point's side of the guest plane under the guest projection must
// equal its side of the published plane under the patched projection. The modes mix wider, taller
// and 16:9 targets with field of view changes in both directions.
TEST_F(SharedBlockTest, CompensatedPlanesClipThePatchedProjectionAsTheGuestsDid) {
  const struct Mode {
    uint32_t w, h;
    long fov;
    bool fovRaw;
  } modes[] = {{1920, 1080, 0, false},  {1920, 1080, 10, true}, {2560, 1080, 0, false},
               {2560, 1080, 10, false}, {2560, 1080, 20, true}, {1920, 1200, 0, false},
               {1920, 1200, 10, true},  {1680, 1050, -10, true}};
  // The fixed seed gives the same sequence on every run, so a failing trial named by the trace can
  // be reproduced.
  std::mt19937 rng(112);
  std::uniform_real_distribution<double> unit(-1, 1), half(0.3, 0.9), depth(1, 400);
  for (const Mode& m : modes) {
    ProjArms a;
    a.fovDegrees = m.fov;
    a.fovRaw = m.fovRaw;
    ProjArms_Set(a);
    SetInternalRes(m.w, m.h);
    for (int kind = 0; kind < 3; ++kind) {  // raw, composite, a fill quad's raw projection
      for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(::testing::Message() << m.w << "x" << m.h << " fov " << m.fov << " kind "
                                          << kind << " trial " << trial);
        const std::vector<uint32_t> guest = Projection(half(rng), kind == 1, rng);
        std::vector<uint32_t> window(1024, 0);
        std::memcpy(window.data(), guest.data(), 64);
        // Fills c8 and c9 for the fill quad: c8.x is 640, c8.w about -568.9, c9.y 360 and c9.w
        // -180. The projection in c0 to c3 stays as generated.
        if (kind == 2) {
          window[32] = Bits(640), window[35] = Bits(-640 * 0.8888889f);
          window[37] = Bits(360), window[39] = Bits(-180);
        }
        // The patch is applied to a copy, because the guest's own rows are still needed for the
        // comparison below.
        std::vector<uint32_t> patched = guest;
        const ProjPatchOutcome o = PatchVertexProjection(patched.data(), window.data(), true);
        // Copies all 1024 dwords, that is 256 four-component constants, so SharedBlock_DrawState
        // finds the guest's unpatched constants in the registers and learns of the patch through
        // blocks.
        std::memcpy(regs_.data() + 0x4000, window.data(), 4096);
        float plane[4];
        for (float& v : plane) v = float(unit(rng));
        SetPlane(0, plane);
        regs_[0x2204] = 1;
        DrawConstBlocks blocks;
        blocks.fovResult = o.fovResult;
        blocks.aspectResult = o.aspectResult;
        std::fill(block_.begin(), block_.end(), 0);
        SharedBlock_DrawState(block_.data(), regs_.data(), vs_, blocks);
        float out[4];
        std::memcpy(out, block_.data() + 2080, 16);
        for (int p = 0; p < 200; ++p) {
          // Raw projections get points with depths from 1 to 400. A composite one has its own
          // view, so its depth is also scaled by a random factor of either sign.
          const double v[4] = {unit(rng) * 300, unit(rng) * 300,
                               depth(rng) * (kind == 1 ? unit(rng) : 1), 1};
          double clip[4], clipPatched[4];
          for (int row = 0; row < 4; ++row) {
            clip[row] = Dot(guest, row, v);
            clipPatched[row] = Dot(patched, row, v);
          }
          double guestSide = 0, hostSide = 0, len = 0;
          for (int k = 0; k < 4; ++k) {
            guestSide += plane[k] * clip[k];
            hostSide += out[k] * clipPatched[k];
            // Adding magnitudes makes the cut-off relative: with len at 500, points whose guest
            // distance is below 0.05 are skipped.
            len += std::fabs(plane[k] * clip[k]);
          }
          if (std::fabs(guestSide) < 1e-4 * len) continue;  // too close to call in float
          EXPECT_EQ(guestSide < 0, hostSide < 0) << guestSide << " vs " << hostSide;
        }
      }
    }
  }
}

TEST_F(SharedBlockTest, ClipControlWritesOnlyTheEnabledPlanesUnchangedAt16By9) {
  const float p0[4] = {1, 2, 3, 4}, p1[4] = {5, 6, 7, 8}, p2[4] = {-1, 0.5f, 0, 2};
  SetPlane(0, p0);
  SetPlane(1, p1);
  SetPlane(2, p2);
  // Bits 0 and 2 enable planes 0 and 2. Plane 1 holds real values but stays disabled, so its slot
  // must remain zero and its counter must not move.
  regs_[0x2204] = 0x05;
  const uint64_t n0 = Counter("draw: user clip plane 0 published"),
                 n1 = Counter("draw: user clip plane 1 published");
  SharedBlock_DrawState(block_.data(), regs_.data(), vs_, DrawConstBlocks{});
  EXPECT_EQ(0, std::memcmp(block_.data() + 2080, p0, 16));
  EXPECT_EQ(0, std::memcmp(block_.data() + 2080 + 32, p2, 16));
  for (int i : {1, 3, 4, 5})
    for (int k = 0; k < 4; ++k) EXPECT_EQ(BlockF(block_, 2080 + 16 * i + 4 * k), 0.0f) << i;
  EXPECT_EQ(Counter("draw: user clip plane 0 published") - n0, 1u);
  EXPECT_EQ(Counter("draw: user clip plane 1 published") - n1, 0u);
  // The poison arm's plane clips everything unless plane 0 is enabled.
  SharedArms a;
  a.clipPoison = true;
  SharedArms_Set(a);
  // Leaves plane 0 disabled, the condition for the poison: the value -1 then shows up in that
  // plane's w.
  regs_[0x2204] = 0x04;
  SharedBlock_DrawState(block_.data(), regs_.data(), vs_, DrawConstBlocks{});
  EXPECT_EQ(BlockF(block_, 2080 + 12), -1.0f);
}

TEST_F(SharedBlockTest, AlphaThresholdAndAlphaToMask) {
  // In colorControl, 8 enables the alpha test, the low three bits choose its function and 16 asks
  // for alpha-to-mask. The adjusted thresholds are 1/512 for GREATER at 0 and 1 - 1/512 for EQUAL
  // at 1; the other rows pass the reference through.
  const struct {
    uint32_t colorControl;
    float ref;
    uint32_t surface;
    float threshold;
    uint32_t a2m;
  } cases[] = {
      {8 | 4, 0.0f, 0, 0.001953125f, 0},      // GREATER at 0
      {8 | 2, 1.0f, 0, 0.998046875f, 0},      // EQUAL at 1
      {8 | 2, 0.5f, 0, 0.5f, 0},              // EQUAL below 1: unchanged
      {8 | 6, 0.25f, 0, 0.25f, 0},            // GEQUAL
      {4, 0.0f, 0, 0.0f, 0},                  // the test is off
      {16, 0.5f, 0, 0.5f, 0},                 // alpha-to-mask on a single-sample surface
      {16 | 8 | 6, 0.5f, 2u << 16, 0.5f, 2},  // on a 4x surface: the dither
  };
  for (const auto& c : cases) {
    regs_[0x2202] = c.colorControl;
    regs_[0x210E] = Bits(c.ref);
    regs_[0x2000] = c.surface;
    SharedBlock_DrawState(block_.data(), regs_.data(), vs_, DrawConstBlocks{});
    EXPECT_EQ(BlockF(block_, 272), c.threshold) << c.colorControl;
    EXPECT_EQ(Block32(block_, 284), c.a2m) << c.colorControl;
  }
  // Read after the loop, because the table's single-sample row meets the same condition and may
  // already have moved this counter.
  const uint64_t declined =
      Counter("draw: ALPHA-TO-MASK with RB_SURFACE_INFO msaa=0 — dither declined");
  regs_[0x2202] = 16;
  regs_[0x2000] = 0;
  SharedBlock_DrawState(block_.data(), regs_.data(), vs_, DrawConstBlocks{});
  EXPECT_EQ(Counter("draw: ALPHA-TO-MASK with RB_SURFACE_INFO msaa=0 — dither declined"),
            declined + 1);
}

TEST_F(SharedBlockTest, BooleanAndLoopConstants) {
  for (uint32_t i = 0; i < 8; ++i) regs_[0x4900 + i] = 0xB0000000u + i;
  for (uint32_t i = 0; i < 32; ++i) regs_[0x4908 + i] = 0x10000000u + i;
  SharedBlock_DrawState(block_.data(), regs_.data(), vs_, DrawConstBlocks{});
  // The first boolean word is stored twice: here at byte 256 and again at the start of the eight
  // words from byte 512.
  EXPECT_EQ(Block32(block_, 256), 0xB0000000u);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(Block32(block_, 512 + 4 * i), 0xB0000000u + i);
  for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(Block32(block_, 384 + 4 * i), 0x10000000u + i);
}

TEST_F(SharedBlockTest, ScopedZeroLeavesOnlyUnlistedDependentRows) {
  // A row sits at 544 + 16 * slot, so slot 37 covers bytes 1136 to 1151. The 96 rows end at 2080;
  // slot 200 would start at 3744, outside the block, and must cause no write.
  vs_.indirectSlots = {37, 200};
  std::fill(block_.begin(), block_.end(), 0xEE);
  SharedBlock_Zero(block_.data(), vs_);
  for (uint32_t i = 0; i < 2192; ++i) {
    const bool unlisted = i >= 544 && i < 2080 && !(i >= 1136 && i < 1152);
    EXPECT_EQ(block_[i], unlisted ? 0xEE : 0) << i;
  }
  SharedArms a;
  a.zeroPoison = true;
  SharedArms_Set(a);
  SharedBlock_Zero(block_.data(), vs_);
  EXPECT_EQ(block_[544], 0xFF);
  EXPECT_EQ(block_[1136], 0);
  // zeroPoison is still set, so this also shows that the full zeroing wins over the poison.
  a.fullZero = true;
  SharedArms_Set(a);
  std::fill(block_.begin(), block_.end(), 0xEE);
  SharedBlock_Zero(block_.data(), vs_);
  EXPECT_EQ(std::count(block_.begin(), block_.end(), 0), 2192);
}
}  // namespace

namespace {
TEST_F(SharedBlockTest, DependentFetchRowsNameTheStreamOrStayZero) {
  drawhost::Begin();
  uint8_t* memory = drawhost::Memory();
  ShaderMeta vs;
  for (uint32_t slot : {37u, 40u, 41u}) {
    VertexAttr attr;
    // Location -1 together with the indirect flag marks a record as a dependent fetch; the direct
    // attribute below has neither.
    attr.location = -1;
    attr.fetchSlot = slot;
    attr.indirect = 1;
    vs.attributes.push_back(attr);
  }
  VertexAttr direct;  // an ordinary stream: not a table row
  direct.location = 0;
  direct.fetchSlot = 2;
  vs.attributes.push_back(direct);
  // Slot 37: 64 dwords at physical 0x00340000, 8-in-32. Slot 40: size 0. Slot 41: runs past
  // the physical range.
  for (uint32_t i = 0; i < 64; ++i) memory[0xA0340000u + 4 * i] = uint8_t(i);
  // Each slot has two registers, so slot 37 starts at 0x4800 + 74. The first holds the address
  // above its low two bits, the second the dword count shifted left by two.
  regs_[0x4800 + 74] = 0x00340000u | 3;
  regs_[0x4801 + 74] = (64u << 2) | 2;
  regs_[0x4800 + 80] = 0x00350000u;
  regs_[0x4801 + 80] = 0;
  regs_[0x4800 + 82] = 0x1FFE0000u;
  // 0x10000 dwords are 0x40000 bytes, so a stream starting at 0x1FFE0000 would end at 0x20020000.
  regs_[0x4801 + 82] = (0x10000u << 2);
  std::fill(block_.begin(), block_.end(), 0xEE);  // arena residue in every row
  const uint64_t outside = Counter("draw: dependent fetch stream outside the physical arena");
  SharedBlock_DependentFetches(memory, block_.data(), regs_.data(), vs);
  // A row holds the device address, low word first, then the size in dwords and a zero word.
  const uint64_t device = uint64_t(Block32(block_, 1136 + 4)) << 32 | Block32(block_, 1136);
  EXPECT_GE(device, drawhost::kArenaAddress);
  EXPECT_EQ(Block32(block_, 1136 + 8), 64u);
  EXPECT_EQ(Block32(block_, 1136 + 12), 0u);
  // The row names the stream's host-order copy.
  const uint8_t* copy = drawhost::Arena() + (device - drawhost::kArenaAddress);
  // The loop above wrote 5 into the first byte of dword 5. Reversing the four bytes moves it to
  // byte 3, so this tells a swapped copy from a plain one.
  EXPECT_EQ(copy[4 * 5 + 3], 5);
  for (uint32_t row : {40u, 41u})
    for (uint32_t k = 0; k < 16; ++k) EXPECT_EQ(block_[544 + 16 * row + k], 0) << row;
  // Slot 2 belongs to the direct attribute, so its row is neither written nor cleared.
  EXPECT_EQ(block_[544 + 16 * 2], 0xEE);  // rows no record names keep what was there
  // Slots 40 and 41 both land on this counter: a size of zero is counted the same way as a range
  // that runs too far.
  EXPECT_EQ(Counter("draw: dependent fetch stream outside the physical arena") - outside, 2u);
}
}  // namespace
