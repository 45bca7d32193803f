// The overlay's state and its per-frame steps, for the overlay's own files and its tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <SDL.h>
#include <vulkan/vulkan.h>

#include "overlay/client_port.h"
#include "overlay/i18n.h"
#include "overlay/imgui_vulkan.h"
#include "overlay/theme.h"
#include "qnet/client.h"

namespace qnet::theme {

// Turns friends' presence changes into lines such as "is playing <title>", announcing a
// friend again only after an absence of a minute or a change of title.
class PresenceAnnouncer {
 public:
  struct Entry {
    bool known = false;
    bool announced_online = false;
    uint32_t announced_title = 0;
    double offline_since = -1;
    double title_gone_since = -1;
  };
  struct Line {
    std::string name;
    std::string text;
  };
  std::vector<Line> Update(const std::vector<qnet::Client::Friend>& friends, double now);
  const std::map<uint64_t, Entry>& entries() const { return entries_; }

 private:
  std::map<uint64_t, Entry> entries_;
};

}  // namespace qnet::theme

namespace qnet_overlay {

inline constexpr size_t kMaxEvents = 64;
inline constexpr size_t kMaxNotices = 32;
inline constexpr size_t kMaxToasts = 5;

struct Toast {
  std::string text;
  double expires_at = 0;
  std::string id;
  uint8_t kind = 0;  // 0 plain text, 1 achievement
  uint32_t tile = 0;
  std::string title;
  std::string detail;
  uint32_t gamerscore = 0;
};

// An uploaded achievement picture.
struct Texture {
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkDescriptorSet set = VK_NULL_HANDLE;
  int width = 0, height = 0;
};

// The renderer's handles with the API version the overlay's backend is told.
struct VulkanHandles {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  uint32_t queue_family = 0;
  VkQueue queue = VK_NULL_HANDLE;
  uint32_t image_count = 0;
  VkFormat format = VK_FORMAT_UNDEFINED;
  uint32_t api_version = 0;
};

class Overlay {
 public:
  struct Impl;
  static Overlay& Instance();
  Overlay();
  ~Overlay();
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  void SetClient(qnet::Client* client, uint32_t title_id);
  bool open() const;
  bool wants_text_input() const;
  void Toggle();
  void OnEvent(const qnet::Event& event);
  void Notify(std::string text, double seconds, std::string id);
  void Dismiss(const std::string& id);
  // One presented frame on the render thread: initialises on first use (and after a new
  // format), then runs Frame. True when drawing was recorded into `cmd`.
  bool Render(const VulkanHandles& handles, VkCommandBuffer cmd, VkImage image, uint32_t width,
              uint32_t height, uint64_t swapchain);
  // The frame after initialisation: queues, toasts, and (when initialised) the ImGui frame
  // recorded into `image`. Without Vulkan (tests) only the queue work runs.
  bool Frame(uint32_t width, uint32_t height, VkCommandBuffer cmd = VK_NULL_HANDLE,
             VkImage image = VK_NULL_HANDLE);
  void Shutdown();
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct Overlay::Impl {
  struct Notice {
    std::string text;
    double seconds = 0;
    std::string id;
    bool dismiss = false;
  };

  std::atomic<qnet::Client*> client{nullptr};
  std::atomic<uint32_t> title_id{0};
  std::atomic<bool> open{false};
  std::atomic<bool> wants_text_input{false};
  std::atomic<int> window_w{0}, window_h{0};
  std::atomic<bool> opened_by_pad{false};

  std::mutex events_mutex;
  std::deque<qnet::Event> events;  // guarded by events_mutex
  std::mutex notices_mutex;
  std::deque<Notice> notices;  // guarded by notices_mutex
  std::mutex sdl_mutex;
  std::vector<SDL_Event> sdl_events;  // guarded by sdl_mutex
  bool back_held = false, start_held = false, chord_latched = false;

  // Render thread only from here on.
  bool initialized = false;
  VulkanHandles handles;
  uint64_t swapchain = 0;
  std::map<VkImage, VkImageView> views;
  VkCommandPool upload_pool = VK_NULL_HANDLE;
  VkSampler sampler = VK_NULL_HANDLE;
  ImGuiVk backend;
  VkFormat rendering_format = VK_FORMAT_UNDEFINED;
  VkPipelineRenderingCreateInfo rendering{};  // outlives the backend's Init
  bool language_chosen = false;
  float scale = 1;
  int64_t last_frame = 0;  // steady clock, nanoseconds
  qnet::theme::FontSet fonts;
  bool was_open = false;
  qnet::Client* init_client = nullptr;

  std::vector<Toast> toasts;  // oldest first
  bool notifications = true;
  bool settings_loaded = false;
  std::string settings_path;
  std::vector<qnet::Client::Friend> last_friends;
  bool friends_seen = false;
  qnet::theme::PresenceAnnouncer announcer;
  std::map<uint64_t, uint32_t> unread;

  // The panel's state that events touch.
  int current_tab = 0;
  bool title_refresh = true;
  bool title_loaded = false;
  qnet::Client::TitleResult title_result;
  std::map<uint32_t, uint64_t> pending_images;
  std::map<uint32_t, bool> failed_images;
  std::map<uint32_t, Texture> textures;
  uint64_t conversations_ticket = 0;
  uint64_t presence_ticket = 0;
  uint64_t invites_ticket = 0;
  uint64_t peer_xuid = 0;
  uint64_t thread_ticket = 0;

  // The steady clock in seconds; tests put a clock of their own here.
  std::function<double()> now = SteadySeconds;
  static double SteadySeconds();

  // The ImGui context, style, language, fonts and the Vulkan backend; false (context gone,
  // line on stderr) when the backend cannot start.
  bool Init(const VulkanHandles& h);
  void ChooseAndSetLanguage(ClientPort* port);
  VkImageView ViewFor(VkImage image);
  void DropViews();
  void DestroyTextures();
  // Decodes a downloaded picture and uploads it as the texture of `tile`.
  bool UploadTile(uint32_t tile, const std::string& bytes);

  void Push(std::string text, double seconds, bool force);
  // Trims to the newest five.
  void Append(Toast toast);
  void NoticesToToasts();
  void Expire();
  void DrainEvents(ClientPort& client);
  // The toast windows, newest at the bottom-right, inside the current ImGui frame.
  void DrawToasts(uint32_t width, uint32_t height);
  void LoadSettings(ClientPort& client);
  void SaveSettings();
};

// The interface language: QNET_LANGUAGE, else launcher.json's "language" in the client's
// data folder, else the system locale.
qnet::i18n::Lang ChooseLanguage(ClientPort* client);
// The "language" value of a launcher.json text; none when the file is short or a mark of
// the value is missing.
std::optional<std::string> LauncherLanguage(const std::string& json);

// A downloaded picture as 8-bit RGBA.
struct DecodedTile {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};
inline constexpr size_t kMaxTileBytes = 4u << 20;
inline constexpr int kMaxTileSide = 1024;
// Decodes a PNG or JPEG picture; false for undecodable bytes, more than 4 MiB of them, or a
// picture larger than 1024 x 1024 (measured before any pixel is decoded).
bool DecodeTile(const std::string& bytes, DecodedTile& out);

// A frame's interface scale: height / 720, clamped to 1 .. 3.
float FrameScale(uint32_t height);
// A frame's delta time in seconds from two steady-clock readings in nanoseconds, clamped to
// 0.001 .. 0.25.
float FrameDelta(int64_t now_ns, int64_t last_ns);

// Test-only: forget the cached TG_QNET_OVERLAY switch and the client flag.
void ResetEntryStateForTests();

}  // namespace qnet_overlay
