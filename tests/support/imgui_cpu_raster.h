// A plain CPU rasteriser of Dear ImGui draw data, the reference the overlay's Vulkan
// renderer is compared with: pixel centres, clip rectangles, bilinear clamp-to-edge
// sampling, colour times texture, source-alpha blending over an RGBA8 picture.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

struct ImDrawData;

struct CpuTexture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

// Draws `data` over `rgba` (width x height, RGBA8, rows top to bottom). A command whose
// texture id is not in `textures` draws nothing.
void RasterImGui(const ImDrawData& data, const std::map<const void*, CpuTexture>& textures,
                 uint32_t width, uint32_t height, std::vector<uint8_t>& rgba);
