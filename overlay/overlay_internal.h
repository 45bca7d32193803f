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
  // Main thread: SDL text input on while the open panel's text field has focus, off when it
  // loses it; true when it changed.
  bool SyncTextInput();
  void Toggle();
  // Main thread: the toggles, then a copy of the input the open panel uses. True only for
  // an event that toggled the panel.
  bool QueueSdlEvent(const SDL_Event& event);
  void SetWindowSize(int width, int height);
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
  // Render thread: whether the last drawn picture holds the panel. Its changes are logged
  // as they reach the picture, which a toggle alone does not tell.
  bool shown_open = false;
  // Render thread: whether a picture since the toasts were last all gone held a toast.
  bool shown_toast = false;
  qnet::Client* init_client = nullptr;

  std::vector<Toast> toasts;  // oldest first
  bool notifications = true;
  bool settings_loaded = false;
  std::string settings_path;
  std::vector<qnet::Client::Friend> last_friends;
  bool friends_seen = false;
  qnet::theme::PresenceAnnouncer announcer;
  std::map<uint64_t, uint32_t> unread;

  // Input held between drawn frames (render thread). 1.86 reads held state, not events:
  // a press and release inside one batch stays down for that frame and goes up on the next.
  std::vector<int> release_keys, release_mouse, release_pad;
  bool pad_down[15] = {};
  float pad_axis[4] = {};
  // Controller presses of this frame that the panel reads itself (no repeats).
  bool pressed_l1 = false, pressed_r1 = false, pressed_b = false;
  // Whether SDL text input is on; tests answer for it.
  std::function<bool()> text_input_active = [] { return SDL_IsTextInputActive() == SDL_TRUE; };
  std::function<void(bool)> set_text_input = [](bool on) {
    if (on) {
      // The panel draws committed text only: the input method shows its own composition.
      SDL_SetHint(SDL_HINT_IME_SHOW_UI, "1");
      SDL_StartTextInput();
    } else {
      SDL_StopTextInput();
    }
  };

  // The panel.
  struct IssuedTicket {
    uint64_t ticket = 0;
    std::string label;
  };
  std::vector<IssuedTicket> issued;
  uint64_t presence_ticket = 0;
  qnet::Client::Presence my_presence;
  bool presence_ok = false;
  uint64_t invites_ticket = 0;
  char add_buffer[32] = {};
  int current_tab = 0;
  int requested_tab = -1;
  bool panel_drawn_once = false;
  uint64_t title_ticket = 0;
  bool title_refresh = true;
  bool title_loaded = false;
  qnet::Client::TitleResult title_result;
  std::string title_error;
  std::map<uint32_t, uint64_t> pending_images;
  std::map<uint32_t, bool> failed_images;
  std::map<uint32_t, Texture> textures;

  // The Messages tab. Each thread read and each send remembers whose it is: its answer may
  // come back after another conversation was opened.
  uint64_t conversations_ticket = 0;
  std::vector<qnet::Client::Message> conversations;
  uint64_t peer_xuid = 0;
  std::string peer_gamertag;
  uint64_t thread_ticket = 0;
  uint64_t thread_xuid = 0;
  std::vector<qnet::Client::Message> thread;
  uint64_t send_ticket = 0;
  uint64_t send_xuid = 0;
  std::string send_text;
  char draft[1024] = {};
  bool scroll_to_end = false;
  bool focus_draft = false;
  bool messages_drawn_once = false;

  // What the last drawn panel laid out, for the tests and the hook that check it.
  struct DrawnRow {
    std::string gamertag;
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    ImVec4 colour;
    bool invite_enabled = false;
  };
  std::vector<DrawnRow> drawn_rows;
  std::vector<std::string> achievements_lines;  // the tab's lines other than the list
  unsigned refresh_id = 0;                      // the Friends tab's Refresh button
  unsigned add_field_id = 0;
  float panel_w = 0, panel_h = 0;
  std::vector<std::string> drawn_tabs;  // the tab labels as given to ImGui
  std::vector<std::string> drawn_people;
  bool send_enabled = false, field_enabled = false;
  std::string counter_text;
  ImVec4 counter_colour;
  struct DrawnAchievement {
    uint16_t id = 0;
    std::string name, detail;
    bool unlocked = false, picture = false;
  };
  std::vector<DrawnAchievement> drawn_achievements;

  // The steady clock in seconds; tests put a clock of their own here.
  std::function<double()> now = SteadySeconds;
  static double SteadySeconds();

  // The ImGui context, style, language, fonts and the Vulkan backend; false (context gone,
  // line on stderr) when the backend cannot start.
  bool Init(const VulkanHandles& h);
  // The part of Init without Vulkan: context, IO flags, key map, style, language, fonts.
  void InitContext();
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

  // Input: the queued SDL events into ImGui's IO before NewFrame; the panel's opening
  // frame forgets what was held.
  void DrainInput(uint32_t width, uint32_t height);
  void ClearHeldInput();

  // The panel inside the current ImGui frame, and the polling of every ticket it holds.
  void DrawPanel(ClientPort& client, uint32_t width, uint32_t height);
  void DrawFriends(ClientPort& client, float panel_width);
  void DrawInvites(ClientPort& client, float panel_width);
  void DrawMessages(ClientPort& client, float panel_width);
  void DrawAchievements(ClientPort& client, float panel_width);
  void OpenConversation(ClientPort& client, uint64_t xuid, const std::string& gamertag);
  void PollTickets(ClientPort& client);
  void PollMessageTickets(ClientPort& client);
  void Issue(uint64_t ticket, std::string label);
};

// One line for a friend's presence ("playing <title> - <rich text> (joinable)", "online").
std::string PresenceLine(const qnet::Client::Presence& presence);
// Characters of a UTF-8 text: its bytes that are not continuation bytes.
size_t Utf8Length(const char* text);
// The longest start of `text` of at most `bytes` bytes that ends on a character boundary.
std::string Utf8Prefix(const std::string& text, size_t bytes);
// The message length the panel lets through.
inline constexpr size_t kMaxMessageChars = 256;
inline constexpr size_t kThreadKept = 20;
inline constexpr size_t kMaxQueuedInput = 512;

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

// The named keys of io.KeyMap, by SDL scan code.
void MapKeys(ImGuiIO& io);

// A frame's interface scale: height / 720, clamped to 1 .. 3.
float FrameScale(uint32_t height);
// A frame's delta time in seconds from two steady-clock readings in nanoseconds, clamped to
// 0.001 .. 0.25.
float FrameDelta(int64_t now_ns, int64_t last_ns);

// Test-only: forget the cached TG_QNET_OVERLAY switch and the client flag.
void ResetEntryStateForTests();
// True once TgOverlay_SetClient was given a client.
bool HasClient();
// True the first time it is asked in a process (or since ResetEntryStateForTests).
bool FirstNoClientLine();
// Test-only: QNET_OVERLAY_FAKE_UNLOCK may act again.
void ResetFakeUnlockForTests();

}  // namespace qnet_overlay
