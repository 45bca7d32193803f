// The overlay singleton and the entry points other subsystems call.
#include "overlay/overlay.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include <imgui/imgui.h>

#include "overlay/overlay_internal.h"

namespace qnet_overlay {
namespace {

// True once TgOverlay_SetClient was given a client.
std::atomic<bool> g_has_client{false};
// TG_QNET_OVERLAY, read once: the overlay is on unless it begins with '0'.
std::atomic<int> g_enabled{-1};

// The -1 marks a variable not yet read. Two threads may both read it the first time, which does no
// harm as they store the same answer. Unset or "1" means on, "0" means off.
bool Enabled() {
  int enabled = g_enabled.load();
  if (enabled < 0) {
    const char* env = std::getenv("TG_QNET_OVERLAY");
    enabled = env && env[0] == '0' ? 0 : 1;
    g_enabled.store(enabled);
  }
  return enabled == 1;
}

// The steady clock never goes backwards, so frame times don't jump when the system time is
// changed.
int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The layout is sized for 720 lines: 1080 gives 1.5 and 2160 gives 3. Smaller pictures stay at 1
// to remain readable, and anything above 2160 stays at 3.
float FrameScale(uint32_t height) {
  return std::clamp(static_cast<float>(height) / 720.0f, 1.0f, 3.0f);
}

// Dear ImGui needs a delta above zero, hence the 1 ms floor. The ceiling keeps a long stall from
// becoming one huge step: 16,666,667 ns gives about 0.0167, a 2 s gap gives 0.25. The subtraction
// is done in integers first, so large clock values lose no precision.
float FrameDelta(int64_t now_ns, int64_t last_ns) {
  return std::clamp(static_cast<float>(static_cast<double>(now_ns - last_ns) / 1e9), 0.001f, 0.25f);
}

namespace {
std::atomic<bool> g_no_client_line{false};
}  // namespace

bool HasClient() { return g_has_client.load(); }
// The exchange sets the flag and reads its old value in one step, so exactly one caller gets true
// even if several ask at once.
bool FirstNoClientLine() { return !g_no_client_line.exchange(true); }

// Setting g_enabled to -1 makes the next Enabled call read the environment again. The Overlay
// singleton itself keeps its state.
void ResetEntryStateForTests() {
  g_has_client.store(false);
  g_enabled.store(-1);
  g_no_client_line.store(false);
  ResetFakeUnlockForTests();
}

// Made on the first call; C++ guarantees a single construction even if threads race here.
Overlay& Overlay::Instance() {
  static Overlay overlay;
  return overlay;
}

Overlay::Overlay() : impl_(std::make_unique<Impl>()) {}
// Defined here, where the full Impl type is known, because unique_ptr needs it to delete the
// object.
Overlay::~Overlay() = default;

void Overlay::SetClient(qnet::Client* client, uint32_t title_id) {
  impl_->client.exchange(client);
  impl_->title_id.exchange(title_id);
}

bool Overlay::open() const { return impl_->open.load(); }
bool Overlay::wants_text_input() const { return impl_->wants_text_input.load(); }

// Compares what is wanted with what SDL reports, so the switch is made and logged only on a
// change; true means it was made. The open flag is tested as well because Frame can return before
// updating wants_text_input, leaving it true after the panel closes.
bool Overlay::SyncTextInput() {
  Impl& s = *impl_;
  const bool want = s.open.load() && s.wants_text_input.load();
  if (want == s.text_input_active()) return false;
  s.set_text_input(want);
  std::fprintf(stderr, want ? "[overlay] text input on: a text field has focus\n"
                            : "[overlay] text input off: no text field has focus\n");
  return true;
}
void Overlay::Toggle() { impl_->open.exchange(!impl_->open.load()); }

// 1.86 reads keys from io.KeysDown by the indices in io.KeyMap: the overlay's input feeds
// KeysDown by SDL scancode.
void MapKeys(ImGuiIO& io) {
  const struct {
    int key;
    SDL_Scancode code;
  } map[] = {{ImGuiKey_Tab, SDL_SCANCODE_TAB},
             {ImGuiKey_LeftArrow, SDL_SCANCODE_LEFT},
             {ImGuiKey_RightArrow, SDL_SCANCODE_RIGHT},
             {ImGuiKey_UpArrow, SDL_SCANCODE_UP},
             {ImGuiKey_DownArrow, SDL_SCANCODE_DOWN},
             {ImGuiKey_PageUp, SDL_SCANCODE_PAGEUP},
             {ImGuiKey_PageDown, SDL_SCANCODE_PAGEDOWN},
             {ImGuiKey_Home, SDL_SCANCODE_HOME},
             {ImGuiKey_End, SDL_SCANCODE_END},
             {ImGuiKey_Insert, SDL_SCANCODE_INSERT},
             {ImGuiKey_Delete, SDL_SCANCODE_DELETE},
             {ImGuiKey_Backspace, SDL_SCANCODE_BACKSPACE},
             {ImGuiKey_Space, SDL_SCANCODE_SPACE},
             {ImGuiKey_Enter, SDL_SCANCODE_RETURN},
             {ImGuiKey_Escape, SDL_SCANCODE_ESCAPE},
             {ImGuiKey_KeyPadEnter, SDL_SCANCODE_KP_ENTER},
             {ImGuiKey_A, SDL_SCANCODE_A},
             {ImGuiKey_C, SDL_SCANCODE_C},
             {ImGuiKey_V, SDL_SCANCODE_V},
             {ImGuiKey_X, SDL_SCANCODE_X},
             {ImGuiKey_Y, SDL_SCANCODE_Y},
             {ImGuiKey_Z, SDL_SCANCODE_Z}};
  // Keys not in the table keep Dear ImGui's default of -1, meaning unmapped.
  for (const auto& m : map) io.KeyMap[m.key] = m.code;
}

// Reached from InitContext, or from Frame when no Vulkan setup has run yet. The flag stops Frame
// from choosing again on every call. English goes to the port as an empty code; without a port
// only the local language is set.
void Overlay::Impl::ChooseAndSetLanguage(ClientPort* port) {
  language_chosen = true;
  const qnet::i18n::Lang lang = ChooseLanguage(port);
  qnet::i18n::Set(lang);
  if (port) port->SetLanguage(lang == qnet::i18n::English ? "" : qnet::i18n::Info(lang).code);
}

// Must run before backend.Init, which uploads the font atlas filled here. It reads init_client, so
// the caller has to set that first.
void Overlay::Impl::InitContext() {
  IMGUI_CHECKVERSION();
  // CreateContext keeps an older current context current; the overlay's must be.
  ImGui::SetCurrentContext(ImGui::CreateContext());
  ImGuiIO& io = ImGui::GetIO();
  // A null name stops Dear ImGui from reading or writing its settings file.
  io.IniFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad |
                    ImGuiConfigFlags_NoMouseCursorChange;
  // Gamepad navigation needs this flag as well as NavEnableGamepad; without it NavInputs would be
  // ignored.
  io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
  io.BackendPlatformName = "qnet_overlay";
  MapKeys(io);
  qnet::theme::Apply(ImGui::GetStyle(), 1.0f, 0.94f);
  ClientPort* port = init_client ? PortFor(init_client) : nullptr;
  ChooseAndSetLanguage(port);
  const qnet::i18n::Lang lang = qnet::i18n::Current();
  const bool cjk = qnet::i18n::Info(lang).cjk;
  // The path stays empty for a language that needs no CJK font or when none is found; LoadFonts
  // then gets a null path.
  std::string cjk_path = cjk ? qnet::i18n::FindCjkFont(lang) : std::string();
  fonts = qnet::theme::LoadFonts(io, 20, nullptr, cjk_path.empty() ? nullptr : cjk_path.c_str(),
                                 cjk ? qnet::i18n::Info(lang).code : nullptr);
}

// Returns true with both the Dear ImGui context and the renderer ready, or false with neither.
// Render calls it on first use and again after a format change, once the old context and renderer
// are gone.
bool Overlay::Impl::Init(const VulkanHandles& h) {
  handles = h;
  InitContext();
  // The format is kept in a member because `rendering` stores a pointer to it, and `rendering` is
  // itself passed to the renderer by pointer.
  rendering_format = h.format;
  rendering = VkPipelineRenderingCreateInfo{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  rendering.colorAttachmentCount = 1;
  rendering.pColorAttachmentFormats = &rendering_format;
  ImGuiVkInit init;
  init.api_version = h.api_version;
  init.instance = h.instance;
  init.physical_device = h.physical_device;
  init.device = h.device;
  init.queue_family = h.queue_family;
  init.queue = h.queue;
  init.descriptor_pool_size = 128;
  // At least two: an image count of 1 becomes 2, while 3 stays 3.
  init.min_image_count = std::max(h.image_count, 2u);
  init.image_count = std::max(h.image_count, 2u);
  init.samples = VK_SAMPLE_COUNT_1_BIT;
  init.use_dynamic_rendering = true;
  init.rendering = &rendering;
  if (!backend.Init(init)) {
    std::fputs("[overlay] ImGui_ImplVulkan_Init failed; overlay disabled\n", stderr);
    // The renderer cleans up after its own failed Init, so only the context made by InitContext is
    // left to remove.
    ImGui::DestroyContext();
    initialized = false;
    return false;
  }
  initialized = true;
  // Starts the clock here, so the time spent on setup before this point isn't counted in the first
  // frame's delta.
  last_frame = SteadyNanos();
  return true;
}

// Keeps one view per image until DropViews. A failed creation isn't stored, so the next frame
// tries again.
VkImageView Overlay::Impl::ViewFor(VkImage image) {
  auto it = views.find(image);
  if (it != views.end()) return it->second;
  VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vi.image = image;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = handles.format;
  vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkImageView view = VK_NULL_HANDLE;
  if (vkCreateImageView(handles.device, &vi, nullptr, &view) != VK_SUCCESS) return VK_NULL_HANDLE;
  views.emplace(image, view);
  return view;
}

// The GPU must be done with the views; both callers wait for the device to go idle first. The
// cache must be emptied when the swapchain changes, since a new image could get the same handle
// value as a destroyed one.
void Overlay::Impl::DropViews() {
  for (auto& [image, view] : views) vkDestroyImageView(handles.device, view, nullptr);
  views.clear();
}

// Has to run before backend.Shutdown, because the sets go back to the renderer's pool. Each view
// goes before its image and each image before its memory. The sampler and pool handles are reset
// to null so that UploadTile makes them again when needed.
void Overlay::Impl::DestroyTextures() {
  for (auto& [tile, t] : textures) {
    if (t.set) backend.RemoveTexture(t.set);
    if (t.view) vkDestroyImageView(handles.device, t.view, nullptr);
    if (t.image) vkDestroyImage(handles.device, t.image, nullptr);
    if (t.memory) vkFreeMemory(handles.device, t.memory, nullptr);
  }
  textures.clear();
  if (sampler) vkDestroySampler(handles.device, sampler, nullptr);
  if (upload_pool) vkDestroyCommandPool(handles.device, upload_pool, nullptr);
  sampler = VK_NULL_HANDLE;
  upload_pool = VK_NULL_HANDLE;
}

// Turns a tile's encoded bytes into a texture the panel can draw. Decoding comes before any Vulkan
// work, so bad data costs no GPU objects. UploadImage waits on the queue, so this call blocks
// until the copy is done.
bool Overlay::Impl::UploadTile(uint32_t tile, const std::string& bytes) {
  if (!initialized) return false;
  DecodedTile decoded;
  if (!DecodeTile(bytes, decoded)) return false;
  VkDevice device = handles.device;
  // The pool and the sampler are made on the first upload and shared by all later tiles.
  if (!upload_pool) {
    VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pi.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    pi.queueFamilyIndex = handles.queue_family;
    if (vkCreateCommandPool(device, &pi, nullptr, &upload_pool) != VK_SUCCESS) {
      upload_pool = VK_NULL_HANDLE;
      return false;
    }
  }
  if (!sampler) {
    VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    si.magFilter = VK_FILTER_LINEAR;
    si.minFilter = VK_FILTER_LINEAR;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.minLod = 0.0f;
    si.maxLod = 1.0f;
    if (vkCreateSampler(device, &si, nullptr, &sampler) != VK_SUCCESS) {
      sampler = VK_NULL_HANDLE;
      return false;
    }
  }
  UploadedImage image;
  if (!UploadImage(handles.physical_device, device, handles.queue, upload_pool, decoded.rgba.data(),
                   decoded.width, decoded.height, image))
    return false;
  VkDescriptorSet set =
      backend.AddTexture(sampler, image.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  // The descriptor pool is full: the image isn't in the map yet, so it has to be released here.
  if (!set) {
    DestroyImage(device, image);
    return false;
  }
  // The map is touched only after every step has succeeded, so a failed upload leaves the tile's
  // old texture in place. From here the map entry owns the image, memory, view and set, and
  // DestroyTextures releases them.
  Texture& t = textures[tile];
  if (t.set) backend.RemoveTexture(t.set);
  if (t.view) vkDestroyImageView(device, t.view, nullptr);
  if (t.image) vkDestroyImage(device, t.image, nullptr);
  if (t.memory) vkFreeMemory(device, t.memory, nullptr);
  t = Texture{image.image, image.memory, image.view, set, decoded.width, decoded.height};
  return true;
}

// Brings the Vulkan side in line with the current swapchain, then hands over to Frame. True means
// drawing commands were recorded into `cmd`; false means the image was left as it was.
bool Overlay::Render(const VulkanHandles& handles, VkCommandBuffer cmd, VkImage image,
                     uint32_t width, uint32_t height, uint64_t swapchain) {
  Impl& s = *impl_;
  qnet::Client* client = s.client.load();
  if (!client) return false;
  if (!s.initialized) {
    // Set before Init, which picks the language through this client's port.
    s.init_client = client;
    if (!s.Init(handles)) return false;
    s.swapchain = swapchain;
  } else if (swapchain != s.swapchain || handles.format != s.handles.format) {
    // Earlier frames may still be using the views about to be destroyed.
    vkDeviceWaitIdle(s.handles.device);
    s.DropViews();
    // The renderer's pipeline is built for one colour format, so a new format rebuilds everything.
    // With the same format only the views go; the context, fonts and tile textures stay.
    if (handles.format != s.handles.format) {
      s.DestroyTextures();
      s.backend.Shutdown();
      ImGui::DestroyContext();
      s.initialized = false;
      s.init_client = client;
      if (!s.Init(handles)) return false;
    }
    s.handles = handles;
    s.swapchain = swapchain;
  }
  return Frame(width, height, cmd, image);
}

// Does nothing when not initialized, so a second call is harmless. The order matters: wait for the
// GPU, drop views and textures, then the renderer they came from, and last the context.
void Overlay::Shutdown() {
  Impl& s = *impl_;
  if (!s.initialized) return;
  vkDeviceWaitIdle(s.handles.device);
  s.DropViews();
  s.DestroyTextures();
  s.backend.Shutdown();
  ImGui::DestroyContext();
  s.initialized = false;
}

namespace {

// Records one layout change with its barrier for a single-level colour image. The stages and
// access masks say which earlier writes must finish before which later use begins. Both queue
// families are ignored because the image stays on the same queue family.
void Transition(VkCommandBuffer cmd, VkImage image, VkPipelineStageFlags src_stage,
                VkPipelineStageFlags dst_stage, VkAccessFlags src, VkAccessFlags dst,
                VkImageLayout from, VkImageLayout to) {
  VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  b.srcAccessMask = src;
  b.dstAccessMask = dst;
  b.oldLayout = from;
  b.newLayout = to;
  b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
}

}  // namespace

// Runs one overlay frame: bookkeeping first, drawing only if something is visible. Events, tickets
// and toasts are handled even when the panel is closed or Vulkan isn't ready, so they don't pile
// up. `image` must arrive in TRANSFER_DST_OPTIMAL and is returned in that layout.
bool Overlay::Frame(uint32_t width, uint32_t height, VkCommandBuffer cmd, VkImage image) {
  Impl& s = *impl_;
  qnet::Client* client = s.client.load();
  ClientPort* port = client ? PortFor(client) : nullptr;
  if (!port) return false;
  // Without Vulkan the language is still chosen once, as Init would.
  if (!s.language_chosen) {
    s.init_client = client;
    s.ChooseAndSetLanguage(port);
  }
  if (!s.settings_loaded) s.LoadSettings(*port);
  s.DrainEvents(*port);
  s.PollTickets(*port);
  s.NoticesToToasts();
  s.Expire();
  // Lets the next toast be logged once all earlier ones have gone.
  if (s.toasts.empty()) s.shown_toast = false;
  const int64_t now = SteadyNanos();
  const bool open = s.open.load();
  if (!open && s.shown_open) {
    s.shown_open = false;
    std::fputs("[overlay] panel closed\n", stderr);
  }
  // Nothing to show. last_frame still moves on, so the first visible frame measures from the
  // previous call and not from when the overlay was last drawn.
  if (!open && s.toasts.empty()) {
    s.was_open = false;
    s.last_frame = now;
    return false;
  }
  const float dt = FrameDelta(now, s.last_frame);
  s.scale = FrameScale(height);
  s.last_frame = now;
  // Without a renderer, command buffer or image the state above is kept up to date, but Dear ImGui
  // isn't touched, as it may have no context.
  if (!s.initialized || !cmd || !image) {
    s.was_open = open;
    return false;
  }
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(static_cast<float>(width), static_cast<float>(height));
  io.DeltaTime = dt;
  io.FontGlobalScale = s.scale;
  if (open) {
    // Runs once per opening: was_open still holds the previous frame's state. Presence and invites
    // are requested anew each time, conversations only when no ticket for them is held. Old held
    // input is cleared before DrainInput applies the new events.
    if (!s.was_open) {
      s.presence_ticket = port->LoadMyPresence();
      s.invites_ticket = port->RefreshInvites();
      if (!s.conversations_ticket) s.conversations_ticket = port->LoadConversations();
      s.title_refresh = true;
      s.ClearHeldInput();
    }
  }
  s.was_open = open;
  s.DrainInput(width, height);
  // Returning here comes before ImGui::NewFrame, so no frame is left begun without its Render.
  if (!s.backend.NewFrame()) return false;
  ImGui::NewFrame();
  if (open) s.DrawPanel(*port, width, height);
  s.DrawToasts(width, height);
  ImGui::Render();
  // Read by SyncTextInput, which switches SDL text input to match. A toast alone never asks for
  // it.
  s.wants_text_input.exchange(open && io.WantTextInput);
  ImDrawData* data = ImGui::GetDrawData();
  // A new auto-sized window stays hidden on its first frame: no vertices then.
  if (!data || data->CmdListsCount == 0 || data->TotalVtxCount == 0) return false;
  // Fetched before the first barrier, so a failure returns with nothing recorded into `cmd`.
  const VkImageView view = s.ViewFor(image);
  if (!view) return false;
  // Waits for the transfer that wrote the game picture before drawing over it. The old layout is
  // named exactly, as an undefined one would allow the picture to be thrown away.
  Transition(cmd, image, VK_PIPELINE_STAGE_TRANSFER_BIT,
             VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
             VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
             VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  VkRenderingAttachmentInfo color{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  color.imageView = view;
  color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  color.resolveMode = VK_RESOLVE_MODE_NONE;
  color.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;  // the game picture stays underneath
  color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
  ri.renderArea = {{0, 0}, {width, height}};
  ri.layerCount = 1;
  ri.viewMask = 0;
  ri.colorAttachmentCount = 1;
  ri.pColorAttachments = &color;
  vkCmdBeginRendering(cmd, &ri);
  s.backend.RenderDrawData(data, cmd, VK_NULL_HANDLE);
  vkCmdEndRendering(cmd);
  // Puts the image back into the layout it arrived in, so transfer commands that follow wait for
  // the overlay's colour writes.
  Transition(cmd, image, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
             VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
             VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
             VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  // Logged only once the panel has really been drawn, and once per opening: shown_open is cleared
  // when the panel closes.
  if (open && !s.shown_open) {
    s.shown_open = true;
    std::fputs("[overlay] panel opened\n", stderr);
  }
  if (!s.toasts.empty() && !s.shown_toast) {
    s.shown_toast = true;
    std::fputs("[overlay] toast drawn\n", stderr);
  }
  return true;
}

}  // namespace qnet_overlay

using qnet_overlay::Overlay;

void TgOverlay_SetClient(qnet::Client* client, uint32_t title_id) {
  Overlay& overlay = Overlay::Instance();
  overlay.SetClient(client, title_id);
  // Set after the client is stored, so code that sees HasClient return true finds the client in
  // place. A null client turns the flag off again.
  qnet_overlay::g_has_client.store(client != nullptr);
  const char* open = std::getenv("TG_QNET_OVERLAY_OPEN");
  // Toggles only while closed, so setting a client again doesn't shut a panel that is already
  // open.
  if (open && open[0] == '1' && !overlay.open()) overlay.Toggle();
}

void TgOverlay_OnEvent(const qnet::Event& event) { Overlay::Instance().OnEvent(event); }

// True means the text was handed to the overlay, not that it has been drawn; a later Frame draws
// it. A null id becomes an empty one.
bool TgOverlay_Notify(const char* text, double seconds, const char* id) {
  if (!qnet_overlay::Enabled() || !text || !qnet_overlay::g_has_client.load()) return false;
  Overlay::Instance().Notify(text, seconds, id ? id : "");
  return true;
}

void TgOverlay_Dismiss(const char* id) {
  if (!qnet_overlay::Enabled() || !qnet_overlay::g_has_client.load()) return;
  Overlay::Instance().Dismiss(id ? id : "");
}

// `rebuilds` stands in for the swapchain's identity: when the number changes, Render waits for the
// GPU and drops its cached image views. The caller must therefore pass a new value whenever the
// swapchain images are replaced.
bool TgOverlay_Render(const TgOverlayVulkan& vk, VkCommandBuffer cmd, VkImage image, uint32_t width,
                      uint32_t height, uint32_t rebuilds) {
  if (!qnet_overlay::Enabled()) return false;
  qnet_overlay::VulkanHandles h;
  h.instance = vk.instance;
  h.physical_device = vk.physicalDevice;
  h.device = vk.device;
  h.queue_family = vk.queueFamily;
  h.queue = vk.queue;
  h.image_count = vk.imageCount;
  h.format = vk.format;
  h.api_version = 0x403000;  // Vulkan 1.3.0
  return Overlay::Instance().Render(h, cmd, image, width, height, rebuilds);
}

void TgOverlay_Shutdown() { Overlay::Instance().Shutdown(); }
