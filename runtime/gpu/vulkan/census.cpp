// The field-of-view census, the geometry census's stream reading and bounds, and the
// vertical-waste census's clip scale and block.
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/cpu/core/clock.h"
#include "runtime/cpu/core/env.h"
#include "runtime/gpu/cache/shader_meta.h"
#include "runtime/gpu/vulkan/census_internal.h"
#include "runtime/gpu/vulkan/numeric_switches_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"

namespace census {
namespace {
// Gathers per-draw statistics on the field of view, world geometry and draws lying wholly outside
// the screen, and prints them as log lines. Each entry point passes the 16 projection words to the
// shared classifier, which gives a form number (0 unmatched, 1 raw, 2 composite) and an effective
// scale, then adds the draw to its own census object. The two geometry censuses read vertex
// streams from guest memory through StreamRange, HashBytes and ScanBounds. They total a frame only
// when a draw with a new frame number arrives, and their entry points hold a mutex while adding.
// With no classifier installed every draw counts as form 0.
std::atomic<XformClassifier> g_classifier{nullptr};
// Reinterprets the bits as a float. The copy avoids the undefined behaviour of a pointer cast.
float F(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
// Length of the first three words of a four-word row; the fourth is left out.
double Len3(const uint32_t* row) {
  const double x = F(row[0]), y = F(row[1]), z = F(row[2]);
  return std::sqrt(x * x + y * y + z * z);
}
}  // namespace

// Atomic because draws may load it while it is being set. Null is allowed and turns classification
// off.
void SetXformClassifier(XformClassifier f) { g_classifier.store(f); }

// Turns a vertical projection scale into a full angle in degrees: 1.0 gives 90 and 1.732 gives
// about 60. Zero or negative scales give 0 instead of a meaningless angle.
double VfovDeg(double bEff) { return bEff > 0 ? 2.0 * std::atan(1.0 / bEff) * 57.29578 : 0.0; }

// Records one draw. Form 0 goes to a limited dump of unmatched matrices under its own mutex; the
// other forms are counted by key under mu_, where changes of the composite scale are logged as
// well.
void Fov::Add(const uint32_t c[16], uint32_t depth, int form, float bEff, int64_t nowNs,
              FILE* out) {
  if (form == 0) {
    // Tested before locking, so unmatched draws cost nothing when no dump was requested.
    if (missWanted_ < 1) return;
    std::lock_guard<std::mutex> g(missMu_);
    if (missKeys_.size() >= missWanted_) return;
    // Matrices are told apart by the raw bits of their diagonal alone, so two that differ only
    // elsewhere are printed once.
    if (!missKeys_.insert({c[0], c[5], c[10], c[15]}).second) return;
    const double n0 = Len3(c), n1 = Len3(c + 4), n3 = Len3(c + 12);
    std::fprintf(out, "[fov-miss] #%zu depth=%X ratio01=%.4f n0=%.4f n1=%.4f n3=%.4f\n",
                 missKeys_.size(), depth & 7u, n1 > 0 ? n0 / n1 : 0.0, n0, n1, n3);
    for (int r = 0; r < 4; ++r)
      std::fprintf(out, "  [% .4f % .4f % .4f % .4f]\n", F(c[4 * r]), F(c[4 * r + 1]),
                   F(c[4 * r + 2]), F(c[4 * r + 3]));
    return;
  }
  // Keeps bits 1 and 2, the depth test and depth write flags printed below, so other depth state
  // does not split the counts.
  const uint32_t dm = depth & 6u;
  // A raw projection is keyed by four of its own words. Composite ones hold the camera and change
  // constantly, so they share one fixed marker and differ only by depth flags, which limits them
  // to four entries.
  const std::array<uint32_t, 5> key = form == 1
                                          ? std::array<uint32_t, 5>{c[0], c[5], c[10], c[11], dm}
                                          : std::array<uint32_t, 5>{0xC0320051u, 0, 0, 0, dm};
  std::lock_guard<std::mutex> g(mu_);
  if (form == 2) {
    // Reports only changes above 0.5 percent: at a scale of 1.5 the step must exceed 0.0075. The
    // small floor keeps the threshold above zero when the scale itself is zero.
    if (std::fabs(bEff - lastBEff_) > std::max(1e-6f, bEff) * 0.005f) {
      if (!haveSecond_ || nowNs - secondStart_ >= 1'000'000'000) {
        haveSecond_ = true;
        secondStart_ = nowNs;
        linesThisSecond_ = 0;
      }
      // At most 20 lines in a window of one second, so that two cameras alternating within a frame
      // cannot flood the log.
      if (linesThisSecond_ < 20) {
        ++linesThisSecond_;
        std::fprintf(out, "[fov-composite] bEff %.4f -> %.4f (vfov %.2f -> %.2f deg)\n", lastBEff_,
                     bEff, VfovDeg(lastBEff_), VfovDeg(bEff));
      }
    }
    // Updated even when no line was printed, so each comparison is with the previous composite
    // draw and not with the last logged value.
    lastBEff_ = bEff;
  }
  uint64_t& count = counts_[key];
  // The first sighting of a key prints its line; later ones only count.
  if (count++ == 0)
    std::fprintf(out, "[fov-census] #%zu form=%s bEff=%.6f (vfov=%.2f deg) ztest=%u zwrite=%u\n",
                 counts_.size(), form == 1 ? "raw" : "composite", bEff, VfovDeg(bEff),
                 (depth >> 1) & 1u, (depth >> 2) & 1u);
  // Repeats the full table every 200,000 counted draws. Form 0 returned earlier and does not
  // advance this counter.
  if (++calls_ % 200000 == 0)
    for (const auto& [k, n] : counts_)
      std::fprintf(out, "[fov-census] count: A=%08X B=%08X z=%08X/%08X depth=%X -> %llu draws\n",
                   k[0], k[1], k[2], k[3], k[4], (unsigned long long)n);
}

}  // namespace census

// Classifies the draw and passes it to a single Fov object, built on the first call with the miss
// limit read at that moment. bEff stays 0 if no classifier is set.
void FovCensusArmedCall(const uint32_t c[16], uint32_t depth) {
  static census::Fov fov(Census_FovMissSwitch());
  float bEff = 0;
  const census::XformClassifier classify = census::g_classifier.load();
  const int form = classify ? classify(c, &bEff) : 0;
  fov.Add(c, depth, form, bEff, SteadyNs(), stderr);
}

namespace rtcensus {

// Widens the record's box by the positions found in a stream of big-endian floats. Existing bounds
// are extended, not replaced, so a caller wanting a fresh box must clear boundsValid first. A zero
// stride returns without touching the record, and boundsValid stays false if no vertex is usable.
void ScanBounds(StreamRec& rec, const uint8_t* bytes, uint64_t length) {
  if (rec.strideDw == 0) return;
  const uint64_t stride = uint64_t(rec.strideDw) * 4;
  // Whole strides only, and at most 65,536 vertices, which bounds the cost of one large stream. A
  // box from a longer stream therefore covers just its first part.
  const uint64_t vertices = std::min<uint64_t>(length / stride, 65536);
  for (uint64_t v = 0; v < vertices; ++v) {
    const uint64_t at = v * stride + uint64_t(rec.offsetDw) * 4;
    // The offset can push the last position past the end. With 100 bytes, a stride of 32 and an
    // offset of 28, vertex 2 would need bytes 92 to 103, so the scan stops there.
    if (at + 12 > length) break;
    float p[3];
    for (int i = 0; i < 3; ++i) {
      const uint8_t* b = bytes + at + 4 * i;
      // Guest memory is big-endian, so the word is put together byte by byte, whatever the host's
      // order.
      const uint32_t w = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
      std::memcpy(&p[i], &w, 4);
    }
    bool ok = true;
    // One bad component discards the whole vertex. NaN, infinity or a value beyond ten million
    // would otherwise ruin the box for good.
    for (float x : p) ok = ok && std::isfinite(x) && std::fabs(x) <= 1e7f;
    if (!ok) continue;
    for (int i = 0; i < 3; ++i) {
      if (!rec.boundsValid) {
        rec.mn[i] = rec.mx[i] = p[i];
      } else {
        rec.mn[i] = std::min(rec.mn[i], p[i]);
        rec.mx[i] = std::max(rec.mx[i], p[i]);
      }
    }
    // Set after all three axes; setting it inside the loop would make y and z compare with values
    // not yet initialised.
    rec.boundsValid = true;
  }
}

// Triangles drawn for a primitive type and vertex count, with incomplete primitives dropped. A
// strip of 5 gives 3, a rectangle list of 7 gives two rectangles or 4 triangles, and a quad list
// of 9 gives 4. Points, lines and unknown types give 0.
uint64_t Triangles(uint32_t prim, uint32_t count) {
  switch (prim) {
    case 4:  // triangle list
      return count / 3;
    case 5:  // fan
    case 6:  // strip
      return count < 2 ? 0 : count - 2;
    case 8:  // rectangle list
      return count / 3 * 2;
    case 13:  // quad list
      return count / 4 * 2;
    default:
      return 0;
  }
}

// Decodes the two words of a vertex fetch constant into a guest address and byte size. Words
// 0x1003 and 0x102 give address 0xA0001000 and 256 bytes. On false the outputs are untouched.
// Callers read memory straight from the result, so the range test here is what keeps those reads
// within bounds.
bool StreamRange(uint32_t word0, uint32_t word1, uint32_t* address, uint32_t* size) {
  // Nothing but the two low tag bits is set, so there is no address.
  if (word0 <= 3) return false;
  // Drops the bits outside the size field; the result is a multiple of 4 and below 64 MB, which
  // the stream keys rely on.
  const uint32_t bytes = word1 & 0x3FFFFFCu;
  if (bytes == 0) return false;
  const uint32_t va = (word0 & 0x1FFFFFFCu) + 0xA0000000u;
  // In 64 bits: a 32-bit sum wraps for streams that end past guest memory.
  if (uint64_t(va) + bytes >= 0xBFFF0001ull) return false;
  *address = va;
  *size = bytes;
  return true;
}

// Label for a vertex format number. Formats 57 and 38 are the ones whose positions the censuses
// scan for bounds.
const char* FmtName(uint32_t format) {
  switch (format) {
    case 6:
      return "ubyte4";
    case 7:
      return "dec10";
    case 16:
      return "packed10_11_11";
    case 25:
      return "short2";
    case 26:
      return "short4";
    case 31:
      return "half2";
    case 32:
      return "half4";
    case 33:
      return "int32";
    case 36:
      return "float1";
    case 37:
      return "float2";
    case 38:
      return "float4";
    case 57:
      return "float3";
    default:
      return "?";
  }
}

// Labels for the same primitive numbers that Triangles uses, plus points and lines.
const char* PrimName(uint32_t prim) {
  switch (prim) {
    case 1:
      return "point";
    case 2:
      return "line";
    case 3:
      return "linestrip";
    case 4:
      return "trilist";
    case 5:
      return "trifan";
    case 6:
      return "tristrip";
    case 8:
      return "rect";
    case 13:
      return "quad";
    default:
      return "?";
  }
}

// Order-dependent hash, one xor and multiply per byte, used to notice rewritten streams. It reads
// every byte, so its cost grows with the stream. Any value can occur, so callers keep a separate
// flag for "no hash yet".
uint64_t HashBytes(const uint8_t* bytes, uint64_t length) {
  uint64_t h = 0x14650fb0739d0383ull;
  for (uint64_t i = 0; i < length; ++i) h = (h ^ bytes[i]) * 0x100000001B3ull;
  return h;
}

}  // namespace rtcensus

namespace vcull {

// Builds the 3x4 matrix that takes object positions to world space from the shader's known
// transform stages. Returns false when the placement is unknown, and out must not be used then. A
// shader with a world transform but no stages gets the identity and succeeds.
bool PlaceBox(const ShaderMeta* vs, const float (*c)[4], float out[3][4]) {
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 4; ++k) out[r][k] = r == k ? 1.0f : 0.0f;
  if (!vs || !vs->hasWorldXform) return false;
  if (vs->xformStageCount == 0) return true;
  // With a palette the matrix is chosen per vertex, so no single matrix could place the whole box.
  if (vs->xformPaletteMask != 0) return false;
  const uint32_t count = std::min<uint32_t>(vs->xformStageCount, 2);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t reg = vs->xformStages[i];
    // Each stage takes three consecutive registers, so the last one must still lie in the register
    // file.
    if (reg + 2 >= kFloatRegs) return false;
    float m[3][4];
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 4; ++k) {
        m[r][k] = c[reg + r][k];
        // A non-finite entry would make every later comparison false and let the draw pass as
        // visible.
        if (!std::isfinite(m[r][k])) return false;
      }
    if (i == 0) {
      std::memcpy(out, m, sizeof m);
      continue;
    }
    // Affine composition: the later matrix after the result so far.
    float res[3][4];
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 4; ++k)
        res[r][k] = m[r][0] * out[0][k] + m[r][1] * out[1][k] + m[r][2] * out[2][k] +
                    (k == 3 ? m[r][3] : 0.0f);
    // Built in a separate array because every cell reads three rows of the previous result.
    std::memcpy(out, res, sizeof res);
  }
  return true;
}

// Reads the scale for the clip bound. Missing text, text that is not a number, and zero or
// negative values all give 1, which is the unscaled measurement.
float ClipScaleFrom(const char* text, FILE* out) {
  if (!text) return 1.0f;
  double v = 0;
  if (!Env_ParseFloat(text, -DBL_MAX, DBL_MAX, &v)) {
    std::fprintf(out, "[env] TG_VK_VCULL_SCALE=%s is not a number — using 1\n", text);
    return 1.0f;
  }
  std::fprintf(out,
               "[vcull] TG_VK_VCULL_SCALE=%g — the clip bound is scaled; this is the MECHANICAL "
               "control, not a measurement\n",
               v);
  return v > 0 ? float(v) : 1.0f;
}

// Read once and kept, so later changes to the environment have no effect within a run.
float ClipScale() {
  static const float s = ClipScaleFrom(std::getenv("TG_VK_VCULL_SCALE"), stderr);
  return s;
}

// Prints the figures as rates over the frames since the previous call: 3,000 scene draws growing
// to 6,000 over 30 frames is 100 a frame. Both totals must be cumulative, with prev taken from an
// earlier state of the same counters.
void Dump(const Totals& now, Totals& prev, uint64_t rescans, float scale, FILE* out) {
  if (now.frames == 0) {
    std::fputs("[vcull] no world frames seen\n", out);
    return;
  }
  const uint64_t frames = now.frames - prev.frames;
  const auto rate = [&](uint64_t a, uint64_t b) {
    // Two reports without a finished frame between them give zero rates instead of a division by
    // zero.
    return frames ? double(a - b) / double(frames) : 0.0;
  };
  const double scene = rate(now.scene, prev.scene),
               classified = rate(now.classified, prev.classified);
  const double vert = rate(now.vert, prev.vert), horz = rate(now.horz, prev.horz),
               on = rate(now.on, prev.on);
  const double dep = rate(now.dep, prev.dep), unplaceable = rate(now.unplaceable, prev.unplaceable);
  const auto pct = [](double a, double b) { return b > 0 ? a * 100.0 / b : 0.0; };
  std::fprintf(out,
               "[vcull] %llu world frames (+%llu since the last line) — ALL FIGURES BELOW ARE "
               "PER-FRAME RATES OVER THAT WINDOW, not run means\n",
               (unsigned long long)now.frames, (unsigned long long)frames);
  std::fprintf(out,
               "[vcull]   scene draws %.0f  CLASSIFIED %.0f (%.1f%% — THE HEADLINE SPEAKS FOR "
               "THIS SHARE ONLY)   declined: palette %.0f  no-bounds %.0f  dependent-fetch %.0f  "
               "unplaceable %.0f  near-plane %.0f   (rescans %llu)\n",
               scene, classified, pct(classified, scene), rate(now.palette, prev.palette),
               rate(now.noBounds, prev.noBounds), dep, unplaceable,
               rate(now.nearPlane, prev.nearPlane), (unsigned long long)rescans);
  // Moved forward after all rates are taken and before the early return below, so a refused report
  // still closes its window.
  prev = now;
  // If under half the tested draws are on screen, the placement itself is doubted and the main
  // figure withheld. A scale other than 1 distorts the result on purpose and skips this test, as
  // does a window with no classified draws, where 0 < 0 is false.
  if (on < classified / 2 && scale == 1.0f) {
    std::fprintf(out,
                 "[vcull]   ** REFUSING TO REPORT: only %.1f%% of tested draws are ON SCREEN "
                 "(%.0f of %.0f a frame). A world draw set the game culled should be mostly "
                 "visible, so this census is MIS-PLACING its geometry and its vertical figure "
                 "would be meaningless — the mis-placement is lateral, which is the direction "
                 "that HIDES vertical waste.\n",
                 pct(on, classified), on, classified);
    std::fprintf(out,
                 "[vcull]   diagnosis: off-screen horizontally %.1f/frame (%.1f%%), vertically "
                 "%.1f/frame, dependent+unplaceable %.1f/frame, rescans %llu\n",
                 horz, pct(horz, classified), vert, dep + unplaceable, (unsigned long long)rescans);
    return;
  }
  std::fprintf(out,
               "[vcull]   ENTIRELY OFF-SCREEN VERTICALLY: %.1f draws/frame (%.2f%% of tested) — "
               "THE CEILING on a horizontal-only culling fix%s\n",
               vert, pct(vert, classified),
               scale != 1.0f ? "  [CONTROL ARM — not a measurement]" : "");
  std::fprintf(out,
               "[vcull]   off-screen horizontally %.1f/frame (%.2f%%) — the CONTROL; on screen "
               "%.0f/frame (%.1f%%)\n",
               horz, pct(horz, classified), on, pct(on, classified));
  std::fprintf(out,
               "[vcull]   (run means, for reference only: vert %.1f, horz %.1f over %llu frames — "
               "a cumulative mean is C/n, not a rate)\n",
               double(now.vert) / double(now.frames), double(now.horz) / double(now.frames),
               (unsigned long long)now.frames);
}

}  // namespace vcull

namespace rtcensus {
namespace {
// Bit pattern to float, by copy.
float Fl(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
double RowLen(const uint32_t* row) {
  const double x = Fl(row[0]), y = Fl(row[1]), z = Fl(row[2]);
  return std::sqrt(x * x + y * y + z * z);
}
constexpr uint32_t kSurfaceInfo = 0x2000;  // its low 14 bits: the render target's pitch
// Two words per slot, address first and size second, so slot n starts at 0x4800 + 2n.
constexpr uint32_t kFetchConstants = 0x4800;
double Mb(uint64_t bytes) { return double(bytes) / 1048576.0; }
}  // namespace

// Adds one draw. World draws (form 2) are followed down to their vertex and index buffers; the
// other forms are only sorted into counters. The caller must hold the lock, since nothing here
// takes one.
void Census::Add(const uint32_t c[16], uint32_t depth, int form, const ShaderMeta* vs,
                 const Draw& d, const uint32_t* regs, const uint8_t* base, uint64_t frame,
                 bool slotInvert, FILE* out) {
  // A new frame number closes the previous frame. Minus one means no frame has been seen yet, and
  // a frame without world draws is left out so that menus do not lower the averages. The current
  // frame is not in the totals until the next one begins.
  if (int64_t(frame) != lastFrame_) {
    if (lastFrame_ != -1 && frameWorld_ > 0) {
      sumWorld_ += frameWorld_;
      maxWorld_ = std::max(maxWorld_, frameWorld_);
      sumStreams_ += frameStreams_.size();
      maxStreams_ = std::max<uint64_t>(maxStreams_, frameStreams_.size());
      sumBytes_ += frameBytes_;
      maxBytes_ = std::max(maxBytes_, frameBytes_);
      sumTris_ += frameTris_;
      maxTris_ = std::max(maxTris_, frameTris_);
      ++worldFrames_;
      // Prints at frame 30 for an early look, then at 600, 1200 and so on.
      if (worldFrames_ == 30 || worldFrames_ % 600 == 0) PrintBlock(out);
    }
    frameStreams_.clear();
    frameIndex_.clear();
    frameWorld_ = frameBytes_ = frameTris_ = 0;
    lastFrame_ = int64_t(frame);
  }
  ++drawsTotal_;
  // An unexpected form counts as unmatched, which keeps the array index in range.
  if (form < 0 || form > 2) form = 0;
  ++formDraws_[form];
  if (form == 1) return;
  if (form == 0) {
    const double tx = Fl(c[12]), ty = Fl(c[13]), tz = Fl(c[14]);
    const double t = tx * tx + ty * ty + tz * tz;
    // Squared length of the fourth row's first three words. Below 0.004, a length of about 0.063,
    // the row is taken as zero and the matrix as affine.
    if (t < 0.004) {
      // A render target pitch of 1040 is what separates shadow draws from other affine ones.
      if ((regs[kSurfaceInfo] & 0x3FFFu) == 1040) {
        ++shadow_;
      } else {
        ++affine_;
        if (depth & 4u) ++affineZwrite_;
      }
    } else {
      const double r0 = RowLen(c), r1 = RowLen(c + 4);
      // A unit-length fourth row with the first two rows equal to within 1 percent means a
      // perspective with the same scale both ways, counted as a cube face.
      if (std::fabs(t - 1) < 0.004 && r1 > 0 && std::fabs(r0 - r1) <= 0.01 * r1)
        ++cube_;
      else
        ++other_;
    }
    return;
  }
  ++frameWorld_;
  if (depth & 4u) ++zwriteComposite_;
  ++primHist_[d.prim & 15u];
  frameTris_ += Triangles(d.prim, d.count);
  if (d.indexed) {
    // Picks the counter by index size and increments the one chosen.
    ++(d.index32 ? idx32_ : idx16_);
    const uint64_t bytes = uint64_t(d.count) * (d.index32 ? 4 : 2);
    // Address in the upper half and byte count in the lower, so one address drawn with two lengths
    // makes two entries. 300 indices of 16 bits give 600 bytes.
    const uint64_t key = uint64_t(d.indexAddr) << 32 | (bytes & 0xFFFFFFFFull);
    if (frameIndex_.insert(key).second) {
      uint64_t& kept = indexBufs_[key];
      kept = std::max(kept, bytes);
    }
  } else {
    ++auto_;
  }
  if (!vs || vs->attributes.empty()) {
    ++posNone_;
    return;
  }
  // The first attribute is taken to be the position throughout both geometry censuses.
  const VertexAttr& a = vs->attributes[0];
  // Packs the format in bits 0 to 7, then signed, integer and indirect flags in bits 8, 9 and 10.
  // A signed format 57 becomes 313. PrintBlock unpacks the same layout, so the two must change
  // together.
  const uint32_t fmtKey = (a.format & 0xFFu) | (a.isSigned ? 1u << 8 : 0) |
                          (a.isInteger ? 1u << 9 : 0) | (a.indirect ? 1u << 10 : 0);
  if (a.fetchSlot < 96) ++fmtHist_[fmtKey];
  const uint32_t slot = slotInvert ? 95 - std::min<uint32_t>(a.fetchSlot, 95) : a.fetchSlot;
  uint32_t va = 0, size = 0;
  // The slot is tested first, so the registers are not read with an index beyond the 96 slots.
  if (slot >= 96 || !StreamRange(regs[kFetchConstants + 2 * slot],
                                 regs[kFetchConstants + 2 * slot + 1], &va, &size)) {
    ++posUnreadable_;
    return;
  }
  // The size is below 2^26 and so fits between the address and the two tag bits without overlap.
  // The vertical-waste census forms its keys in the same way.
  const uint64_t key =
      uint64_t(va) << 32 | uint64_t(size) << 2 | (regs[kFetchConstants + 2 * slot] & 3u);
  // The first draw using a stream fixes its recorded stride, offset and format; later draws only
  // add counts and flags.
  auto [it, created] = streams_.try_emplace(key);
  StreamRec& rec = it->second;
  ++rec.draws;
  if (created) {
    rec.bytes = size;
    // A negative stride becomes 0, which ScanBounds takes as nothing to scan.
    rec.strideDw = uint32_t(std::max(0, a.strideDwords));
    rec.offsetDw = a.offsetDwords;
    rec.fmtKey = fmtKey;
    rec.depFetch = a.indirect != 0;
  }
  if (depth & 4u) rec.zwrite = true;
  for (const VertexAttr& f : vs->attributes) rec.depShader |= f.indirect != 0;
  // Bytes, hash and bounds are handled once per stream and frame, however many draws share it.
  // Hashing on each draw would repeat the same work.
  if (frameStreams_.insert(key).second) {
    frameBytes_ += size;
    ++rec.frames;
    const uint8_t* bytes = base + va;
    const uint64_t h = HashBytes(bytes, size);
    // Compares with the hash from the last frame that used the stream. hashSet keeps the first
    // sighting from counting as a rewrite.
    if (rec.hashSet && h != rec.hash) ++rec.rewrites;
    rec.hash = h;
    rec.hashSet = true;
    const uint32_t fmt = rec.fmtKey & 0xFFu;
    // Only float3 and float4 positions fetched directly can be read as three floats. The scan is
    // repeated each frame until it yields a box, which is then kept.
    if (!rec.boundsValid && (fmt == 57 || fmt == 38) && !rec.depFetch) ScanBounds(rec, bytes, size);
  }
}

// Prints the running totals since the start; it changes no counter.
void Census::PrintBlock(FILE* out) {
  std::fprintf(out,
               "[rt-census] draws: total=%llu composite(world)=%llu raw(UI)=%llu "
               "other(shadow/affine/cube)=%llu; world zwrite=%llu\n",
               (unsigned long long)drawsTotal_, (unsigned long long)formDraws_[2],
               (unsigned long long)formDraws_[1], (unsigned long long)formDraws_[0],
               (unsigned long long)zwriteComposite_);
  std::fprintf(out,
               "[rt-census]   form0 split: shadow(pitch1040)=%llu affine(skinned)=%llu "
               "(zwrite=%llu) cubeface=%llu other=%llu\n",
               (unsigned long long)shadow_, (unsigned long long)affine_,
               (unsigned long long)affineZwrite_, (unsigned long long)cube_,
               (unsigned long long)other_);
  std::fputs("[rt-census] world prims:", out);
  for (uint32_t p = 0; p < 16; ++p)
    if (primHist_[p]) std::fprintf(out, " %s=%llu", PrimName(p), (unsigned long long)primHist_[p]);
  std::fputs("\n[rt-census] world position formats (draws):", out);
  for (const auto& [k, n] : fmtHist_)
    std::fprintf(out, " fmt%u(%s)%s%s%s=%llu", k & 0xFFu, FmtName(k & 0xFFu),
                 k & (1u << 8) ? "/signed" : "", k & (1u << 9) ? "/int" : "",
                 k & (1u << 10) ? "/DEP" : "", (unsigned long long)n);
  std::fprintf(out, " noPos=%llu unreadable=%llu\n", (unsigned long long)posNone_,
               (unsigned long long)posUnreadable_);
  uint64_t stable = 0, stableBytes = 0, stableVerts = 0, rewritten = 0, rewrittenBytes = 0,
           once = 0, onceBytes = 0;
  for (const auto& [k, r] : streams_) {
    // Each stream falls into one group: rewritten if its content ever changed, otherwise seen once
    // if used in a single frame, otherwise stable.
    if (r.rewrites) {
      ++rewritten;
      rewrittenBytes += r.bytes;
    } else if (r.frames < 2) {
      ++once;
      onceBytes += r.bytes;
    } else {
      ++stable;
      stableBytes += r.bytes;
      if (r.strideDw) stableVerts += r.bytes / (uint64_t(r.strideDw) * 4);
    }
  }
  std::fprintf(out,
               "[rt-census] streams: total=%zu STABLE=%llu (%.1f MB, %llu verts) REWRITTEN=%llu "
               "(%.1f MB) seenOnce=%llu (%.1f MB)\n",
               streams_.size(), (unsigned long long)stable, Mb(stableBytes),
               (unsigned long long)stableVerts, (unsigned long long)rewritten, Mb(rewrittenBytes),
               (unsigned long long)once, Mb(onceBytes));
  // Guards the averages below against division by zero. They are whole-number divisions, so
  // fractions are dropped.
  if (worldFrames_)
    std::fprintf(out,
                 "[rt-census] per-frame (over %llu world frames): worldDraws avg=%llu max=%llu; "
                 "distinct pos streams avg=%llu max=%llu; stream bytes avg=%.1f MB max=%.1f MB; "
                 "tris avg=%llu max=%llu\n",
                 (unsigned long long)worldFrames_, (unsigned long long)(sumWorld_ / worldFrames_),
                 (unsigned long long)maxWorld_, (unsigned long long)(sumStreams_ / worldFrames_),
                 (unsigned long long)maxStreams_, Mb(sumBytes_ / worldFrames_), Mb(maxBytes_),
                 (unsigned long long)(sumTris_ / worldFrames_), (unsigned long long)maxTris_);
  uint64_t indexBytes = 0;
  for (const auto& [k, b] : indexBufs_) indexBytes += b;
  std::fprintf(out,
               "[rt-census] indices: draws idx16=%llu idx32=%llu auto=%llu; distinct index "
               "buffers=%zu (%.1f MB)\n",
               (unsigned long long)idx16_, (unsigned long long)idx32_, (unsigned long long)auto_,
               indexBufs_.size(), Mb(indexBytes));
  uint64_t scanned = 0, centred = 0;
  float mn[3] = {}, mx[3] = {};
  for (const auto& [k, r] : streams_) {
    if (!r.boundsValid) continue;
    for (int i = 0; i < 3; ++i) {
      // The first scanned stream sets the overall box and later ones widen it. Starting from zeros
      // would wrongly include the origin.
      mn[i] = scanned ? std::min(mn[i], r.mn[i]) : r.mn[i];
      mx[i] = scanned ? std::max(mx[i], r.mx[i]) : r.mx[i];
    }
    ++scanned;
    double cc = 0;
    for (int i = 0; i < 3; ++i) cc += std::pow((double(r.mn[i]) + r.mx[i]) / 2, 2);
    // A box centred within 100 units of the origin suggests object-space positions rather than
    // ones already in world space.
    if (std::sqrt(cc) < 100) ++centred;
  }
  if (scanned == 0) return;
  std::fprintf(out,
               "[rt-census] bounds (%llu float streams scanned): world [%.0f %.0f %.0f]..[%.0f "
               "%.0f %.0f]; centered near origin (|c|<100): %llu of %llu\n",
               (unsigned long long)scanned, mn[0], mn[1], mn[2], mx[0], mx[1], mx[2],
               (unsigned long long)centred, (unsigned long long)scanned);
  int huge = 0, rewrittenLines = 0;
  uint64_t ext[2][4] = {}, extBytes[2][4] = {};
  for (const auto& [k, r] : streams_) {
    if (!r.boundsValid) continue;
    // The longest side of the box decides its size class.
    const float e = std::max({r.mx[0] - r.mn[0], r.mx[1] - r.mn[1], r.mx[2] - r.mn[2]});
    if (e > 100000 && huge < 4) {
      ++huge;
      std::fprintf(out,
                   "[rt-census]   huge-extent: va=%08X bytes=%llu strideDw=%u [%.0f %.0f "
                   "%.0f]..[%.0f %.0f %.0f]%s\n",
                   uint32_t(k >> 32), (unsigned long long)r.bytes, r.strideDw, r.mn[0], r.mn[1],
                   r.mn[2], r.mx[0], r.mx[1], r.mx[2], r.depShader ? " depVS" : "");
    }
    // Upper limits are exclusive: a side of exactly 5 goes to the second class and one of exactly
    // 500 to the last.
    const int b = e < 5 ? 0 : e < 50 ? 1 : e < 500 ? 2 : 3;
    ++ext[r.depShader][b];
    extBytes[r.depShader][b] += r.bytes;
  }
  for (int s = 0; s < 2; ++s)
    std::fprintf(out,
                 "[rt-census]   extents %s: <5=%llu(%.1fMB) 5-50=%llu(%.1fMB) "
                 "50-500=%llu(%.1fMB) >500=%llu(%.1fMB)\n",
                 s ? "depVS(bone-candidate)" : "plainVS", (unsigned long long)ext[s][0],
                 Mb(extBytes[s][0]), (unsigned long long)ext[s][1], Mb(extBytes[s][1]),
                 (unsigned long long)ext[s][2], Mb(extBytes[s][2]), (unsigned long long)ext[s][3],
                 Mb(extBytes[s][3]));
  for (const auto& [k, r] : streams_) {
    if (!r.rewrites || rewrittenLines >= 12) continue;
    ++rewrittenLines;
    std::fprintf(out,
                 "[rt-census]   rewritten: va=%08X bytes=%llu strideDw=%u fmt=%u(%s)%s "
                 "rewrites=%u/%llu frames draws=%llu\n",
                 uint32_t(k >> 32), (unsigned long long)r.bytes, r.strideDw, r.fmtKey & 0xFFu,
                 FmtName(r.fmtKey & 0xFFu), r.depFetch ? " DEP" : "", r.rewrites,
                 (unsigned long long)r.frames, (unsigned long long)r.draws);
  }
}

}  // namespace rtcensus

bool RtGeometryCensusArmed() {
  // Presence alone arms the census, so even a value of 0 turns it on.
  static const bool on = std::getenv("TG_VK_RT_CENSUS") != nullptr;
  return on;
}

// Classifies before taking the lock to keep the locked part short. The census is one static object
// shared by all callers, and frame 0 stands in until the renderer exists.
void RtGeometryCensus(const uint32_t c[16], uint32_t depth, const ShaderMeta* vs,
                      const rtcensus::Draw& d, const uint32_t* regs, const uint8_t* base) {
  if (!RtGeometryCensusArmed()) return;
  static std::mutex mu;
  static rtcensus::Census census;
  static const bool invert = std::getenv("TG_VK_FETCH_SLOT_INVERT") != nullptr;
  float bEff = 0;
  const census::XformClassifier classify = census::g_classifier.load();
  const int form = classify ? classify(c, &bEff) : 0;
  std::lock_guard<std::mutex> g(mu);
  census.Add(c, depth, form, vs, d, regs, base, R ? R->frameNo : 0, invert, stderr);
}

namespace vcull {
namespace {
// Guards g_hooks. Readers take a copy, so one draw works with a consistent set of hooks even if
// they are replaced meanwhile.
std::mutex g_hooksMu;
DrawHooks g_hooks;
constexpr uint32_t kFloatConstants = 0x4000;  // c0 in the register file, four dwords each
constexpr uint32_t kVertexFetch = 0x4800;

float Bits(uint32_t w) {
  float f;
  std::memcpy(&f, &w, 4);
  return f;
}
// A point placed by a 3x4 affine matrix.
void Place(const float m[3][4], const float p[3], float out[3]) {
  for (int r = 0; r < 3; ++r) out[r] = m[r][0] * p[0] + m[r][1] * p[1] + m[r][2] * p[2] + m[r][3];
}
}  // namespace

void SetDrawHooks(const DrawHooks& hooks) {
  std::lock_guard<std::mutex> g(g_hooksMu);
  g_hooks = hooks;
}
DrawHooks GetDrawHooks() {
  std::lock_guard<std::mutex> g(g_hooksMu);
  return g_hooks;
}

// Copies the totals of finished frames. Draws of the current frame are still in frame_ and not
// included.
Totals Census::Now() const {
  Totals t;
  t.frames = frames_;
  t.scene = sum_[kScene];
  t.classified = sum_[kClassified];
  t.vert = sum_[kVert];
  t.horz = sum_[kHorz];
  t.on = sum_[kOn];
  t.nearPlane = sum_[kNear];
  t.dep = sum_[kDep];
  t.noBounds = sum_[kNoBounds];
  t.unplaceable = sum_[kNoXform];
  t.palette = sum_[kPalette];
  return t;
}

// Tests whether a world draw's box lies wholly beyond one screen edge. Each scene draw ends in
// exactly one outcome: no bounds, dependent fetch, palette, no transform, near plane or
// classified. Together these add up to the scene count, so a new early return needs a counter of
// its own.
void Census::Add(const uint32_t c[16], int form, const ShaderMeta* vs, const uint32_t* regs,
                 const uint8_t* base, uint64_t frame, const DrawHooks& hooks, float scale,
                 FILE* out) {
  // Closes the previous frame as the geometry census does: only frames with scene draws enter the
  // sums.
  if (int64_t(frame) != lastFrame_) {
    if (lastFrame_ != -1 && frame_[kScene] > 0) {
      for (int k = 0; k < kFigures; ++k) sum_[k] += frame_[k];
      ++frames_;
      maxVert_ = std::max(maxVert_, frame_[kVert]);
      maxScene_ = std::max(maxScene_, frame_[kScene]);
      if (frames_ == 30 || frames_ % 600 == 0) DumpNow(scale, out);
    }
    for (uint64_t& v : frame_) v = 0;
    lastFrame_ = int64_t(frame);
  }
  if (form != 2) return;
  ++frame_[kScene];
  if (!vs || vs->attributes.empty()) {
    ++frame_[kNoBounds];
    return;
  }
  const VertexAttr& a = vs->attributes[0];
  const uint32_t fmt = a.format & 0xFFu;
  if (a.fetchSlot >= 96 || (fmt != 57 && fmt != 38) || a.indirect) {
    ++frame_[kNoBounds];
    return;
  }
  // An indirect fetch anywhere suggests positions that depend on other data, so the box from the
  // raw stream would not describe what is drawn.
  for (const VertexAttr& f : vs->attributes)
    if (f.indirect) {
      ++frame_[kDep];
      return;
    }
  const uint32_t slot = hooks.fetchSlot ? hooks.fetchSlot(a.fetchSlot) : a.fetchSlot;
  uint32_t va = 0, size = 0;
  if (slot >= 96 || !rtcensus::StreamRange(regs[kVertexFetch + 2 * slot],
                                           regs[kVertexFetch + 2 * slot + 1], &va, &size)) {
    ++frame_[kNoBounds];
    return;
  }
  const uint64_t key =
      uint64_t(va) << 32 | uint64_t(size) << 2 | (regs[kVertexFetch + 2 * slot] & 3u);
  Rec& rec = streams_[key];
  const uint8_t* bytes = base + va;
  const uint64_t h = rtcensus::HashBytes(bytes, size);
  // Scans again when the content changed, and also while no scan has yet given a box. The hash is
  // taken on every draw, so a rewrite within a frame is noticed too.
  if (!rec.s.boundsValid || !rec.hashSet || h != rec.hash) {
    // Only replacing a valid box counts as a rescan; first scans and repeated failures do not.
    if (rec.s.boundsValid && rec.hashSet && h != rec.hash) {
      ++rec.rescans;
      ++rescans_;
      ++frame_[kStale];
    }
    rec.s.bytes = size;
    rec.s.strideDw = uint32_t(std::max(0, a.strideDwords));
    rec.s.offsetDw = a.offsetDwords;
    // Cleared because ScanBounds would otherwise widen the old box and keep positions that no
    // longer exist.
    rec.s.boundsValid = false;
    rtcensus::ScanBounds(rec.s, bytes, size);
  }
  rec.hash = h;
  rec.hashSet = true;
  if (!rec.s.boundsValid) {
    ++frame_[kNoBounds];
    return;
  }
  static float file[kFloatRegs][4];  // under the census mutex
  // Takes the whole float register file from the raw words, since PlaceBox may index any register
  // in it.
  std::memcpy(file, regs + kFloatConstants, sizeof file);
  float m[3][4];
  if (!PlaceBox(vs, file, m)) {
    // Separates shaders declined for their palette from those without a usable transform.
    ++frame_[vs->hasWorldXform && vs->xformPaletteMask != 0 ? kPalette : kNoXform];
    return;
  }
  float proj[16];
  for (int i = 0; i < 16; ++i) proj[i] = Bits(c[i]);
  // Works on the local copy, so the box is tested with the projection as the hook changes it while
  // the registers stay untouched.
  if (hooks.patchProjection) hooks.patchProjection(proj, regs);
  // Each flag starts true and survives only if all eight corners lie beyond that edge. A box with
  // corners beyond different edges counts as on screen, so the off-screen figures lean low.
  bool left = true, right = true, below = true, above = true;
  for (int corner = 0; corner < 8; ++corner) {
    // The three bits of corner choose the minimum or maximum on x, y and z: corner 5 is maximum x,
    // minimum y, maximum z.
    const float p[3] = {(corner & 1) ? rec.s.mx[0] : rec.s.mn[0],
                        (corner & 2) ? rec.s.mx[1] : rec.s.mn[1],
                        (corner & 4) ? rec.s.mx[2] : rec.s.mn[2]};
    float w3[3];
    Place(m, p, w3);
    float clip[4];
    for (int r = 0; r < 4; ++r)
      clip[r] =
          proj[4 * r] * w3[0] + proj[4 * r + 1] * w3[1] + proj[4 * r + 2] * w3[2] + proj[4 * r + 3];
    const float w = clip[3];
    // A corner at or behind the eye makes the comparisons with w meaningless, so the draw is
    // declined. The negated form catches NaN as well.
    if (!(w > 0)) {
      ++frame_[kNear];
      return;
    }
    // A scale below 1 narrows the screen: with w = 10 and scale 0.5, a corner at x = 7 counts as
    // outside.
    const float bound = w * scale;
    left &= clip[0] < -bound;
    right &= clip[0] > bound;
    below &= clip[1] < -bound;
    above &= clip[1] > bound;
  }
  ++frame_[kClassified];
  // A draw can be off screen both ways and is then counted in both, so the two figures plus
  // on-screen may exceed the classified count.
  const bool vertical = above || below, horizontal = left || right;
  if (vertical) ++frame_[kVert];
  if (horizontal) ++frame_[kHorz];
  if (!vertical && !horizontal) ++frame_[kOn];
  // Describes the first 12 horizontal misses of the whole run, to help check whether boxes are
  // being placed correctly.
  if (horizontal && offenders_ < 12) {
    ++offenders_;
    float centre[3], extent[3], placed[3];
    for (int k = 0; k < 3; ++k) {
      centre[k] = (rec.s.mn[k] + rec.s.mx[k]) * 0.5f;
      extent[k] = rec.s.mx[k] - rec.s.mn[k];
    }
    Place(m, centre, placed);
    std::fprintf(out,
                 "[vcull]   offender %llu: object box centre (%.0f %.0f %.0f) extent (%.0f %.0f "
                 "%.0f) -> placed at (%.0f %.0f %.0f)  va=%08X stride=%u xfCount=%u "
                 "rescans=%llu\n",
                 (unsigned long long)offenders_, centre[0], centre[1], centre[2], extent[0],
                 extent[1], extent[2], placed[0], placed[1], placed[2], va, rec.s.strideDw,
                 unsigned(vs->xformStageCount), (unsigned long long)rec.rescans);
  }
}

namespace {
std::mutex g_mu;
Census& TheCensus() {
  // Never deleted, so a report made late in shutdown still finds it.
  static Census* c = new Census;
  return *c;
}
}  // namespace
}  // namespace vcull

bool VerticalWasteCensusArmed() {
  // Evaluated once, so the notice is printed a single time, on the first query.
  static const bool on = [] {
    const bool set = std::getenv("TG_VK_VCULL_CENSUS") != nullptr;
    if (set)
      std::fputs(
          "[vcull] TG_VK_VCULL_CENSUS=1 — the vertical-waste census is ARMED; this is a "
          "DIAGNOSTIC arm, so no frame time from this run is quotable\n",
          stderr);
    return set;
  }();
  return on;
}

// Hooks, scale and form are obtained before the census lock is taken, so g_hooksMu and g_mu are
// not held together.
void VerticalWasteCensus(const uint32_t c[16], const ShaderMeta* vs, const rtcensus::Draw& d,
                         const uint32_t* regs, const uint8_t* base) {
  (void)d;
  if (!VerticalWasteCensusArmed()) return;
  float bEff = 0;
  const census::XformClassifier classify = census::g_classifier.load();
  const int form = classify ? classify(c, &bEff) : 0;
  const vcull::DrawHooks hooks = vcull::GetDrawHooks();
  const float scale = vcull::ClipScale();
  std::lock_guard<std::mutex> g(vcull::g_mu);
  vcull::TheCensus().Add(c, form, vs, regs, base, R ? R->frameNo : 0, hooks, scale, stderr);
}

// Prints on demand under the same lock as the per-draw path, so it cannot see a half-added draw.
void VerticalWasteCensusReport(FILE* out) {
  const float scale = vcull::ClipScale();
  std::lock_guard<std::mutex> g(vcull::g_mu);
  vcull::TheCensus().DumpNow(scale, out);
}
