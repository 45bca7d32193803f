// The field-of-view census, the geometry census's stream reading and bounds, and the
// vertical-waste census's clip scale and block.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/cpu/core/clock.h"
#include "runtime/gpu/vulkan/census_internal.h"

namespace census {
namespace {
std::atomic<XformClassifier> g_classifier{nullptr};
float F(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
double Len3(const uint32_t* row) {
  const double x = F(row[0]), y = F(row[1]), z = F(row[2]);
  return std::sqrt(x * x + y * y + z * z);
}
}  // namespace

void SetXformClassifier(XformClassifier f) { g_classifier.store(f); }

double VfovDeg(double bEff) { return bEff > 0 ? 2.0 * std::atan(1.0 / bEff) * 57.29578 : 0.0; }

void Fov::Add(const uint32_t c[16], uint32_t depth, int form, float bEff, int64_t nowNs,
              FILE* out) {
  if (form == 0) {
    if (missWanted_ < 1) return;
    std::lock_guard<std::mutex> g(missMu_);
    if (missKeys_.size() >= missWanted_) return;
    if (!missKeys_.insert({c[0], c[5], c[10], c[15]}).second) return;
    const double n0 = Len3(c), n1 = Len3(c + 4), n3 = Len3(c + 12);
    std::fprintf(out, "[fov-miss] #%zu depth=%X ratio01=%.4f n0=%.4f n1=%.4f n3=%.4f\n",
                 missKeys_.size(), depth & 7u, n1 > 0 ? n0 / n1 : 0.0, n0, n1, n3);
    for (int r = 0; r < 4; ++r)
      std::fprintf(out, "  [% .4f % .4f % .4f % .4f]\n", F(c[4 * r]), F(c[4 * r + 1]),
                   F(c[4 * r + 2]), F(c[4 * r + 3]));
    return;
  }
  const uint32_t dm = depth & 6u;
  const std::array<uint32_t, 5> key = form == 1
                                          ? std::array<uint32_t, 5>{c[0], c[5], c[10], c[11], dm}
                                          : std::array<uint32_t, 5>{0xC0320051u, 0, 0, 0, dm};
  std::lock_guard<std::mutex> g(mu_);
  if (form == 2) {
    if (std::fabs(bEff - lastBEff_) > std::max(1e-6f, bEff) * 0.005f) {
      if (!haveSecond_ || nowNs - secondStart_ >= 1'000'000'000) {
        haveSecond_ = true;
        secondStart_ = nowNs;
        linesThisSecond_ = 0;
      }
      if (linesThisSecond_ < 20) {
        ++linesThisSecond_;
        std::fprintf(out, "[fov-composite] bEff %.4f -> %.4f (vfov %.2f -> %.2f deg)\n", lastBEff_,
                     bEff, VfovDeg(lastBEff_), VfovDeg(bEff));
      }
    }
    lastBEff_ = bEff;
  }
  uint64_t& count = counts_[key];
  if (count++ == 0)
    std::fprintf(out, "[fov-census] #%zu form=%s bEff=%.6f (vfov=%.2f deg) ztest=%u zwrite=%u\n",
                 counts_.size(), form == 1 ? "raw" : "composite", bEff, VfovDeg(bEff),
                 (depth >> 1) & 1u, (depth >> 2) & 1u);
  if (++calls_ % 200000 == 0)
    for (const auto& [k, n] : counts_)
      std::fprintf(out, "[fov-census] count: A=%08X B=%08X z=%08X/%08X depth=%X -> %llu draws\n",
                   k[0], k[1], k[2], k[3], k[4], (unsigned long long)n);
}

}  // namespace census

void FovCensusArmedCall(const uint32_t c[16], uint32_t depth) {
  static census::Fov fov([] {
    const char* v = std::getenv("TG_VK_FOV_MISS");
    return v ? std::strtoull(v, nullptr, 10) : 0ull;
  }());
  float bEff = 0;
  const census::XformClassifier classify = census::g_classifier.load();
  const int form = classify ? classify(c, &bEff) : 0;
  fov.Add(c, depth, form, bEff, SteadyNs(), stderr);
}

namespace rtcensus {

void ScanBounds(StreamRec& rec, const uint8_t* bytes, uint64_t length) {
  if (rec.strideDw == 0) return;
  const uint64_t stride = uint64_t(rec.strideDw) * 4;
  const uint64_t vertices = std::min<uint64_t>(length / stride, 65536);
  for (uint64_t v = 0; v < vertices; ++v) {
    const uint64_t at = v * stride + uint64_t(rec.offsetDw) * 4;
    if (at + 12 > length) break;
    float p[3];
    for (int i = 0; i < 3; ++i) {
      const uint8_t* b = bytes + at + 4 * i;
      const uint32_t w = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
      std::memcpy(&p[i], &w, 4);
    }
    bool ok = true;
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
    rec.boundsValid = true;
  }
}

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

bool StreamRange(uint32_t word0, uint32_t word1, uint32_t* address, uint32_t* size) {
  if (word0 <= 3) return false;
  const uint32_t bytes = word1 & 0x3FFFFFCu;
  if (bytes == 0) return false;
  const uint32_t va = (word0 & 0x1FFFFFFCu) + 0xA0000000u;
  // In 64 bits: a 32-bit sum wraps for streams that end past guest memory.
  if (uint64_t(va) + bytes >= 0xBFFF0001ull) return false;
  *address = va;
  *size = bytes;
  return true;
}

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

uint64_t HashBytes(const uint8_t* bytes, uint64_t length) {
  uint64_t h = 0x14650fb0739d0383ull;
  for (uint64_t i = 0; i < length; ++i) h = (h ^ bytes[i]) * 0x100000001B3ull;
  return h;
}

}  // namespace rtcensus

namespace vcull {

float ClipScaleFrom(const char* text, FILE* out) {
  if (!text) return 1.0f;
  const double v = std::strtod(text, nullptr);
  std::fprintf(out,
               "[vcull] TG_VK_VCULL_SCALE=%g — the clip bound is scaled; this is the MECHANICAL "
               "control, not a measurement\n",
               v);
  return v > 0 ? float(v) : 1.0f;
}

float ClipScale() {
  static const float s = ClipScaleFrom(std::getenv("TG_VK_VCULL_SCALE"), stderr);
  return s;
}

void Dump(const Totals& now, Totals& prev, uint64_t rescans, float scale, FILE* out) {
  if (now.frames == 0) {
    std::fputs("[vcull] no world frames seen\n", out);
    return;
  }
  const uint64_t frames = now.frames - prev.frames;
  const auto rate = [&](uint64_t a, uint64_t b) {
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
  prev = now;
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
