// What the draw scene tests share: the frame dumps a run left, in frame order, and the
// device's sub-pixel grid, which the CPU renderer snaps vertices to as the device does.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "tests/support/vk_harness.h"

inline std::vector<std::filesystem::path> FrameDumps(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const std::filesystem::directory_entry& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().extension() == ".ppm") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

inline uint32_t DeviceSubPixelBits() {
  static const uint32_t bits = [] {
    VkHarness h;
    return h.ok() ? h.subPixelPrecisionBits() : 0u;
  }();
  return bits;
}
