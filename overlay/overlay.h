// The in-game overlay as the window and bug reports use it.
#pragma once

#include <cstdint>

#include <SDL.h>

bool TgOverlay_QueueSdlEvent(const SDL_Event& event);
bool TgOverlay_Open();
void TgOverlay_SetWindowSize(int width, int height);
void TgOverlay_SyncTextInput();
// A toast from host code; an id replaces the earlier toast with that id. False when the
// overlay is off (TG_QNET_OVERLAY=0), the text is null or there is no client.
bool TgOverlay_Notify(const char* text, double seconds, const char* id);
// Removes the toasts with this id early.
void TgOverlay_Dismiss(const char* id);

namespace qnet {
class Client;
struct Event;
}  // namespace qnet
// The service client the overlay reads and asks (null: none), and the game's title id.
void TgOverlay_SetClient(qnet::Client* client, uint32_t title_id);
// Every client event, before the glue acts on it; any thread.
void TgOverlay_OnEvent(const qnet::Event& event);

#include <vulkan/vulkan.h>

// What the renderer hands the overlay to draw into its swapchain images.
struct TgOverlayVulkan {
  VkInstance instance;
  VkPhysicalDevice physicalDevice;
  VkDevice device;
  uint32_t queueFamily;
  VkQueue queue;
  uint32_t imageCount;
  VkFormat format;
};
// Records the overlay into a swapchain image that arrives and is left in
// TRANSFER_DST_OPTIMAL; a new rebuild count means new images. False when nothing was drawn.
bool TgOverlay_Render(const TgOverlayVulkan& vk, VkCommandBuffer cmd, VkImage image, uint32_t width,
                      uint32_t height, uint32_t rebuilds);
// Releases the overlay's Vulkan objects and its ImGui context; a later render starts again.
void TgOverlay_Shutdown();
