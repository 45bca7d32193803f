// Picture instruments after the read-back present: frame dumps, the frame statistics file and
// the picture content counter.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "runtime/gpu/vulkan/picture_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"

namespace picture {

std::vector<uint8_t> EncodePpm(const uint8_t* rgba, uint32_t width, uint32_t height) {
  char header[48];
  const int n = std::snprintf(header, sizeof header, "P6\n%u %u\n255\n", width, height);
  std::vector<uint8_t> out(header, header + n);
  const size_t pixels = size_t(width) * height;
  out.resize(size_t(n) + pixels * 3);
  uint8_t* dst = out.data() + n;
  for (size_t i = 0; i < pixels; ++i) {
    dst[3 * i] = rgba[4 * i];
    dst[3 * i + 1] = rgba[4 * i + 1];
    dst[3 * i + 2] = rgba[4 * i + 2];
  }
  return out;
}

bool WritePpm(const std::string& path, const uint8_t* rgba, uint32_t width, uint32_t height) {
  const std::vector<uint8_t> bytes = EncodePpm(rgba, width, height);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

Figures Measure(const uint8_t* rgba, size_t bytes, std::vector<uint64_t>& bits) {
  Figures fig;
  fig.hash = 0xCBF29CE484222325ull;
  const size_t pixels = bytes / 4;
  bits.assign((1u << 24) / 64, 0);
  uint64_t lit = 0, luma = 0;
  for (size_t i = 0; i < pixels; ++i) {
    const uint32_t r = rgba[4 * i], g = rgba[4 * i + 1], b = rgba[4 * i + 2];
    if (r | g | b) ++lit;
    luma += (54 * r + 183 * g + 19 * b) >> 8;
    const uint32_t v = r << 16 | g << 8 | b;
    uint64_t& word = bits[v >> 6];
    const uint64_t bit = 1ull << (v & 63);
    if (!(word & bit)) {
      word |= bit;
      ++fig.distinct;
    }
    fig.hash = (fig.hash ^ v) * 0x100000001B3ull;
  }
  if (pixels != 0) {
    fig.coveragePct = double(lit) * 100.0 / double(pixels);
    fig.meanLuma = double(luma) / double(pixels);
  }
  return fig;
}

Content Classify(const uint8_t* rgba, size_t pixels) {
  if (pixels == 0) return Content::Black;
  uint32_t first;
  std::memcpy(&first, rgba, 4);
  for (size_t i = 1; i < pixels; ++i) {
    uint32_t p;
    std::memcpy(&p, rgba + 4 * i, 4);
    if (p != first) return Content::Content;
  }
  return first == 0 || first == 0xFF000000u ? Content::Black : Content::OneColour;
}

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
struct Switches {
  std::string dumpDir;
  uint64_t dumpEvery = 64;
  std::string statsPath;
};
const Switches& Sw() {
  static const Switches s = [] {
    Switches w;
    if (const char* v = std::getenv("TG_VK_FRAME_DUMP")) w.dumpDir = v;
    if (const char* v = std::getenv("TG_VK_FRAME_DUMP_EVERY")) {
      const long n = std::strtol(v, nullptr, 10);
      w.dumpEvery = n < 2 ? 1 : uint64_t(n);
    }
    if (const char* v = std::getenv("TG_VK_FRAME_STATS")) w.statsPath = v;
    return w;
  }();
  return s;
}

void Dump(const Frame& f) {
  if (Sw().dumpDir.empty() || f.frame % Sw().dumpEvery != 0) return;
  static bool madeDir = false, told = false;
  if (!madeDir) {
    madeDir = true;
    std::error_code ec;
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

void Statistics(const Frame& f) {
  if (Sw().statsPath.empty()) return;
  static FILE* file = nullptr;
  static bool tried = false;
  static std::chrono::steady_clock::time_point first;
  static std::vector<uint64_t> bits;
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
    first = std::chrono::steady_clock::now();
  }
  if (!file) return;
  const Figures p = Measure(f.pixels, size_t(f.width) * f.height * 4, bits);
  // No resolve surface is measured beside the picture: size 0 and hash 0.
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - first)
                           .count();
  std::fprintf(file,
               "%llu %llu %llu %016llx %016llx %u %u %.4f %.3f %llu %016llx %u %u %.4f %.3f %llu "
               "%016llx %lld\n",
               (unsigned long long)f.frame, (unsigned long long)f.draws,
               (unsigned long long)f.verts, (unsigned long long)f.drawHash,
               (unsigned long long)f.cameraHash, f.width, f.height, p.coveragePct, p.meanLuma,
               (unsigned long long)p.distinct, (unsigned long long)p.hash, 0u, 0u, 0.0, 0.0, 0ull,
               0ull, ms);
  std::fflush(file);
}
}  // namespace

void AfterPresent(const Frame& f) {
  if (!f.pixels || f.width == 0 || f.height == 0) return;
  Dump(f);
  Statistics(f);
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

}  // namespace picture
