// The internal-resolution decision as a pure function, for the renderer and its tests.
#pragma once

#include <cstdint>
#include <string>

struct ResInputs {
  const char* res = nullptr;       // TG_VK_RES, null when unset
  const char* resScale = nullptr;  // TG_VK_RES_SCALE
  const char* wide = nullptr;      // TG_VK_WIDE
  const char* wideNum = nullptr;   // TG_VK_WIDE_NUM
  uint32_t settingsW = 1280, settingsH = 720;
  bool settingsFromFile = false;  // tg_settings.txt gave them; else they are the default
  bool haveDisplay = false;
  uint32_t displayW = 0, displayH = 0;
};

struct ResDecision {
  uint32_t width = 0, height = 0;
  bool locked = false;  // pinned by TG_VK_RES or TG_VK_RES_SCALE
  std::string lines;    // what the decision prints, in order
};

ResDecision DecideInternalRes(const ResInputs& in);
uint32_t ResScaleFor(uint32_t height);
// Shadow height for a tier at the internal resolution; the width goes to outW.
uint32_t ShadowResFor(int tier, uint32_t width, uint32_t height, uint32_t& outW);
void ShadowRes(uint32_t& width, uint32_t& height);
// Takes both pending requests (scale 1..4, width << 32 | height); false when neither is set.
bool TakePendingResolution(uint32_t& scale, uint64_t& size);
bool ResolutionLocked();
// The live rescale's new internal resolution.
void SetInternalRes(uint32_t width, uint32_t height);
// A width << 32 | height request, as the options screen posts it.
void PostResolutionRequest(uint64_t size);
