// The overlay singleton and the entry points other subsystems call.
#include "overlay/overlay.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "overlay/overlay_internal.h"

namespace qnet_overlay {
namespace {

// True once TgOverlay_SetClient was given a client.
std::atomic<bool> g_has_client{false};
// TG_QNET_OVERLAY, read once: the overlay is on unless it begins with '0'.
std::atomic<int> g_enabled{-1};

bool Enabled() {
  int enabled = g_enabled.load();
  if (enabled < 0) {
    const char* env = std::getenv("TG_QNET_OVERLAY");
    enabled = env && env[0] == '0' ? 0 : 1;
    g_enabled.store(enabled);
  }
  return enabled == 1;
}

}  // namespace

float FrameScale(uint32_t height) {
  return std::clamp(static_cast<float>(height) / 720.0f, 1.0f, 3.0f);
}

float FrameDelta(int64_t now_ns, int64_t last_ns) {
  return std::clamp(static_cast<float>(static_cast<double>(now_ns - last_ns) / 1e9), 0.001f, 0.25f);
}

void ResetEntryStateForTests() {
  g_has_client.store(false);
  g_enabled.store(-1);
}

Overlay& Overlay::Instance() {
  static Overlay overlay;
  return overlay;
}

Overlay::Overlay() : impl_(std::make_unique<Impl>()) {}
Overlay::~Overlay() = default;

void Overlay::SetClient(qnet::Client* client, uint32_t title_id) {
  impl_->client.exchange(client);
  impl_->title_id.exchange(title_id);
}

bool Overlay::open() const { return impl_->open.load(); }
bool Overlay::wants_text_input() const { return impl_->wants_text_input.load(); }
void Overlay::Toggle() { impl_->open.exchange(!impl_->open.load()); }

bool Overlay::Frame(uint32_t width, uint32_t height) {
  Impl& s = *impl_;
  qnet::Client* client = s.client.load();
  ClientPort* port = client ? PortFor(client) : nullptr;
  if (!port) return false;
  if (!s.language_chosen) {
    s.language_chosen = true;
    s.init_client = client;
    qnet::i18n::Lang lang = ChooseLanguage(port);
    qnet::i18n::Set(lang);
    port->SetLanguage(lang == qnet::i18n::English ? "" : qnet::i18n::Info(lang).code);
  }
  if (!s.settings_loaded) s.LoadSettings(*port);
  s.DrainEvents(*port);
  s.NoticesToToasts();
  s.Expire();
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  if (!s.open.load() && s.toasts.empty()) {
    s.was_open = false;
    s.last_frame = now;
    return false;
  }
  s.scale = FrameScale(height);
  s.last_frame = now;
  s.was_open = s.open.load();
  // Nothing is drawn into the picture yet: the drawing layer comes with the panel.
  (void)width;
  return false;
}

}  // namespace qnet_overlay

using qnet_overlay::Overlay;

void TgOverlay_SetClient(qnet::Client* client, uint32_t title_id) {
  Overlay& overlay = Overlay::Instance();
  overlay.SetClient(client, title_id);
  qnet_overlay::g_has_client.store(client != nullptr);
  const char* open = std::getenv("TG_QNET_OVERLAY_OPEN");
  if (open && open[0] == '1' && !overlay.open()) overlay.Toggle();
}

void TgOverlay_OnEvent(const qnet::Event& event) { Overlay::Instance().OnEvent(event); }

bool TgOverlay_Notify(const char* text, double seconds, const char* id) {
  if (!qnet_overlay::Enabled() || !text || !qnet_overlay::g_has_client.load()) return false;
  Overlay::Instance().Notify(text, seconds, id ? id : "");
  return true;
}

void TgOverlay_Dismiss(const char* id) {
  if (!qnet_overlay::Enabled() || !qnet_overlay::g_has_client.load()) return;
  Overlay::Instance().Dismiss(id ? id : "");
}

bool TgOverlay_Render(const TgOverlayVulkan&, VkCommandBuffer, VkImage, uint32_t width,
                      uint32_t height, uint32_t) {
  if (!qnet_overlay::Enabled()) return false;
  return Overlay::Instance().Frame(width, height);
}

void TgOverlay_Shutdown() {}
