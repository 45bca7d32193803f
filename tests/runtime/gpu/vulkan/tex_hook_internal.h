// What the texture test child's modes share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

struct Image;
extern unsigned g_checks, g_failures;
// Counts a check and prints "FAIL: <what> <detail>" when it does not hold.
void Check(bool ok, const char* what, const std::string& detail);
// Reads `bytes` of one level and layer of an image back (the layout is kept).
bool ReadImage(Image& img, uint32_t level, uint32_t layer, uint32_t bytes,
               std::vector<uint8_t>& out, VkImageAspectFlags aspect);
// The upload, cache and snapshot modes; 2 for an unknown mode.
int RunTextureMode(const std::string& mode);
