// Diagnostic censuses of the title's draws: the field of view, the ray-tracing geometry and
// the vertical waste. Each is armed by its own switch, costs one cached flag test per draw
// while disarmed, and keeps its state under its own mutex.
#pragma once
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

struct ShaderMeta;

namespace census {

// The draw path's projection classifier: 0 not recognised, 1 raw, 2 composite; writes the
// vertical scale bEff for forms 1 and 2. Registered by the draw path; unset, every
// projection reads as unrecognised.
using XformClassifier = int (*)(const uint32_t* c, float* bEff);
void SetXformClassifier(XformClassifier f);

// Field-of-view census state; `Add` is one draw with its classification.
class Fov {
 public:
  explicit Fov(uint64_t missWanted) : missWanted_(missWanted) {}
  void Add(const uint32_t c[16], uint32_t depth, int form, float bEff, int64_t nowNs, FILE* out);
  size_t Keys() const {
    std::lock_guard<std::mutex> g(mu_);
    return counts_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::array<uint32_t, 5>, uint64_t> counts_;
  uint64_t calls_ = 0;
  float lastBEff_ = 0;
  int64_t secondStart_ = 0;
  int linesThisSecond_ = 0;
  bool haveSecond_ = false;
  std::mutex missMu_;
  std::set<std::array<uint32_t, 4>> missKeys_;
  uint64_t missWanted_;
};
// Vertical field of view in degrees of a vertical scale; 0 when it is not positive.
double VfovDeg(double bEff);

}  // namespace census

// TG_VK_FOV_CENSUS, read once at start-up: while disarmed a draw pays one load and branch.
inline const bool g_fovCensusArmed = std::getenv("TG_VK_FOV_CENSUS") != nullptr;
void FovCensusArmedCall(const uint32_t c[16], uint32_t depth);
// One draw's vertex constants c0..c3 (float bits, row by row) and its depth state (bit 1
// test, bit 2 write).
inline void FovCensus(const uint32_t c[16], uint32_t depth) {
  if (g_fovCensusArmed) [[unlikely]]
    FovCensusArmedCall(c, depth);
}

namespace rtcensus {
// One vertex stream that held positions.
struct StreamRec {
  uint64_t bytes = 0;
  uint32_t strideDw = 0, offsetDw = 0, fmtKey = 0;
  uint64_t draws = 0, frames = 0;
  uint32_t rewrites = 0;
  uint64_t hash = 0;
  bool hashSet = false, depFetch = false, zwrite = false, depShader = false;
  bool boundsValid = false;
  float mn[3] = {}, mx[3] = {};
};
// Widens the record's bounds over at most 65,536 vertices whose big-endian x, y, z lie in
// `bytes`; coordinates that are not numbers or exceed 1e7 in magnitude do not count.
void ScanBounds(StreamRec& rec, const uint8_t* bytes, uint64_t length);
// Triangles a draw of `count` vertices of primitive type `prim` adds.
uint64_t Triangles(uint32_t prim, uint32_t count);
// Reads the vertex fetch constant's two words: false unless the first exceeds 3, the size is
// not 0 and the stream ends inside guest memory (the end computed in 64 bits).
bool StreamRange(uint32_t word0, uint32_t word1, uint32_t* address, uint32_t* size);
const char* FmtName(uint32_t format);
const char* PrimName(uint32_t prim);
// FNV-1a 64 steps over the stream's bytes from this census's own seed.
uint64_t HashBytes(const uint8_t* bytes, uint64_t length);

// What the census reads of a draw.
struct Draw {
  uint32_t prim = 0, count = 0;
  bool indexed = false, index32 = false;
  uint32_t indexAddr = 0;
};
// The census state of a run; `Add` is one draw with its classification and frame number.
class Census {
 public:
  void Add(const uint32_t c[16], uint32_t depth, int form, const ShaderMeta* vs, const Draw& d,
           const uint32_t* regs, const uint8_t* base, uint64_t frame, bool slotInvert, FILE* out);
  void PrintBlock(FILE* out);
  uint64_t WorldFrames() const { return worldFrames_; }
  uint64_t FrameTris() const { return frameTris_; }
  uint64_t Unreadable() const { return posUnreadable_; }
  const std::map<uint64_t, StreamRec>& Streams() const { return streams_; }

 private:
  int64_t lastFrame_ = -1;
  uint64_t frameWorld_ = 0, frameBytes_ = 0, frameTris_ = 0;
  std::set<uint64_t> frameStreams_, frameIndex_;
  uint64_t sumWorld_ = 0, maxWorld_ = 0, sumStreams_ = 0, maxStreams_ = 0, sumBytes_ = 0,
           maxBytes_ = 0, sumTris_ = 0, maxTris_ = 0, worldFrames_ = 0;
  uint64_t drawsTotal_ = 0, formDraws_[3] = {}, zwriteComposite_ = 0, shadow_ = 0, affine_ = 0,
           affineZwrite_ = 0, cube_ = 0, other_ = 0, idx16_ = 0, idx32_ = 0, auto_ = 0,
           posNone_ = 0, posUnreadable_ = 0;
  uint64_t primHist_[16] = {};
  std::map<uint32_t, uint64_t> fmtHist_;
  std::map<uint64_t, uint64_t> indexBufs_;
  std::map<uint64_t, StreamRec> streams_;
};
}  // namespace rtcensus

// TG_VK_RT_CENSUS (read once): one draw; `regs` is the register file, `base` guest memory.
bool RtGeometryCensusArmed();
void RtGeometryCensus(const uint32_t c[16], uint32_t depth, const ShaderMeta* vs,
                      const rtcensus::Draw& d, const uint32_t* regs, const uint8_t* base);

namespace vcull {
// TG_VK_VCULL_SCALE as a clip-bound scale: unset 1; not positive 1; the parsed value is
// announced once on `out` whenever the switch is set.
float ClipScaleFrom(const char* text, FILE* out);
float ClipScale();
// The float constant file a draw sees: registers of four floats.
constexpr uint32_t kFloatRegs = 256;
// Places an object by the vertex shader's world-transform description: `out` starts as the
// identity (a 3x4 affine matrix, rows x, y, z). No description or a palette transform: false.
// No transform listed: true with the identity. Otherwise each listed register r gives the rows
// r, r+1, r+2; a register past the file or a value that is not finite refuses; each later
// matrix is applied after the ones before it (out = later * out).
bool PlaceBox(const ShaderMeta* vs, const float (*c)[4], float out[3][4]);
// Run totals of the vertical-waste census.
struct Totals {
  uint64_t frames = 0, scene = 0, classified = 0, vert = 0, horz = 0, on = 0, nearPlane = 0,
           dep = 0, noBounds = 0, unplaceable = 0, palette = 0;
};
// The census block: per-frame rates over the window since `prev`, which becomes `now`.
void Dump(const Totals& now, Totals& prev, uint64_t rescans, float scale, FILE* out);

// What the census takes of the draw path: the fetch-constant slot a shader's fetch slot reads,
// and the projection patches a draw receives applied to a copy of c0..c3 (row by row). Unset,
// the slot is the fetch's own and the projection goes unpatched.
struct DrawHooks {
  uint32_t (*fetchSlot)(uint32_t slot) = nullptr;
  void (*patchProjection)(float c[16], const uint32_t* regs) = nullptr;
};
void SetDrawHooks(const DrawHooks& hooks);
DrawHooks GetDrawHooks();

// One stream that held positions: the geometry census's record (size, stride, offset and
// bounds are used), its own content hash and its rescans.
struct Rec {
  rtcensus::StreamRec s;
  uint64_t hash = 0;
  bool hashSet = false;
  uint64_t rescans = 0;
};
// The census state of a run; `Add` is one draw with its classification and frame number.
class Census {
 public:
  void Add(const uint32_t c[16], int form, const ShaderMeta* vs, const uint32_t* regs,
           const uint8_t* base, uint64_t frame, const DrawHooks& hooks, float scale, FILE* out);
  // The block over the window since the previous one.
  void DumpNow(float scale, FILE* out) { Dump(Now(), prev_, rescans_, scale, out); }
  Totals Now() const;
  uint64_t Rescans() const { return rescans_; }
  uint64_t Offenders() const { return offenders_; }

 private:
  enum {
    kScene,
    kClassified,
    kVert,
    kHorz,
    kOn,
    kNear,
    kNoBounds,
    kDep,
    kStale,
    kNoXform,
    kPalette,
    kFigures
  };
  int64_t lastFrame_ = -1;
  uint64_t frame_[kFigures] = {}, sum_[kFigures] = {};
  uint64_t frames_ = 0, maxVert_ = 0, maxScene_ = 0, rescans_ = 0, offenders_ = 0;
  std::map<uint64_t, Rec> streams_;
  Totals prev_;
};
}  // namespace vcull

// TG_VK_VCULL_CENSUS (read once, announced when set): one draw through the census.
bool VerticalWasteCensusArmed();
void VerticalWasteCensus(const uint32_t c[16], const ShaderMeta* vs, const rtcensus::Draw& d,
                         const uint32_t* regs, const uint8_t* base);
// The statistics report's section: the block under the census mutex.
void VerticalWasteCensusReport(FILE* out);
