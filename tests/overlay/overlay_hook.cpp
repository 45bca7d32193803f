// A child program for the overlay's end-to-end checks.
// "texts": one line per language, "lang <code> rows <n> empty <n> conversions-differ <n>";
//   exit 0 only when every column is complete.
// "panel <out.ppm> [<data dir>]": the open panel drawn on SwiftShader (validation on) at
//   1280 x 720 over the game colour, with a scripted client (Alice and Bob online, Cara
//   offline, a request from Dan) or, given a data folder, the real client signed in there.
//   One "row <gamertag> ..." line per friends row, then "panel rows <n> drawn <m>" (m: rows
//   whose rectangle holds text pixels of the row's colour); the scripted panel is also
//   compared with the CPU rasteriser on every tab. Exit 0 when all holds.
// "nav": keys through SDL's event queue and the pad through a virtual game controller, fed
//   to the overlay one step at a time with a frame drawn after each; prints what happened.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <SDL.h>

#include "overlay/i18n.h"
#include "overlay/imgui_compat.h"
#include "overlay/overlay.h"
#include "overlay/overlay_internal.h"
#include "overlay/theme.h"
#include "qnet/client.h"
#include "tests/overlay/text_audit.h"
#include "tests/support/imgui_cpu_raster.h"
#include "tests/support/overlay_fake_client.h"
#include "tests/support/overlay_vk_rig.h"

using namespace overlay_vk;

namespace {

constexpr uint32_t kW = 1280, kH = 720;

// Runs `step` until `done` holds or a minute passed: the service answers from other threads
// and a process of its own, as fast as the machine lets them.
template <typename Done, typename Step>
void Await(Done done, Step step) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       !done() && std::chrono::steady_clock::now() < until;)
    step();
}

int Texts() {
  bool complete = true;
  for (const qnet::i18n::LangInfo& info : qnet::i18n::Langs()) {
    ColumnAudit audit = AuditColumn(info.lang);
    std::printf("lang %s rows %zu empty %zu conversions-differ %zu\n", info.code, audit.rows,
                audit.empty, audit.conversions_differ);
    if (audit.rows != qnet::i18n::kRowCount || audit.empty || audit.conversions_differ) {
      complete = false;
    }
  }
  return complete ? 0 : 1;
}

qnet::Client::Friend Friend(uint64_t xuid, const char* tag, int relation, int state) {
  qnet::Client::Friend f;
  f.xuid = xuid;
  f.gamertag = tag;
  f.relation = relation;
  f.presence.state = state;
  if (state == 2) f.presence.title_name = "Harbor";
  return f;
}

int Channel(float v) { return int(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

// Pixels inside [x0,x1) x [y0,y1) within `tol` of the colour.
size_t CountNear(const std::vector<Pixel>& px, int x0, int y0, int x1, int y1, const ImVec4& c,
                 int tol) {
  size_t n = 0;
  const int r = Channel(c.x), g = Channel(c.y), b = Channel(c.z);
  for (int y = std::max(0, y0); y < std::min<int>(kH, y1); ++y)
    for (int x = std::max(0, x0); x < std::min<int>(kW, x1); ++x)
      if (Near(px[size_t(y) * kW + size_t(x)], r, g, b, tol)) ++n;
  return n;
}

std::map<const void*, CpuTexture> FontTexture() {
  ImGuiIO& io = ImGui::GetIO();
  // The renderer dropped the atlas pixels after uploading them; making them again forgets
  // the texture id, which is put back (the same atlas) so nothing is uploaded anew.
  const ImTextureID id = io.Fonts->TexID;
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  CpuTexture font;
  font.width = w;
  font.height = h;
  font.rgba.assign(pixels, pixels + size_t(w) * h * 4);
  io.Fonts->ClearTexData();
  io.Fonts->SetTexID(id);
  std::map<const void*, CpuTexture> map;
  map[id] = std::move(font);
  return map;
}

// Agreement of the frame just drawn with the CPU rasteriser: share of pixels within 3.
double AgreeWithCpu(const std::vector<Pixel>& gpu) {
  std::vector<uint8_t> ref;
  ref.reserve(size_t(kW) * kH * 4);
  for (size_t i = 0; i < size_t(kW) * kH; ++i) ref.insert(ref.end(), {0x20, 0x40, 0x60, 0xFF});
  RasterImGui(*ImGui::GetDrawData(), FontTexture(), kW, kH, ref);
  size_t close = 0;
  for (size_t i = 0; i < gpu.size(); ++i)
    if (Near(gpu[i], ref[i * 4], ref[i * 4 + 1], ref[i * 4 + 2], 3)) ++close;
  return double(close) / double(gpu.size());
}

bool WritePicture(const char* path, const std::vector<Pixel>& px) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  std::fprintf(f, "P6\n%u %u\n255\n", kW, kH);
  std::vector<uint8_t> rgb;
  rgb.reserve(px.size() * 3);
  for (const Pixel& p : px) rgb.insert(rgb.end(), {p.r, p.g, p.b});
  const bool ok = std::fwrite(rgb.data(), 1, rgb.size(), f) == rgb.size();
  return std::fclose(f) == 0 && ok;
}

// The session the real-client panel joins before it invites.
constexpr uint64_t kInviteSession = 0x000000000C0A0001ull;

int Panel(const char* out, const char* data_dir) {
  setenv("QNET_LANGUAGE", "en", 1);
  VkRig vk(IcdFromEnvOrSwiftShader());
  if (!vk.error.empty()) {
    std::fprintf(stderr, "vulkan: %s\n", vk.error.c_str());
    return 1;
  }
  vk.NewPicture(kW, kH, VK_FORMAT_B8G8R8A8_UNORM);
  OverlayFakeClient port;
  std::unique_ptr<qnet::Client> client = std::make_unique<qnet::Client>();
  const bool scripted = data_dir == nullptr;
  if (scripted) {
    port.identity_value.gamertag = "Me";
    port.friends_value = {
        Friend(0x0009000000000011ull, "Alice", 1, 1), Friend(0x0009000000000012ull, "Bob", 1, 2),
        Friend(0x0009000000000013ull, "Cara", 1, 0), Friend(0x0009000000000014ull, "Dan", 3, 0)};
    qnet_overlay::InstallClientPort(&port);
  } else {
    qnet::Options o;
    o.title_id = 0x4D5307A2;
    o.data_dir = data_dir;
    if (!client->Start(o)) {
      std::fprintf(stderr, "client did not start\n");
      return 1;
    }
    // The friends list arrives with the first sync.
    Await([&] { return !client->friends().empty() && client->online(); },
          [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
    // In a session the service keeps, so the panel has one to invite to.
    const uint64_t join = client->JoinSession(kInviteSession, false);
    qnet::Client::SessionResult joined;
    Await([&] { return client->Poll(join, joined) != 1; },
          [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
    std::printf("joined session %s\n", joined.ok ? "ok" : "failed");
  }
  Overlay overlay;
  overlay.SetClient(client.get(), 0x4D5307A2);
  overlay.impl().open.store(true);
  overlay.impl().now = [] { return 100.0; };
  std::vector<Pixel> px;
  for (int frame = 0; frame < 4; ++frame) vk.Frame(overlay, 1, px);
  Overlay::Impl& s = overlay.impl();
  size_t drawn = 0;
  const std::vector<Overlay::Impl::DrawnRow> rows = s.drawn_rows;
  for (const auto& row : rows) {
    const size_t n =
        CountNear(px, int(row.x0), int(row.y0), int(row.x1), int(row.y1), row.colour, 8);
    std::printf("row %s %d %d %d %d pixels %zu\n", row.gamertag.c_str(), int(row.x0), int(row.y0),
                int(row.x1), int(row.y1), n);
    if (n > 0) ++drawn;
  }
  bool ok = true;
  if (!rows.empty()) {
    // Below the last row (to the panel's bottom edge) no row colour is drawn.
    const auto& last = rows.back();
    const int gap_bottom = int(kH / 2 + s.panel_h / 2) - 2;
    for (const auto& row : rows) {
      const size_t stray =
          CountNear(px, int(last.x0), int(last.y1) + 2, int(last.x1), gap_bottom, row.colour, 8);
      if (stray) {
        std::printf("gap after %s holds %zu pixels of %s's colour\n", last.gamertag.c_str(), stray,
                    row.gamertag.c_str());
        ok = false;
      }
    }
  }
  std::printf("panel rows %zu drawn %zu\n", rows.size(), drawn);
  if (!scripted) {
    // A friend request typed into the panel: Tab to the field, the letters, Enter.
    auto key = [&](SDL_Scancode code, SDL_Keycode sym, uint16_t mod) {
      for (bool down : {true, false}) {
        SDL_Event e{};
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.keysym.scancode = code;
        e.key.keysym.sym = sym;
        e.key.keysym.mod = mod;
        overlay.QueueSdlEvent(e);
      }
      for (int frame = 0; frame < 3; ++frame) vk.Frame(overlay, 1, px);
    };
    s.text_input_active = [] { return false; };
    key(SDL_SCANCODE_TAB, SDLK_TAB, 0);
    key(SDL_SCANCODE_Z, SDLK_z, KMOD_LSHIFT);
    key(SDL_SCANCODE_E, SDLK_e, 0);
    key(SDL_SCANCODE_D, SDLK_d, 0);
    key(SDL_SCANCODE_RETURN, SDLK_RETURN, 0);
    // The request may be answered within the frames above; its toast says it was made.
    bool asked = false;
    for (const auto& t : s.toasts) asked = asked || t.text == "Friend request sent to Zed";
    Await([&] { return s.issued.empty(); },
          [&] {
            vk.Frame(overlay, 1, px);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          });
    std::printf(asked && s.issued.empty() ? "add friend answered\n" : "add friend not answered\n");

    // Invite: once the own presence names the session, the online friend's Invite button,
    // clicked with the mouse, sends the invitation.
    s.presence_ticket = client->LoadMyPresence();
    Await([&] { return s.presence_ticket == 0; },
          [&] {
            vk.Frame(overlay, 1, px);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          });
    vk.Frame(overlay, 1, px);
    const Overlay::Impl::DrawnRow* target = nullptr;
    for (const auto& row : s.drawn_rows)
      if (row.gamertag == "HarborTwo") target = &row;
    std::printf("invite %s\n", target && target->invite_enabled ? "enabled" : "disabled");
    if (target && target->invite_enabled) {
      // The button sits at the row's right end: 60 points before the edge and its padding.
      const int x = int(target->x1 - 66 * s.scale + 20 * s.scale);
      const int y = int((target->y0 + target->y1) / 2);
      auto mouse = [&](uint32_t type) {
        SDL_Event e{};
        e.type = type;
        if (type == SDL_MOUSEMOTION) {
          e.motion.x = x;
          e.motion.y = y;
        } else {
          e.button.button = SDL_BUTTON_LEFT;
          e.button.x = x;
          e.button.y = y;
        }
        overlay.QueueSdlEvent(e);
        for (int frame = 0; frame < 2; ++frame) vk.Frame(overlay, 1, px);
      };
      mouse(SDL_MOUSEMOTION);
      mouse(SDL_MOUSEBUTTONDOWN);
      mouse(SDL_MOUSEBUTTONUP);
      bool sent = false;
      for (const auto& t : s.toasts) sent = sent || t.text == "Invitation sent to HarborTwo";
      Await([&] { return s.issued.empty(); },
            [&] {
              vk.Frame(overlay, 1, px);
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
            });
      std::printf(sent && s.issued.empty() ? "invite answered\n" : "invite not answered\n");
    }
  }
  if (out && !WritePicture(out, px)) {
    std::fprintf(stderr, "cannot write %s\n", out);
    ok = false;
  }
  if (scripted) {
    static const char* kTabs[] = {"Friends", "Invites", "Messages", "Achievements"};
    for (int tab = 0; tab < 4; ++tab) {
      s.requested_tab = tab;
      for (int frame = 0; frame < 3; ++frame) vk.Frame(overlay, 1, px);
      const double agree = AgreeWithCpu(px);
      std::printf("tab %s cpu agreement %.4f\n", kTabs[tab], agree);
      if (s.current_tab != tab || agree < 0.995) ok = false;
    }
  }
  const uint32_t messages = Messages();
  std::printf("validation messages %u\n", messages);
  if (messages) std::printf("first: %s\n", FirstMessage().c_str());
  overlay.Shutdown();
  qnet_overlay::InstallClientPort(nullptr);
  return ok && messages == 0 && drawn == rows.size() && !rows.empty() ? 0 : 1;
}

}  // namespace

int Nav();

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "texts") == 0) return Texts();
  if (argc >= 3 && std::strcmp(argv[1], "panel") == 0)
    return Panel(argv[2], argc >= 4 ? argv[3] : nullptr);
  if (argc >= 2 && std::strcmp(argv[1], "nav") == 0) return Nav();
  std::fprintf(stderr, "usage: %s texts | panel <out.ppm> [<data dir>] | nav\n", argv[0]);
  return 2;
}
