// Picture instruments that act on keys and on what the picture shows: the black and dark
// detectors, the F8 burst, the F9 capture with its picture and pose, the sky asymmetry and
// the depth snapshot pictures.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/hooks/entry/entry.h"
#include "runtime/gpu/vulkan/picture_internal.h"

namespace picture {
namespace {
// The checked readers: an unusable value keeps the fallback with one warning line.
double EnvReal(const char* name, double fallback) {
  return Env_Float(name, fallback, -DBL_MAX, DBL_MAX);
}
long long EnvInt(const char* name, long long fallback) {
  return Env_Signed(name, fallback, INT64_MIN, INT64_MAX);
}
std::string EnvText(const char* name) {
  // getenv gives null for an unset variable, and a std::string must not be built from null, so
  // unset and empty look the same to callers.
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

Sample SamplePicture(const uint8_t* rgba, size_t bytes) {
  Sample s;
  uint64_t samples = 0, lit = 0, luma = 0;
  // A step of 64 bytes is 16 RGBA pixels, so a 1920x1080 picture (8294400 bytes) yields 129600
  // samples. The off + 4 test keeps the last read inside the buffer.
  for (size_t off = 0; off + 4 <= bytes; off += 64) {
    const uint32_t r = rgba[off], g = rgba[off + 1], b = rgba[off + 2];
    ++samples;
    if (r | g | b) ++lit;
    // The weights add up to 256, so the shift brings white back to exactly 255. The fraction is
    // dropped per sample: a pixel of (0, 0, 1) counts as lit but adds 0 luma.
    luma += (77 * r + 150 * g + 29 * b) >> 8;
  }
  if (samples) {
    s.litPct = double(lit) * 100.0 / double(samples);
    s.meanLuma = double(luma) / double(samples);
  }
  return s;
}

DetectorConfig DetectorConfigFromEnv() {
  DetectorConfig c;
  // Presence alone arms a detector, even with an empty value. The same variable's value is then
  // read as the floor, so TG_VK_SNAP_ON_BLACK=1 arms it with a floor of 1% lit.
  c.black = std::getenv("TG_VK_SNAP_ON_BLACK") != nullptr;
  c.dark = std::getenv("TG_VK_SNAP_ON_DARK") != nullptr;
  c.blackFloor = EnvReal("TG_VK_SNAP_ON_BLACK", 0.5);
  // Written as a negated test so that NaN also falls back, along with zero and negatives. The
  // detector compares with "below the floor", which a percentage can never be at 0.
  if (!(c.blackFloor > 0)) c.blackFloor = 0.5;
  c.blackLit = EnvReal("TG_VK_SNAP_ON_BLACK_LIT", 20);
  c.blackMax = int(EnvInt("TG_VK_SNAP_ON_BLACK_MAX", 4));
  c.darkFloor = EnvReal("TG_VK_SNAP_ON_DARK", 8);
  if (!(c.darkFloor > 0)) c.darkFloor = 8;
  c.darkLit = EnvReal("TG_VK_SNAP_ON_DARK_LIT", 20);
  c.darkMax = int(EnvInt("TG_VK_SNAP_ON_DARK_MAX", 3));
  c.darkAfterMs = EnvReal("TG_VK_SNAP_ON_DARK_AFTER_MS", 0);
  return c;
}

// Both detectors work with two thresholds: a bright enough frame arms them, a frame under the
// floor fires and disarms them, and values in between change nothing. With the default black
// settings, lit values of 60, 0.2, 0.1, 30, 0.3 fire at 0.2 and 0.3 only. A picture that is black
// from the start never fires, since no lit frame came first.
bool Detectors::Check(uint64_t frame, const Sample& s, int64_t nowMs, FILE* out) {
  bool trigger = false;
  if (cfg_.black) {
    if (seenLit_ && s.litPct < cfg_.blackFloor && budget_ >= 1 && blackLeft_ > 0) {
      --budget_;
      --blackLeft_;
      seenLit_ = false;
      std::fprintf(out,
                   "[vk] SNAP_ON_BLACK: frame %llu went black (%.3f%% lit, floor %.2f%%) — "
                   "dumping the resolve chain (%d episode dumps left)\n",
                   (unsigned long long)frame, s.litPct, cfg_.blackFloor, blackLeft_);
      trigger = true;
    }
    // Arming comes after the firing test, so a frame cannot arm the detector and fire it in the
    // same call.
    if (s.litPct >= cfg_.blackLit) {
      seenLit_ = true;
      budget_ = 2;
    }
  }
  if (cfg_.dark) {
    // The delay counts from the first frame checked here, not from the start of the process.
    if (!started_) {
      started_ = true;
      firstMs_ = nowMs;
    }
    // During the delay bright frames still arm the detector, so a dark frame right after it can
    // fire. The return passes on trigger rather than false because the black detector may already
    // have fired on this frame.
    if (double(nowMs - firstMs_) < cfg_.darkAfterMs) {
      if (s.meanLuma >= cfg_.darkLit) seenBright_ = true;
      return trigger;
    }
    if (seenBright_ && s.meanLuma < cfg_.darkFloor && darkLeft_ > 0) {
      --darkLeft_;
      seenBright_ = false;
      // A dark dump owes one dump of the next bright frame for comparison. With the default
      // levels, mean lumas of 40, 5, 6, 25 dump at 5 and again at 25; only the first of the two is
      // taken from darkLeft_.
      oweBright_ = true;
      std::fprintf(out,
                   "[vk] SNAP_ON_DARK: frame %llu went DARK (mean luma %.2f, floor %.2f, %.2f%% "
                   "lit) — dumping the resolve chain (%d left)\n",
                   (unsigned long long)frame, s.meanLuma, cfg_.darkFloor, s.litPct, darkLeft_);
      trigger = true;
    }
    if (s.meanLuma >= cfg_.darkLit) {
      if (oweBright_) {
        oweBright_ = false;
        std::fprintf(out,
                     "[vk] SNAP_ON_DARK: frame %llu is the BRIGHT REFERENCE for the episode "
                     "above (mean luma %.2f, %.2f%% lit)\n",
                     (unsigned long long)frame, s.meanLuma, s.litPct);
        trigger = true;
      }
      seenBright_ = true;
    }
  }
  return trigger;
}

BurstConfig BurstConfigFromEnv() {
  BurstConfig c;
  c.dir = EnvText("TG_BURST_DUMP");
  // Negative values are raised to 0 before the cast, since -1 as an unsigned number would be an
  // enormous duration.
  c.ms = uint64_t(std::max<long long>(0, EnvInt("TG_BURST_DUMP_MS", 1000)));
  c.max = uint32_t(std::max<long long>(0, EnvInt("TG_BURST_DUMP_MAX", 300)));
  // Only the exact text "0" turns the census off; unset or anything else leaves it on.
  c.census = EnvText("TG_BURST_CENSUS") != "0";
  const long long every = EnvInt("TG_BURST_CENSUS_EVERY", 1);
  // Zero and negatives become 1 because OnFrame uses this as the divisor of a remainder.
  c.censusEvery = every < 2 ? 1 : uint32_t(every);
  return c;
}

void Burst::OnKey(const BurstConfig& c, uint64_t frame, uint32_t framesInFlight, int64_t nowMs,
                  uint64_t& readbackUntil, uint64_t& captureArms, FILE* out) {
  // The second press closes nothing itself. It sets the deadline to 0, so the next OnFrame still
  // saves its picture, finds the time up and calls Finish. The configuration passed with this
  // press is ignored.
  if (running_) {
    std::fprintf(out, "[vk] burst #%u: stopped early by a second F8 (%u frames)\n", number_,
                 frames_);
    deadlineMs_ = 0;
    return;
  }
  cfg_ = c;
  running_ = true;
  ++number_;
  frames_ = 0;
  noPixels_ = 0;
  // At frame 100 with 2 frames in flight this asks for readback up to 104. Taking the maximum
  // keeps a later limit that a capture has already set in the same variable.
  readbackUntil = std::max(readbackUntil, frame + framesInFlight + 2);
  ++captureArms;
  // Time runs from the key press, so frames that arrive before any pixels are read back use it up
  // too.
  deadlineMs_ = nowMs + int64_t(c.ms);
  // The error_code overload reports failure without throwing. The result is not tested here; a
  // missing directory shows up as files that fail to open below.
  std::error_code ec;
  std::filesystem::create_directories(c.dir, ec);
  char path[4096];
  std::snprintf(path, sizeof path, "%s/burst%02u_manifest.txt", c.dir.c_str(), number_);
  // The burst goes on without a manifest: OnFrame and Finish both test the pointer, and the ARMED
  // line tells the user.
  manifest_ = std::fopen(path, "w");
  if (manifest_)
    std::fputs(
        "# file frame draws vertices drawFingerprint cameraFingerprint meanLuma "
        "distinctColours pixelHash\n",
        manifest_);
  if (c.census) {
    std::snprintf(path, sizeof path, "%s/burst%02u_census.txt", c.dir.c_str(), number_);
    census_ = std::fopen(path, "w");
    if (census_)
      std::fputs(
          "# every draw of every burst frame, fN <census line>. Same fields as a capture "
          "census; v0= is the first vertex's first three dwords, the identity that "
          "survives a camera move.\n",
          census_);
    else
      std::fprintf(out,
                   "[vk] burst #%u: cannot open its census file — the issued-or-discarded half "
                   "of the answer will be missing\n",
                   number_);
    censusLines_ = 0;
  }
  std::fprintf(out, "[vk] burst #%u ARMED: every presented frame for %llu ms into %s%s\n", number_,
               (unsigned long long)c.ms, c.dir.c_str(),
               manifest_ ? ""
                         : "  — !! the manifest could not be opened, so the frames will have no "
                           "draw data beside them");
}

void Burst::OnFrame(const Frame& f, int64_t nowMs, FILE* out) {
  if (!running_) return;
  if (f.pixels) {
    char path[4096];
    // The second number is the picture's index within the burst and the last is the renderer's
    // frame, so the first picture of burst 1 at frame 1234 is burst01_0000_f001234.ppm.
    std::snprintf(path, sizeof path, "%s/burst%02u_%04u_f%06llu.ppm", cfg_.dir.c_str(), number_,
                  frames_, (unsigned long long)f.frame);
    WritePpm(path, f.pixels, f.width, f.height);
    if (manifest_) {
      // The manifest holds bare file names, so its rows stay valid when the whole directory is
      // moved.
      const char* slash = std::strrchr(path, '/');
      std::fprintf(manifest_, "%s %llu %llu %llu %016llx %016llx\n", slash ? slash + 1 : path,
                   (unsigned long long)f.frame, (unsigned long long)f.draws,
                   (unsigned long long)f.verts, (unsigned long long)f.drawHash,
                   (unsigned long long)f.cameraHash);
    }
    // Only frames with pixels are counted, so frames without them neither use up the picture limit
    // nor leave gaps in the file numbers.
    ++frames_;
  } else {
    ++noPixels_;
  }
  // The limit is tested after the picture is saved, so a maximum of 300 gives 300 pictures.
  if (nowMs >= deadlineMs_ || frames_ >= cfg_.max) Finish(out);
  // Decided at the end of one frame for the draws that follow, and after Finish so that a closed
  // burst switches it off. With censusEvery 3, it turns true once 3, 6 or 9 pictures are saved,
  // and also while frames_ is still 0.
  censusThisFrame_ = running_ && census_ && frames_ % cfg_.censusEvery == 0;
}

void Burst::Finish(FILE* out) {
  running_ = false;
  if (manifest_) std::fclose(manifest_);
  manifest_ = nullptr;
  if (census_) {
    // A pointer obtained earlier from CensusFile is dead from here on; callers must fetch it anew
    // and expect null.
    std::fclose(census_);
    census_ = nullptr;
    std::fprintf(out, "[vk] burst #%u census: %llu draw lines\n", number_,
                 (unsigned long long)censusLines_);
  }
  // The newline is held back when frames without pixels were counted, so the note below continues
  // the same line.
  std::fprintf(out, "[vk] burst #%u DONE: %u frames into %s — read it with tools/burst_read%s",
               number_, frames_, cfg_.dir.c_str(), noPixels_ ? "" : "\n");
  if (noPixels_)
    std::fprintf(out,
                 " (+%llu frame(s) at the start with no readback pixels yet — expected, see the "
                 "readback predicate; more than 2 or 3 means the F8 arm is not reaching the "
                 "predicate)\n",
                 (unsigned long long)noPixels_);
}

// A positive result means the left side is brighter. Heights below 4 still use one row, and an
// empty picture gives 0.
double SkyAsymmetry(const uint8_t* rgba, uint32_t width, uint32_t height) {
  const uint32_t rows = std::max<uint32_t>(1, height / 4);
  const uint32_t half = width / 2;
  double left = 0, right = 0;
  uint64_t nl = 0, nr = 0;
  for (uint32_t y = 0; y < std::min(rows, height); ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = rgba + (size_t(y) * width + x) * 4;
      // These are the Rec. 709 luma weights, unlike the integer weights in SamplePicture, so the
      // two figures are not directly comparable.
      const double l = 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
      // With an odd width the middle column goes to the right: width 5 splits into 2 and 3
      // columns. Separate counts keep the averages fair.
      if (x < half) {
        left += l;
        ++nl;
      } else {
        right += l;
        ++nr;
      }
    }
  return (nl ? left / double(nl) : 0.0) - (nr ? right / double(nr) : 0.0);
}

void SkyCounters::Add(double a) {
  ++frames;
  absSum += std::fabs(a);
  if (haveLast) {
    // A flip needs two consecutive values beyond 0.25 on opposite sides. 0.3 then -0.3 counts, but
    // 0.3, 0.1, -0.3 does not, because 0.1 has replaced the last value.
    if ((last > 0.25 && a < -0.25) || (last < -0.25 && a > 0.25)) ++flips;
    const double step = std::fabs(a - last);
    // The first value has no predecessor, so stepSum holds one term fewer than frames; divide
    // accordingly when averaging.
    stepSum += step;
    maxStep = std::max(maxStep, step);
  }
  last = a;
  haveLast = true;
}

CaptureConfig CaptureConfigFromEnv() {
  CaptureConfig c;
  c.captureDir = EnvText("TG_CAPTURE_KEY");
  // TG_CAPTURE_KEY takes precedence: when it is set, snapshots and census go to its directory and
  // the two single-purpose variables are not read.
  c.snapDir = c.captureDir.empty() ? EnvText("TG_VK_SNAP_DUMP") : c.captureDir;
  c.censusPath =
      c.captureDir.empty() ? EnvText("TG_VK_DRAW_CENSUS") : c.captureDir + "/capture.census";
  c.snapFrame = uint64_t(std::max<long long>(0, EnvInt("TG_VK_SNAP_FRAME", 600)));
  c.censusEvery = uint64_t(std::max<long long>(0, EnvInt("TG_VK_DRAW_CENSUS_EVERY", 0)));
  c.censusFrame = uint64_t(std::max<long long>(0, EnvInt("TG_VK_CENSUS_FRAME", 0)));
  c.drawId = std::getenv("TG_VK_DRAW_ID") != nullptr;
  return c;
}

// Runs at the end of a frame and arms the next one, hence the frame + 1 throughout. The order
// matters: new requests are taken first, then an old census is closed, then the snapshot dump due
// is settled.
bool Capture::Control(uint64_t frame, uint64_t draws, bool f9, uint32_t framesInFlight,
                      bool drawIdPipeline, uint64_t& readbackUntil, uint64_t& captureArms,
                      FILE* out) {
  if (!cfg_.captureDir.empty() && !announced_) {
    announced_ = true;
    std::error_code ec;
    std::filesystem::create_directories(cfg_.captureDir, ec);
    std::fprintf(out,
                 "[vk] TG_CAPTURE_KEY armed: press F9 to capture the picture, the per-draw "
                 "census and every resolve snapshot of one frame into %s\n",
                 cfg_.captureDir.c_str());
  }
  // The remainder is taken of the frame to be captured: with censusEvery 100, the end of frame 99
  // arms frame 100.
  bool request = f9 || (cfg_.censusEvery > 0 && (frame + 1) % cfg_.censusEvery == 0) || request_;
  request_ = false;
  bool oneShot = false;
  // The comparison is "at or past", so the one-shot still happens if the exact frame was missed.
  // It stays separate from request because it arms the census and picture but no snapshot dump.
  if (cfg_.censusFrame > 0 && !oneShotDone_ && frame + 1 >= cfg_.censusFrame) {
    oneShotDone_ = true;
    oneShot = true;
  }
  // Only one census is open at a time. F9 at the end of frame 100 arms 101, which is released at
  // the end of 102, so presses at the ends of 101 and 102 start no new census. The census path is
  // required even for the picture.
  if ((request || oneShot) && !cfg_.censusPath.empty() && censusFrame_ == 0) {
    // The two numbers start equal but end separately: the census is released below, the picture by
    // PictureTaken.
    censusFrame_ = pictureFrame_ = frame + 1;
    readbackUntil = std::max(readbackUntil, frame + framesInFlight + 2);
    ++captureArms;
    if (cfg_.drawId && drawIdPipeline) {
      drawIdRequest = true;
      std::fputs(
          "[vk] F9: the next recorded frame will be a DRAW-ID map (read it with "
          "tools/drawid_read)\n",
          out);
    }
    std::fprintf(out,
                 "[vk] F9: capturing frame %llu -> picture, %llu-draw census and every resolve "
                 "snapshot\n",
                 (unsigned long long)(frame + 1), (unsigned long long)draws);
  }
  if (request && cfg_.snapDir.empty() && cfg_.censusPath.empty() && !toldNothing_) {
    toldNothing_ = true;
    std::fputs(
        "[vk] F9 pressed but neither TG_VK_SNAP_DUMP nor TG_VK_DRAW_CENSUS is set — "
        "nothing was dumped\n",
        out);
  }
  // The census frame is done once a later frame ends. A census file that never opened must
  // not hold the capture armed for the rest of the run.
  if (censusFrame_ != 0 && censusFrame_ < frame) {
    if (censusFile) {
      std::fclose(censusFile);
      censusFile = nullptr;
      std::fprintf(out, "[vk] draw census written: %llu draws of frame %llu\n",
                   (unsigned long long)censusLines, (unsigned long long)censusFrame_);
    }
    censusLines = 0;
    censusFrame_ = 0;
  }
  bool dumpNow = false;
  if (!cfg_.captureDir.empty()) {
    // The dump due now runs before a new request moves the due frame on, so two presses in a
    // row dump both frames.
    if (snapshotDumpFrame_ != 0 && snapshotDumpFrame_ == frame) {
      // Presses at the ends of frames 100 and 101 show why this comes first: at 101 the dump for
      // 101 is released, then the due frame moves to 102.
      snapshotDumpFrame_ = 0;
      dumpNow = true;
    }
    if (request) snapshotDumpFrame_ = frame + 1;
  } else {
    // Without a capture directory nothing is deferred, and the dump covers the frame that has just
    // ended.
    dumpNow = request;
  }
  // Nothing in this class sets drawIdActive. Once a frame ends with it set, the map is over after
  // that single frame, and its number is kept so the picture can be told apart from a normal one.
  if (drawIdActive) {
    drawIdActive = drawIdRequest = false;
    drawIdFrame = frame;
  }
  return dumpNow;
}

// Picture and pose share a name built from the frame number and fail independently: a lost picture
// is logged and the pose is still written.
void WriteCapture(const std::string& dir, const Frame& f, const Pose& pose, bool drawIdFrame,
                  FILE* out) {
  char path[4096];
  std::snprintf(path, sizeof path, "%s/capture_%06llu.ppm", dir.c_str(),
                (unsigned long long)f.frame);
  if (WritePpm(path, f.pixels, f.width, f.height))
    std::fprintf(out, "[vk] capture: wrote %s (%ux%u)%s\n", path, f.width, f.height,
                 drawIdFrame ? " — NOT A PICTURE: TG_VK_DRAW_ID painted this frame's draw "
                               "indices, so read the drawid_* snapshot instead"
                             : "");
  else
    std::fprintf(out, "[vk] capture: CANNOT WRITE %s — the picture is LOST\n", path);
  std::snprintf(path, sizeof path, "%s/capture_%06llu.pose", dir.c_str(),
                (unsigned long long)f.frame);
  FILE* file = std::fopen(path, "w");
  if (!file) {
    std::fprintf(out, "[vk] capture: CANNOT WRITE %s — the pose is LOST\n", path);
    return;
  }
  std::fprintf(file, "# frame %llu  cameraFingerprint %016llx  drawFingerprint %016llx\n",
               (unsigned long long)pose.frame, (unsigned long long)pose.cameraHash,
               (unsigned long long)pose.drawHash);
  std::fputs(
      "# vc[i]  = constants at the frame's FIRST draw (usually the SHADOW pass: its view "
      "matrix is the LIGHT's)\n",
      file);
  std::fprintf(file,
               "# bvc[i] = constants at the frame's BIGGEST draw (%u verts) — the SCENE camera. "
               "Prefer these.\n",
               pose.biggestVerts);
  for (unsigned i = 0; i < 16; ++i)
    std::fprintf(file, "%s%-2u %.6f %.6f %.6f %.6f\n", "vc", i, pose.firstVc[i][0],
                 pose.firstVc[i][1], pose.firstVc[i][2], pose.firstVc[i][3]);
  for (unsigned i = 0; i < 16; ++i)
    std::fprintf(file, "%s%-2u %.6f %.6f %.6f %.6f\n", "bvc", i, pose.biggestVc[i][0],
                 pose.biggestVc[i][1], pose.biggestVc[i][2], pose.biggestVc[i][3]);
  float xyz[3] = {};
  int64_t ageMs = 0;
  // A failed lookup leaves a comment line instead of coordinates, so a zero position cannot be
  // mistaken for a real one.
  if (TG_DebugPlayerPos(xyz, &ageMs))
    std::fprintf(file,
                 "player_pos %.4f %.4f %.4f   # read %lld ms before this capture, via "
                 "getplayerinfo's vtable[0x18]\n",
                 xyz[0], xyz[1], xyz[2], (long long)ageMs);
  else
    std::fputs("# player_pos UNAVAILABLE — no level running, or the lookup failed\n", file);
  const uint32_t object = TG_DebugWritePlayerObject(file, 2048);
  // Buffered text may first fail to reach the disk on the final flush, so success is logged only
  // after fclose returns 0.
  const bool ok = std::fclose(file) == 0;
  if (ok)
    std::fprintf(out, "[vk] capture: wrote %s (camera + player object %08X)\n", path, object);
  else
    std::fprintf(out, "[vk] capture: CANNOT WRITE %s — the pose is LOST\n", path);
}

DepthPicture DecodeDepth(const uint8_t* texels, uint32_t width, uint32_t height, bool d32) {
  DepthPicture d;
  const size_t n = size_t(width) * height;
  d.depth.resize(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t w;
    // Copying the bytes avoids reading through a pointer that may not be aligned for 32-bit
    // access.
    std::memcpy(&w, texels + 4 * i, 4);
    float v;
    // Both layouts take 4 bytes a texel. With d32 the word already is a float; otherwise its low
    // 24 bits are scaled to 0..1 and the top byte is ignored, so 0xFFFFFF gives 1.0.
    if (d32)
      std::memcpy(&v, &w, 4);
    else
      v = float(double(w & 0xFFFFFFu) / 16777215.0);
    d.depth[i] = v;
  }
  const float inf = std::numeric_limits<float>::infinity();
  float mn = inf, mx = -inf, lmn = inf, lmx = -inf, rmn = inf, rmx = -inf;
  const uint32_t half = width / 2;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const float v = d.depth[size_t(y) * width + x];
      // The argument order matters: std::min and std::max return the first argument when the
      // comparison fails, so a NaN texel leaves the running value alone. Swapped, a NaN would
      // replace it.
      mn = std::min(mn, v);
      mx = std::max(mx, v);
      if (x < half) {
        lmn = std::min(lmn, v);
        lmx = std::max(lmx, v);
      } else {
        rmn = std::min(rmn, v);
        rmx = std::max(rmx, v);
      }
    }
  // An empty picture or half still holds its infinite starting values, which become 0 here, as
  // does an infinite extreme from the texels.
  const auto fin = [](float v) { return std::isfinite(v) ? v : 0.0f; };
  d.min = fin(mn);
  d.max = fin(mx);
  d.leftMin = fin(lmn);
  d.leftMax = fin(lmx);
  d.rightMin = fin(rmn);
  d.rightMax = fin(rmx);
  // A flat picture would divide by zero; a range of 1 turns it evenly black instead. With depths
  // from 0.5 to 1.0, a texel of 0.75 gives 127.5, stored as 127.
  const double range = d.max - d.min > 0 ? double(d.max) - d.min : 1.0;
  d.grey.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const double g = (double(d.depth[i]) - d.min) * 255.0 / range;
    // NaN texels and values past the range stay inside a byte.
    d.grey[i] = uint8_t(std::isfinite(g) ? std::clamp(g, 0.0, 255.0) : 0.0);
  }
  return d;
}

DepthHalves MeasureHalves(const float* depth, uint32_t width, uint32_t height) {
  DepthHalves h;
  const uint32_t half = width / 2;
  bool seen[2] = {false, false};
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const float d = depth[size_t(y) * width + x];
      const int side = x < half ? 0 : 1;
      DepthHalf& o = side == 0 ? h.left : h.right;
      // The first texel of each side seeds its range. At width 1 the left half has no columns and
      // keeps its defaults.
      if (!seen[side]) {
        seen[side] = true;
        o.dmin = o.dmax = d;
      } else {
        o.dmin = std::min(o.dmin, d);
        o.dmax = std::max(o.dmax, d);
      }
      // Texels at 0.999 or beyond still count towards the range above, but not towards the column
      // span.
      if (d < 0.999f) {
        ++o.near;
        if (o.minCol < 0 || long(x) < o.minCol) o.minCol = long(x);
        o.maxCol = std::max(o.maxCol, long(x));
      }
    }
  return h;
}

// At width 1920 the centre is 960, so the left half reaches the seam at column 959 and the right
// at 960. If the left has over 2000 near texels and reaches it while the right starts at 1100, the
// answer is "right". When both or neither reach it, there is no cut.
const char* SeamCut(const DepthHalves& h, uint32_t width) {
  const long centre = long(width / 2);
  const bool leftReaches = h.left.near > 0 && h.left.maxCol == centre - 1;
  const bool rightReaches = h.right.near > 0 && h.right.minCol == centre;
  if (h.left.near > 2000 && leftReaches && !rightReaches) return "right";
  if (h.right.near > 2000 && rightReaches && !leftReaches) return "left";
  return nullptr;
}

bool SeamCaptures::Want(uint64_t frame) {
  // last_ starts at 0, so the earliest accepted frame is 201 and the next 402. A refused call
  // changes nothing and does not restart the wait.
  if (count_ > 7 || frame <= last_ + 200) return false;
  last_ = frame;
  ++count_;
  return true;
}

bool WantsDepthFloats(uint32_t width, uint32_t height) {
  // Widening before the multiplication keeps large sizes from wrapping in 32 bits. 2560x1440
  // (3686400) passes, 3840x2160 (8294400) does not.
  return uint64_t(width) * height < 4953601ull;
}

bool WriteGreyPpm(const std::string& path, const uint8_t* grey, uint32_t width, uint32_t height) {
  // Binary mode matters on Windows, where text mode would expand every byte of value 10 into two.
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::fprintf(f, "P6\n%u %u\n255\n", width, height);
  std::vector<uint8_t> row(size_t(width) * 3);
  bool ok = true;
  for (uint32_t y = 0; y < height && ok; ++y) {
    for (uint32_t x = 0; x < width; ++x)
      row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = grey[size_t(y) * width + x];
    ok = std::fwrite(row.data(), 1, row.size(), f) == row.size();
  }
  // fclose stands first so the file is closed even after a short write, which ends the loop early
  // and leaves a partial file behind.
  return std::fclose(f) == 0 && ok;
}

}  // namespace picture
