// The overlay is not built yet: it consumes nothing and shows nothing.
#include "overlay/overlay.h"

bool TgOverlay_QueueSdlEvent(const SDL_Event&) { return false; }
bool TgOverlay_Open() { return false; }
void TgOverlay_SetWindowSize(int, int) {}
void TgOverlay_SyncTextInput() {}
bool TgOverlay_Notify(const char*, double, const char*) { return false; }
void TgOverlay_SetClient(qnet::Client*, uint32_t) {}
void TgOverlay_OnEvent(const qnet::Event&) {}
bool TgOverlay_Render(const TgOverlayVulkan&, VkCommandBuffer, VkImage, uint32_t, uint32_t,
                      uint32_t) {
  return false;
}
