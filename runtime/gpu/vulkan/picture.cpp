// Picture instruments after the read-back present: frame dumps, the frame statistics file and
// the picture content counter.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <immintrin.h>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/draw_stats.h"
#include "runtime/gpu/vulkan/frame_timing_internal.h"
#include "runtime/gpu/vulkan/numeric_switches_internal.h"
#include "runtime/gpu/vulkan/picture_internal.h"
#include "runtime/gpu/vulkan/profile_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "runtime/host/host.h"

namespace picture {

// Once a picture has been read back and presented, AfterPresent runs the detectors, the burst, the
// capture and the per-frame files over its RGBA pixels, and FrameEnd then closes the frame by
// handling keys and dumping resolve snapshots. The two share the state behind St(): AfterPresent
// sets flags that FrameEnd consumes and clears, so it has to come first within a frame. Snapshots
// reach the host through CopyOut and the one R->readback buffer, so its bytes must be used or
// copied before the next CopyOut. The output files and their intervals are chosen by environment
// variables.
std::vector<uint8_t> EncodePpm(const uint8_t* rgba, uint32_t width, uint32_t height) {
  char header[48];
  // At most 29 characters even for two ten-digit sizes, so the buffer cannot truncate it. A 1280
  // by 720 picture gets a 16-byte header and 2764800 bytes of pixels.
  const int n = std::snprintf(header, sizeof header, "P6\n%u %u\n255\n", width, height);
  std::vector<uint8_t> out(header, header + n);
  const size_t pixels = size_t(width) * height;
  out.resize(size_t(n) + pixels * 3);
  uint8_t* dst = out.data() + n;
  // PPM has no alpha, so the fourth byte of each pixel is dropped.
  for (size_t i = 0; i < pixels; ++i) {
    dst[3 * i] = rgba[4 * i];
    dst[3 * i + 1] = rgba[4 * i + 1];
    dst[3 * i + 2] = rgba[4 * i + 2];
  }
  return out;
}

// False when the file cannot be opened, is written short or fails to close; a file that was opened
// may then be left incomplete.
bool WritePpm(const std::string& path, const uint8_t* rgba, uint32_t width, uint32_t height) {
  const std::vector<uint8_t> bytes = EncodePpm(rgba, width, height);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // The close comes first in the expression so that it also runs after a short write, and its
  // result counts because buffered bytes may only reach the disk here.
  return std::fclose(f) == 0 && ok;
}

namespace {
// The 64-bit FNV prime. Step feeds a whole 24-bit colour per round instead of a byte, so the
// result differs from a bytewise FNV-1a of the same data.
constexpr uint64_t kFnvPrime = 0x100000001B3ull;
// One bit for each 24-bit colour: 262144 words, or 2 MiB.
constexpr size_t kSetWords = (size_t(1) << 24) / 64;
// Pixels between the choices of how the colour set is probed.
constexpr size_t kBlock = 4096;

// The running figures of one image.
struct Scan {
  uint64_t hash = 0xCBF29CE484222325ull, distinct = 0, lit = 0, luma = 0;
  size_t touched = 0;   // words of the set this image made non-zero
  uint32_t prev = ~0u;  // the last colour probed; no 24-bit colour equals it at first
};

// R << 16 | G << 8 | B of a little-endian RGBA word.
inline uint32_t Colour(uint32_t w) { return __builtin_bswap32(w) >> 8; }

// Alpha plays no part in either figure. The weights add up to 256, so white gives 255; R 100, G
// 50, B 200 gives (5400 + 9150 + 3800) >> 8 = 71.
inline void LitLuma(uint32_t w, Scan& s) {
  const uint32_t r = w & 0xFF, g = w >> 8 & 0xFF, b = w >> 16 & 0xFF;
  s.lit += (w & 0xFFFFFFu) != 0;
  s.luma += (54 * r + 183 * g + 19 * b) >> 8;
}

// The hash and the set for one pixel; a repeat of the last colour is not probed. The branching
// probe stores only a colour not seen yet, which is cheapest while nearly all colours repeat
// or nearly all are new; the branch-free one always stores, so an even mix of new and seen
// colours mispredicts nothing, but neighbours in one word of the set wait on each other's
// stores.
template <bool kBranchFree>
inline __attribute__((always_inline)) void Step(uint32_t w, Scan& s, uint64_t* bits,
                                                uint32_t* touched) {
  const uint32_t v = Colour(w);
  // Every pixel is hashed, repeats included, and in order, so the same colours in other places
  // give another hash. This has to stay above the early return.
  s.hash = (s.hash ^ v) * kFnvPrime;
  // The previous pixel has already set this colour's bit, so a probe could change nothing.
  if (v == s.prev) return;
  s.prev = v;
  // The upper 18 bits pick the word and the lower 6 the bit: colour 0x010203 is 66051, which is
  // word 1032, bit 3.
  uint64_t& word = bits[v >> 6];
  const uint64_t old = word, bit = 1ull << (v & 63);
  if (kBranchFree) {
    word = old | bit;
    s.distinct += (old & bit) == 0;
    // Written each time but kept only if the count moves on; otherwise the next probe overwrites
    // it.
    touched[s.touched] = v >> 6;
    s.touched += old == 0;
  } else if (!(old & bit)) {
    word = old | bit;
    ++s.distinct;
    touched[s.touched] = v >> 6;
    // A word is listed only when it goes from zero to non-zero, so it appears once and the list
    // cannot outgrow the set.
    s.touched += old == 0;
  }
}

// The figures are worked on in a copy: through the caller's reference they would stay in
// memory, since the set's words might alias them, and the hash would wait on a store a pixel.
void BlockPlain(const uint8_t* p, size_t n, Scan& figures, uint64_t* bits, uint32_t* touched) {
  Scan s = figures;
  for (size_t i = 0; i < n; ++i) {
    uint32_t w;
    // Copied rather than cast, since the byte pointer need not be aligned for a 32-bit read.
    std::memcpy(&w, p + 4 * i, 4);
    LitLuma(w, s);
    Step<false>(w, s, bits, touched);
  }
  figures = s;
}

// Coverage and luma eight pixels a step in vector lanes beside the hash's multiply chain, which
// is the pass's floor.
template <bool kBranchFree>
__attribute__((target("avx2"))) void BlockAvx2(const uint8_t* p, size_t n, Scan& figures,
                                               uint64_t* bits, uint32_t* touched) {
  Scan s = figures;
  // In the byte order R, G, B, A, with a zero weight that leaves alpha out.
  const __m256i weights =
      _mm256_setr_epi16(54, 183, 19, 0, 54, 183, 19, 0, 54, 183, 19, 0, 54, 183, 19, 0);
  const __m256i rgb = _mm256_set1_epi32(0xFFFFFF), zero = _mm256_setzero_si256();
  __m256i luma = zero, dark = zero;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4 * i));
    const __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi8(px, zero), weights);
    const __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi8(px, zero), weights);
    // The multiply-add leaves two partial sums a pixel, 54r + 183g and 19b, which the horizontal
    // add joins. The shift comes before the pixels are summed, so each is rounded down just as in
    // LitLuma.
    luma = _mm256_add_epi32(luma, _mm256_srli_epi32(_mm256_hadd_epi32(lo, hi), 8));
    // A match is -1 in its lane, so subtracting it counts the pixels whose colour is black.
    dark = _mm256_sub_epi32(dark, _mm256_cmpeq_epi32(_mm256_and_si256(px, rgb), zero));
    uint32_t w[8];
    std::memcpy(w, p + 4 * i, sizeof w);
#pragma GCC unroll 8
    // One pixel at a time and in order, because each hash round needs the result of the one
    // before.
    for (int k = 0; k < 8; ++k) Step<kBranchFree>(w[k], s, bits, touched);
  }
  alignas(32) uint32_t l[8], d[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(l), luma);
  _mm256_store_si256(reinterpret_cast<__m256i*>(d), dark);
  // Counts all vector pixels as lit, then takes off the black ones: 4096 pixels with 96 black
  // leave 4000.
  s.lit += i;
  for (int k = 0; k < 8; ++k) {
    s.luma += l[k];
    s.lit -= d[k];
  }
  for (; i < n; ++i) {
    uint32_t w;
    std::memcpy(&w, p + 4 * i, 4);
    LitLuma(w, s);
    Step<kBranchFree>(w, s, bits, touched);
  }
  figures = s;
}

// Whether fewer than a quarter of the block's neighbouring pixels share a word of the set.
__attribute__((target("avx2"))) bool SpreadAvx2(const uint8_t* p, size_t n) {
  // The bits of an RGBA word that pick the set's word: R, G and B's top two bits.
  const __m256i pick = _mm256_set1_epi32(0x00C0FFFF), zero = _mm256_setzero_si256();
  __m256i same = zero;
  // Starts at the second pixel, as each one is compared with its left neighbour.
  size_t i = 1;
  for (; i + 8 <= n; i += 8) {
    const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4 * i));
    const __m256i left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4 * i - 4));
    const __m256i diff = _mm256_and_si256(_mm256_xor_si256(px, left), pick);
    same = _mm256_sub_epi32(same, _mm256_cmpeq_epi32(diff, zero));
  }
  alignas(32) uint32_t c[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(c), same);
  uint64_t total = 0;
  for (uint32_t v : c) total += v;
  // The pixels past the last full step are not looked at. A block under nine pixels compares
  // nothing and so counts as spread, as 0 < 1.
  return total * 4 < i;
}
}  // namespace

// Expects the colour set to be all zero and leaves it so, which lets one set serve many images in
// turn. The AVX2 and plain paths must give the same figures.
Figures Measure(const uint8_t* rgba, size_t bytes, ColourSet& colours) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  // Cleared in full only on the first use; after that the clean-up at the end of the previous call
  // is relied on.
  if (colours.bits.size() != kSetWords) colours.bits.assign(kSetWords, 0);
  // One spare entry: the branch-free probe writes its entry before it knows whether it counts.
  colours.touched.resize(kSetWords + 1);
  uint64_t* bits = colours.bits.data();
  uint32_t* touched = colours.touched.data();
  const size_t pixels = bytes / 4;
  Scan s;
  bool branchFree = false;
  for (size_t i = 0; i < pixels; i += kBlock) {
    const size_t n = std::min(kBlock, pixels - i);
    const uint8_t* p = rgba + 4 * i;
    const uint64_t before = s.distinct;
    if (!avx2)
      BlockPlain(p, n, s, bits, touched);
    else if (branchFree)
      BlockAvx2<true>(p, n, s, bits, touched);
    else
      BlockAvx2<false>(p, n, s, bits, touched);
    // The next block probes without branches when this one mixed new and seen colours evenly
    // and the next one's neighbours mostly fall into different words.
    const uint64_t fresh = s.distinct - before;
    // For a full block of 4096 this means 257 to 3839 new colours. The spread test reads the next
    // block, so there must be one.
    branchFree = avx2 && fresh * 16 > n && fresh * 16 < n * 15 && i + n < pixels &&
                 SpreadAvx2(p + 4 * n, std::min(kBlock, pixels - i - n));
  }
  // With more than 65536 words touched the whole set is wiped in one sweep; below that only the
  // listed words are cleared. Either way no bit is left to hide a colour of the next image.
  if (s.touched * 4 > kSetWords)
    std::fill(colours.bits.begin(), colours.bits.end(), 0);
  else
    for (size_t k = 0; k < s.touched; ++k) bits[touched[k]] = 0;
  Figures fig;
  fig.hash = s.hash;
  fig.distinct = s.distinct;
  // An empty image would divide by zero; its percentages keep their initial values.
  if (pixels != 0) {
    fig.coveragePct = double(s.lit) * 100.0 / double(pixels);
    fig.meanLuma = double(s.luma) / double(pixels);
  }
  return fig;
}

// Stops at the first pixel that differs from the first one, so a normal picture costs little.
// Whole words are compared, so a difference in alpha alone also counts as content. No pixels at
// all count as black.
Content Classify(const uint8_t* rgba, size_t pixels) {
  if (pixels == 0) return Content::Black;
  uint32_t first;
  std::memcpy(&first, rgba, 4);
  for (size_t i = 1; i < pixels; ++i) {
    uint32_t p;
    std::memcpy(&p, rgba + 4 * i, 4);
    if (p != first) return Content::Content;
  }
  // Black is accepted with alpha 0 or 255; with another alpha it is reported as one colour.
  return first == 0 || first == 0xFF000000u ? Content::Black : Content::OneColour;
}

// These strings are repeated as literals in AfterPresent, so a change has to be made in both
// places.
const char* ContentCounterName(Content c) {
  switch (c) {
    case Content::Black:
      return "frame: uniformly black";
    case Content::OneColour:
      return "frame: uniformly one colour";
    default:
      return "frame: has content";
  }
}

namespace {
// An empty path means that instrument is off.
struct Switches {
  std::string dumpDir;
  uint64_t dumpEvery = 64;
  std::string statsPath;
};
// Read on first use and kept, so later changes to the environment have no effect.
const Switches& Sw() {
  static const Switches s = [] {
    Switches w;
    if (const char* v = std::getenv("TG_VK_FRAME_DUMP")) w.dumpDir = v;
    if (Env_Present("TG_VK_FRAME_DUMP_EVERY")) {
      const uint64_t n = Picture_DumpEverySwitch();
      // A value of 0 becomes 1, meaning each frame, since Dump takes the frame number modulo this.
      w.dumpEvery = n < 2 ? 1 : n;
    }
    if (const char* v = std::getenv("TG_VK_FRAME_STATS")) w.statsPath = v;
    return w;
  }();
  return s;
}

void Dump(const Frame& f) {
  // An interval of 64 picks frames 0, 64, 128 and so on.
  if (Sw().dumpDir.empty() || f.frame % Sw().dumpEvery != 0) return;
  static bool madeDir = false, told = false;
  if (!madeDir) {
    madeDir = true;
    std::error_code ec;
    // The error code keeps a failure from throwing; if the directory is missing, the write below
    // reports it.
    std::filesystem::create_directories(Sw().dumpDir, ec);
  }
  char path[4096];
  std::snprintf(path, sizeof path, "%s/frame_%06llu.ppm", Sw().dumpDir.c_str(),
                (unsigned long long)f.frame);
  if (!WritePpm(path, f.pixels, f.width, f.height) && !told) {
    told = true;
    std::fprintf(stderr,
                 "[vk] TG_VK_FRAME_DUMP cannot write %s — no frames will be dumped this run\n",
                 path);
  }
}

// Declared early because StatisticsSurface needs it before its definition.
bool CopyOut(Image& img, VkImageAspectFlags aspect, uint32_t layer);

// TG_VK_FRAME_STATS_SURFACE: the named colour snapshot's bytes, marked sampled for the copy
// census; false when no address is named or no snapshot of it fits the readback.
bool StatisticsSurface(std::vector<uint8_t>& out, uint32_t& width, uint32_t& height) {
  static const uint32_t address = Picture_StatsSurfaceSwitch();
  if (address == 0 || !R) return false;
  // Marked before the lookup, so the address counts as sampled even when no snapshot is found.
  CopyCensusSampled(address);
  Snapshot* snap = FindSnapshot(address);
  if (!snap || !CopyOut(snap->image, VK_IMAGE_ASPECT_COLOR_BIT, 0)) return false;
  width = snap->image.width;
  height = snap->image.height;
  const auto* bytes = static_cast<const uint8_t*>(R->readback.mapped);
  // Copied out because the readback buffer is shared and the next CopyOut overwrites it.
  out.assign(bytes, bytes + size_t(width) * height * 4);
  return true;
}

// Appends one row per presented picture. Opening the file truncates what an earlier run left under
// that name.
void Statistics(const Frame& f) {
  if (Sw().statsPath.empty()) return;
  static FILE* file = nullptr;
  static bool tried = false;
  static std::chrono::steady_clock::time_point first;
  // Used for both the picture and the surface in turn, which works because Measure hands it back
  // cleared.
  static ColourSet colours;
  // Opening is tried once; after a failure the null file makes later frames return before they
  // measure anything.
  if (!tried) {
    tried = true;
    file = std::fopen(Sw().statsPath.c_str(), "w");
    if (!file) {
      std::fprintf(stderr, "[vk] cannot write TG_VK_FRAME_STATS=%s\n", Sw().statsPath.c_str());
      return;
    }
    std::fputs(
        "# frame draws vertices drawFingerprint cameraFingerprint width height coveragePct "
        "meanLuma distinctColours pixelHash surfW surfH surfCoveragePct surfMeanLuma "
        "surfDistinct surfHash msec\n",
        file);
    // The msec column counts from here, not from the start of the process.
    first = std::chrono::steady_clock::now();
  }
  if (!file) return;
  const Figures p = Measure(f.pixels, size_t(f.width) * f.height * 4, colours);
  // The resolve surface beside the picture, when one is named and present: size 0 and hash 0
  // otherwise.
  Figures sp{};
  uint32_t sw = 0, sh = 0;
  if (std::vector<uint8_t> surface; StatisticsSurface(surface, sw, sh))
    sp = Measure(surface.data(), surface.size(), colours);
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - first)
                           .count();
  std::fprintf(file,
               "%llu %llu %llu %016llx %016llx %u %u %.4f %.3f %llu %016llx %u %u %.4f %.3f %llu "
               "%016llx %lld\n",
               (unsigned long long)f.frame, (unsigned long long)f.draws,
               (unsigned long long)f.verts, (unsigned long long)f.drawHash,
               (unsigned long long)f.cameraHash, f.width, f.height, p.coveragePct, p.meanLuma,
               (unsigned long long)p.distinct, (unsigned long long)p.hash, sw, sh, sp.coveragePct,
               sp.meanLuma, (unsigned long long)sp.distinct, (unsigned long long)sp.hash, ms);
  // Flushed at each row, so the rows so far survive a process that ends abruptly.
  std::fflush(file);
}
// Frame-end state of the key and picture-triggered instruments (renderer thread only).
struct State {
  // The last frame, inclusive, for which ReadbackArmed answers yes.
  uint64_t readbackUntil = 0, captureArms = 0;
  // Both flags are set by AfterPresent and cleared by FrameEnd.
  bool triggerDump = false, presented = false;
  Detectors detectors{DetectorConfigFromEnv()};
  Burst burst;
  Capture capture{CaptureConfigFromEnv()};
  SkyCounters sky;
  std::mutex skyLock;  // the exit paths' report reads the counters
};
State& St() {
  static State s;
  return s;
}
// Taken from the steady clock, so a change of the wall time cannot upset it; only differences
// between two values mean anything.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// TG_VK_SKY_ASYM set to nothing or "1" feeds the counters only; another value is also the path of
// a per-frame series file.
void SkyStep(const Frame& f) {
  static const std::string sw = [] {
    const char* v = std::getenv("TG_VK_SKY_ASYM");
    return std::string(v ? v : "");
  }();
  static const bool on = std::getenv("TG_VK_SKY_ASYM") != nullptr;
  if (!on) return;
  static FILE* series = nullptr;
  static bool tried = false;
  if (!tried) {
    tried = true;
    if (!sw.empty() && sw != "1") {
      series = std::fopen(sw.c_str(), "w");
      if (series)
        std::fputs("frame draws asym\n", series);
      else
        std::fprintf(stderr, "[vk] TG_VK_SKY_ASYM: CANNOT WRITE %s — no series\n", sw.c_str());
    }
  }
  const double a = SkyAsymmetry(f.pixels, f.width, f.height);
  {
    // Held just for the addition, so a reader of the counters never waits on the measurement or
    // the file.
    std::lock_guard<std::mutex> g(St().skyLock);
    St().sky.Add(a);
  }
  if (series) {
    std::fprintf(series, "%llu %u %.4f\n", (unsigned long long)f.frame,
                 uint32_t(R ? R->frameDraws : 0), a);
    std::fflush(series);
  }
}

// Returns before touching the exposure count when the trace is off. The file is opened once, on
// the first traced frame.
void ExposureTrace(uint64_t frame) {
  static const char* path = std::getenv("TG_VK_EXPOSURE_TRACE");
  if (!path) return;
  static FILE* file = nullptr;
  static bool tried = false;
  if (!tried) {
    tried = true;
    file = std::fopen(path, "w");
    if (file)
      std::fputs("# frame draws expMin expMax\n", file);
    else
      std::fprintf(stderr, "[vk] cannot write TG_VK_EXPOSURE_TRACE=%s\n", path);
  }
  if (file) {
    std::fprintf(file, "%llu %u %.6f %.6f\n", (unsigned long long)frame, g_drawFrame.exposureCount,
                 g_drawFrame.exposureMin, g_drawFrame.exposureMax);
    std::fflush(file);
  }
  // Reset even when the file could not be opened, so a count never carries over into the next
  // frame.
  g_drawFrame.exposureCount = 0;
}

// Carries CopyOut's arguments through the callback's untyped pointer. It lives on CopyOut's stack,
// so it is valid only until that returns.
struct CopyJob {
  Image* image;
  VkImageAspectFlags aspect;
  uint32_t layer;
};
// Moves the image to the transfer-source layout, copies mip 0 of one layer and leaves the image in
// the shader-read layout, whatever layout it had before.
void RecordCopy(VkCommandBuffer cmd, void* user) {
  auto* job = static_cast<CopyJob*>(user);
  Barrier(cmd, *job->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, job->aspect);
  VkBufferImageCopy c{};
  c.imageSubresource = {job->aspect, 0, job->layer, 1};
  c.imageExtent = {job->image->width, job->image->height, 1};
  vkCmdCopyImageToBuffer(cmd, job->image->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                         R->readback.buffer, 1, &c);
  Barrier(cmd, *job->image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, job->aspect);
}
// Copies one layer of an image into the readback buffer; false when it does not fit.
bool CopyOut(Image& img, VkImageAspectFlags aspect, uint32_t layer) {
  // Allows four bytes a pixel, computed in 64 bits: 1280 by 720 needs 3686400 bytes.
  if (!R->readback.mapped || uint64_t(img.width) * img.height * 4 > R->readback.size) return false;
  CopyJob job{&img, aspect, layer};
  if (!SubmitOneShot(RecordCopy, &job)) return false;
  VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
  range.memory = R->readback.memory;
  range.size = VK_WHOLE_SIZE;
  // Must come before the host reads the mapped bytes, or it could see old ones where the memory is
  // not coherent.
  vkInvalidateMappedMemoryRanges(R->device, 1, &range);
  return true;
}

// TG_VK_DEPTH_HALVES: a seam between the halves of one depth snapshot, captured when seen.
void DepthHalvesStep(uint64_t frame) {
  // Matched against the low 29 bits of the snapshot keys, so the address has to be given without
  // the top three bits.
  static const uint32_t address = Picture_DepthHalvesSwitch();
  if (address == 0) return;
  static SeamCaptures captures;
  // The format decides how the copied depth words are decoded; one flag holds for all the
  // snapshots.
  const bool d32 = g_edramDepthFormat == uint32_t(VK_FORMAT_D32_SFLOAT_S8_UINT);
  for (auto& [key, snap] : R->snapshots) {
    if (!snap.isDepth || (key & 0x1FFFFFFFu) != address) continue;
    Image& img = snap.image;
    if (!CopyOut(img, VK_IMAGE_ASPECT_DEPTH_BIT, 0)) continue;
    const DepthPicture d =
        DecodeDepth(static_cast<const uint8_t*>(R->readback.mapped), img.width, img.height, d32);
    const DepthHalves h = MeasureHalves(d.depth.data(), img.width, img.height);
    const uint32_t prepass =
        g_drawFrame.prepass[0] ? g_drawFrame.prepass[0] : g_drawFrame.prepass[1];
    std::fprintf(stderr,
                 "[vkdepth] f%06llu %08X prepass=%u left %.6f..%.6f (%zu px <0.999, cols "
                 "%ld..%ld) | right %.6f..%.6f (%zu px <0.999, cols %ld..%ld)\n",
                 (unsigned long long)frame, address, prepass, h.left.dmin, h.left.dmax, h.left.near,
                 h.left.minCol, h.left.maxCol, h.right.dmin, h.right.dmax, h.right.near,
                 h.right.minCol, h.right.maxCol);
    // Want is asked only once a seam has been found, so frames without one do not reach it.
    if (const char* empty = SeamCut(h, img.width); empty && captures.Want(frame)) {
      // Control has already run in this FrameEnd, so the request can be picked up at the next one
      // at the earliest.
      St().capture.RequestFromSeam();
      std::fprintf(stderr,
                   "[vkdepth] f%06llu SEAM CUT (%s side empty) — capturing the frame after "
                   "next\n",
                   (unsigned long long)frame, empty);
    }
  }
}

// Writes each resolve snapshot as a PPM, depth as grey, then each cube snapshot as six files. The
// drawId mark goes into the names of the plain snapshots only.
void DumpSnapshots(const std::string& dir, uint64_t frame, bool drawId) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  static bool told = false;
  size_t written = 0;
  // Shared by all the writes below and silent after the first failure of the process.
  const auto failed = [&](const std::string& path) {
    if (told) return;
    told = true;
    std::fprintf(stderr,
                 "[vk] TG_VK_SNAP_DUMP cannot write %s — NO snapshots will be dumped this run\n",
                 path.c_str());
  };
  const bool d32 = g_edramDepthFormat == uint32_t(VK_FORMAT_D32_SFLOAT_S8_UINT);
  for (auto& [address, snap] : R->snapshots) {
    Image& img = snap.image;
    const VkImageAspectFlags aspect =
        snap.isDepth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    // An image that cannot be copied is passed over without counting as a failed write.
    if (!CopyOut(img, aspect, 0)) continue;
    const auto* bytes = static_cast<const uint8_t*>(R->readback.mapped);
    char path[4096];
    // The address is cut to 29 bits: 0xA1234000 in frame 12 at 1280 by 720 becomes
    // f000012_snap_01234000_1280x720.ppm.
    std::snprintf(path, sizeof path, "%s/%sf%06llu_snap_%08X_%ux%u%s.ppm", dir.c_str(),
                  drawId ? "drawid_" : "", (unsigned long long)frame, address & 0x1FFFFFFFu,
                  img.width, img.height, snap.isDepth ? "_depth" : "");
    bool ok;
    if (snap.isDepth) {
      const DepthPicture d = DecodeDepth(bytes, img.width, img.height, d32);
      std::fprintf(stderr,
                   "[vksnap] depth %s: all %.6f..%.6f | left %.6f..%.6f | right %.6f..%.6f\n", path,
                   d.min, d.max, d.leftMin, d.leftMax, d.rightMin, d.rightMax);
      ok = WriteGreyPpm(path, d.grey.data(), img.width, img.height);
      // The grey picture has only 8 bits a pixel; the extra file keeps the depth as raw 32-bit
      // floats in the host's byte order, with no header.
      if (WantsDepthFloats(img.width, img.height)) {
        const std::string f32 = std::string(path) + ".f32";
        FILE* f = std::fopen(f32.c_str(), "wb");
        const bool fok = f && std::fwrite(d.depth.data(), 4, d.depth.size(), f) == d.depth.size();
        if (f) std::fclose(f);
        if (!fok) failed(f32);
      }
      std::fprintf(stderr, "[vk]   %08X is a DEPTH snapshot (%s), range %.6f..%.6f\n", address,
                   d32 ? "D32F" : "D24_UNORM", d.min, d.max);
    } else {
      ok = WritePpm(path, bytes, img.width, img.height);
    }
    if (ok)
      ++written;
    else
      failed(path);
  }
  // The number is how many snapshots exist, not how many were written; the ending speaks up only
  // when none were.
  std::fprintf(stderr, "[vk] dumped %zu resolve snapshots to %s%s\n", R->snapshots.size(),
               dir.c_str(),
               written == 0 && !R->snapshots.empty() ? "  — NONE OF THEM WERE WRITTEN" : "");
  for (auto& [address, cube] : R->cubeSnapshots) {
    Image& img = cube.image;
    // The faces share one size, so a cube too large for the readback is skipped as a whole, along
    // with its message.
    if (!R->readback.mapped || uint64_t(img.width) * img.height * 4 > R->readback.size) continue;
    for (uint32_t face = 0; face < 6; ++face) {
      // The face number is the array layer to copy.
      if (!CopyOut(img, VK_IMAGE_ASPECT_COLOR_BIT, face)) continue;
      char path[4096];
      std::snprintf(path, sizeof path, "%s/f%06llu_cube_%08X_face%u_%ux%u.ppm", dir.c_str(),
                    (unsigned long long)frame, address & 0x1FFFFFFFu, face, img.width, img.height);
      if (!WritePpm(path, static_cast<const uint8_t*>(R->readback.mapped), img.width, img.height))
        failed(path);
    }
    std::fprintf(stderr, "[vk] dumped cube snapshot %08X (%ux%u, faces filled mask %02X)\n",
                 address & 0x1FFFFFFFu, img.width, img.height, cube.facesMask);
  }
}
}  // namespace

// A frame without pixels returns before it is marked presented, so FrameEnd treats it as one that
// showed no picture.
void AfterPresent(const Frame& f) {
  if (!f.pixels || f.width == 0 || f.height == 0) return;
  State& st = St();
  st.presented = true;
  const size_t bytes = size_t(f.width) * f.height * 4;
  static const DetectorConfig detect = DetectorConfigFromEnv();
  // The sampling is skipped unless a detector is on. The OR keeps a trigger already raised until
  // FrameEnd has dealt with it.
  if (detect.black || detect.dark)
    st.triggerDump |= st.detectors.Check(f.frame, SamplePicture(f.pixels, bytes), NowMs(), stderr);
  st.burst.OnFrame(f, NowMs(), stderr);
  // Zero means that no picture is awaited, so frame 0 can never match.
  if (st.capture.PictureFrame() != 0 && f.frame == st.capture.PictureFrame()) {
    st.capture.PictureTaken();
    Pose pose;
    pose.frame = f.frame;
    pose.cameraHash = f.cameraHash;
    pose.drawHash = f.drawHash;
    // Read from g_drawFrame, which must still hold the figures of the frame just presented.
    pose.biggestVerts = g_drawFrame.biggestVerts;
    std::memcpy(pose.firstVc, g_drawFrame.firstVc, sizeof pose.firstVc);
    std::memcpy(pose.biggestVc, g_drawFrame.biggestVc, sizeof pose.biggestVc);
    WriteCapture(CaptureConfigFromEnv().captureDir, f, pose,
                 st.capture.drawIdFrame != 0 && st.capture.drawIdFrame == f.frame, stderr);
  }
  SkyStep(f);
  Dump(f);
  {
    ProfScope scope(&g_prof.phase[frametiming::kFrameStats]);
    Statistics(f);
  }
  switch (Classify(f.pixels, size_t(f.width) * f.height)) {
    case Content::Black:
      TG_COUNT("frame: uniformly black");
      break;
    case Content::OneColour:
      TG_COUNT("frame: uniformly one colour");
      break;
    default:
      TG_COUNT("frame: has content");
  }
}

// Inclusive, so the frame named by readbackUntil is still read back.
bool ReadbackArmed(uint64_t frame) { return frame <= St().readbackUntil; }

Capture& CaptureOfRenderer() { return St().capture; }

// Returns a copy made under the lock, so the caller can read it while the renderer goes on
// counting.
SkyCounters Sky() {
  std::lock_guard<std::mutex> g(St().skyLock);
  return St().sky;
}

// Runs once the frame's picture, if it had one, has gone through AfterPresent. Key presses and
// capture control come first, as they decide whether the snapshots are dumped below.
void FrameEnd(uint64_t frame, uint64_t draws) {
  State& st = St();
  // A running burst is still called when nothing was presented, with an empty frame and the
  // current time.
  if (!st.presented && st.burst.Running()) st.burst.OnFrame(Frame{}, NowMs(), stderr);
  st.presented = false;
  // The key press is consumed only while the variable is set, as the left side is tested first.
  if (std::getenv("TG_BURST_DUMP") && Host_ConsumeBurstDumpPressed())
    st.burst.OnKey(BurstConfigFromEnv(), frame, R->framesInFlight, NowMs(), st.readbackUntil,
                   st.captureArms, stderr);
  ExposureTrace(frame);
  // Handed to the capture before Control runs, then cleared so that it speaks for this frame
  // alone.
  st.capture.drawIdActive = g_drawFrame.drawIdActive;
  g_drawFrame.drawIdActive = false;
  // Consumed each frame whether or not a dump can follow, so an old press does not linger.
  const bool f9 = Host_ConsumeSnapDumpPressed();
  const bool requestNow = st.capture.Control(frame, draws, f9, R->framesInFlight,
                                             /*drawIdPipeline=*/R->drawIdModule != VK_NULL_HANDLE,
                                             st.readbackUntil, st.captureArms, stderr);
  static const CaptureConfig cfg = CaptureConfigFromEnv();
  // Frame 0 is ruled out because 0 stands for no draw-ID frame.
  const bool drawIdFrame = st.capture.drawIdFrame == frame && frame != 0;
  // The fixed snapFrame counts only when no capture directory is set; a detector trigger, a
  // request from Control or a draw-ID frame dumps in either case.
  if (!cfg.snapDir.empty() && ((cfg.captureDir.empty() && frame == cfg.snapFrame) ||
                               st.triggerDump || requestNow || drawIdFrame)) {
    if (drawIdFrame)
      std::fprintf(stderr,
                   "[vk] DRAW-ID: frame %llu rendered %llu draws as indices; its resolve "
                   "snapshots ARE the ID map\n",
                   (unsigned long long)frame, (unsigned long long)draws);
    if (requestNow)
      std::fprintf(stderr, "[vk] F9: dumping every resolve snapshot of frame %llu\n",
                   (unsigned long long)frame);
    DumpSnapshots(cfg.snapDir, frame, drawIdFrame);
  }
  // Cleared even when no dump was made, so a trigger holds for one frame only.
  st.triggerDump = false;
  DepthHalvesStep(frame);
}

}  // namespace picture
