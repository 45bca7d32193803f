// The panel window: header, notifications switch, tabs, the Friends and Invites tabs, and
// the polling of every ticket the overlay holds.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <imgui/imgui.h>

#include "overlay/imgui_compat.h"
#include "overlay/overlay_internal.h"
#include "overlay/theme.h"

using qnet::i18n::T;

namespace qnet_overlay {

namespace {

// QNET_OVERLAY_FAKE_UNLOCK acts once per process.
std::atomic<bool> g_fake_unlock_done{false};

const char* EnvOrNull(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

void PushXuidId(uint64_t xuid) {
  ImGui::PushID(static_cast<int>(static_cast<uint32_t>(xuid) & 0x7FFFFFFFu));
  ImGui::PushID(static_cast<int>(static_cast<uint32_t>(xuid >> 32)));
}

ImFont* Or(ImFont* font) { return font ? font : ImGui::GetFont(); }

}  // namespace

void ResetFakeUnlockForTests() { g_fake_unlock_done.store(false); }

std::string PresenceLine(const qnet::Client::Presence& p) {
  switch (p.state) {
    case 2: {
      std::string line = T("playing ");
      line += p.title_name.empty() ? std::string(T("a game")) : p.title_name;
      if (!p.rich_text.empty() && p.rich_text != p.title_name) line += " - " + p.rich_text;
      if (p.joinable) line += T(" (joinable)");
      return line;
    }
    case 1:
      return T("online");
    case 0:
      return T("offline");
    default:
      return std::string();
  }
}

void Overlay::Impl::Issue(uint64_t ticket, std::string label) {
  if (ticket != 0) issued.push_back({ticket, std::move(label)});
}

void Overlay::Impl::DrawPanel(ClientPort& client, uint32_t width, uint32_t height) {
  const float s = scale;
  const float W = float(width), H = float(height);
  ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), ImVec2(W, H), 0x96000000u);
  const ImVec2 size(std::min(860 * s, 0.7f * W), std::min(620 * s, 0.8f * H));
  ImGui::SetNextWindowSize(size, ImGuiCond_Always);
  ImGui::SetNextWindowPos(ImVec2(W / 2, H / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                 ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                 ImGuiWindowFlags_NoSavedSettings;
  drawn_rows.clear();
  drawn_tabs.clear();
  if (!ImGui::Begin("Quillnet", nullptr, flags)) {
    ImGui::End();
    return;
  }
  const float PW = ImGui::GetWindowWidth();
  panel_w = PW;
  panel_h = ImGui::GetWindowHeight();
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 window_pos = ImGui::GetWindowPos();

  // Header: the brand in two pieces, the gamertag, the connection.
  ImGui::PushFont(Or(fonts.title));
  ImGui::TextColored(qnet::theme::kLime, "Quill");
  ImGui::SameLine(0, 0);
  ImGui::TextUnformatted("net");
  ImGui::PopFont();
  ImGui::SameLine(0, 16 * s);
  ImGui::PushFont(Or(fonts.heading));
  ImGui::TextUnformatted(client.identity().gamertag.c_str());
  ImGui::PopFont();
  ImGui::SameLine();
  if (client.online())
    ImGui::TextColored(qnet::theme::kLime, "%s", T("online"));
  else
    ImGui::TextColored(qnet::theme::kAmber, "%s", T("offline"));
  const float header_right = ImGui::GetItemRectMax().x - window_pos.x;

  const char* check_label = T("Notifications");
  const float check_w = ImGui::CalcTextSize(check_label).x + ImGui::GetFrameHeight() + 8 * s;
  const char* hint = T("Shift+Tab / View+Menu closes  -  LB RB tabs, B back");
  const float hint_x = PW - ImGui::CalcTextSize(hint).x - check_w - 20 * s - style.WindowPadding.x;
  if (hint_x > 24 * s + header_right) {
    ImGui::SameLine(hint_x);
    ImGui::TextDisabled("%s", hint);
  }
  ImGui::SameLine(PW - check_w - style.WindowPadding.x);
  if (ImGui::Checkbox(check_label, &notifications)) SaveSettings();
  if (ImGui::IsItemHovered()) {
    ImGui::SetTooltip("%s", T("Off: nothing pops up over the game. Invitations and messages "
                              "still\nwait here, with a count on their tab."));
  }
  ImGui::Separator();

  if (!panel_drawn_once) {
    panel_drawn_once = true;
    if (const char* tab = EnvOrNull("QNET_OVERLAY_TAB")) {
      static const char* kTabs[] = {"friends", "invites", "messages", "achievements"};
      for (int i = 0; i < 4; ++i)
        if (std::strcmp(tab, kTabs[i]) == 0) requested_tab = i;
    }
  }
  if (pressed_l1) requested_tab = (current_tab + 3) % 4;
  if (pressed_r1) requested_tab = (current_tab + 1) % 4;
  if (pressed_b && !ImGui::GetIO().WantTextInput) open.exchange(false);
  if (opened_by_pad.exchange(false)) compat::ShowNavCursor();

  auto tab_flags = [&](int tab) {
    return requested_tab == tab ? ImGuiTabItemFlags_SetSelected : ImGuiTabItemFlags_None;
  };
  if (ImGui::BeginTabBar("tabs")) {
    const char* friends_label = T("Friends");
    drawn_tabs.push_back(friends_label);
    if (ImGui::BeginTabItem(friends_label, nullptr, tab_flags(0))) {
      current_tab = 0;
      DrawFriends(client, PW);
      ImGui::EndTabItem();
    }
    const size_t invites = client.invites().size();
    std::string invites_label =
        invites == 0 ? std::string(T("Invites")) : T("Invites (") + std::to_string(invites) + ")";
    invites_label += "###invites";
    drawn_tabs.push_back(invites_label);
    if (ImGui::BeginTabItem(invites_label.c_str(), nullptr, tab_flags(1))) {
      current_tab = 1;
      DrawInvites(client, PW);
      ImGui::EndTabItem();
    }
    uint64_t unread_sum = 0;
    for (const auto& [xuid, count] : unread) unread_sum += count;
    std::string messages_label = unread_sum == 0
                                     ? std::string(T("Messages"))
                                     : T("Messages (") + std::to_string(unread_sum) + ")";
    messages_label += "###messages";
    drawn_tabs.push_back(messages_label);
    if (ImGui::BeginTabItem(messages_label.c_str(), nullptr, tab_flags(2))) {
      current_tab = 2;
      DrawMessages(client, PW);
      ImGui::EndTabItem();
    }
    const char* achievements_label = T("Achievements");
    drawn_tabs.push_back(achievements_label);
    if (ImGui::BeginTabItem(achievements_label, nullptr, tab_flags(3))) {
      current_tab = 3;
      DrawAchievements(client, PW);
      ImGui::EndTabItem();
    }
    ImGui::EndTabBar();
  }
  requested_tab = -1;
  ImGui::End();
}

void Overlay::Impl::DrawFriends(ClientPort& client, float PW) {
  const float s = scale;
  const bool joinable = !presence_ticket && presence_ok && my_presence.session_id != 0;
  if (presence_ticket)
    ImGui::TextDisabled("%s", T("reading your session..."));
  else if (joinable)
    ImGui::TextDisabled("%s", T("in a session: friends can be invited"));
  else
    ImGui::TextDisabled("%s", T("not in a joinable session yet"));
  ImGui::SameLine(PW - 110 * s);
  if (ImGui::SmallButton(T("Refresh"))) {
    Issue(client.RefreshFriends(), "Refresh");
    if (!presence_ticket) presence_ticket = client.LoadMyPresence();
  }
  refresh_id = ImGui::GetItemID();

  ImGui::SetNextItemWidth(220 * s);
  const bool enter = ImGui::InputTextWithHint(
      "##add", T("gamertag"), add_buffer, sizeof(add_buffer), ImGuiInputTextFlags_EnterReturnsTrue);
  add_field_id = ImGui::GetItemID();
  ImGui::SameLine();
  const bool add = ImGui::SmallButton(T("Add friend"));
  if ((enter || add) && add_buffer[0]) {
    const std::string text = add_buffer;
    Issue(client.AddFriendByGamertag(text), T("Add ") + text);
    Push(T("Friend request sent to ") + text, 5, true);
    std::memset(add_buffer, 0, sizeof(add_buffer));
  }

  compat::BeginFlatChild("friends", ImVec2(0, 0), false);
  const std::vector<qnet::Client::Friend> list = client.friends();
  const float pad = 6 * s;
  bool any = false;
  auto row = [&](const qnet::Client::Friend& f) {
    any = true;
    const bool online = f.presence.state != 0;
    PushXuidId(f.xuid);
    ImGui::PushID("row");
    const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    compat::BeginBorderedRow(pad);
    const ImVec4 colour = online ? qnet::theme::kLime : qnet::theme::kMuted;
    ImGui::TextColored(colour, "%s", f.gamertag.c_str());
    ImGui::SameLine();
    ImGui::TextDisabled("- %s", PresenceLine(f.presence).c_str());
    ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - 60 * s - pad);
    const bool can_invite = joinable && online;
    ImGui::BeginDisabled(!can_invite);
    if (ImGui::SmallButton(T("Invite"))) {
      Issue(client.SendInvite(my_presence.session_id, f.xuid), T("Invite ") + f.gamertag);
      Push(T("Invitation sent to ") + f.gamertag, 5, true);
    }
    ImGui::EndDisabled();
    const ImRect r = compat::EndBorderedRow(pad, right);
    drawn_rows.push_back({f.gamertag, r.Min.x, r.Min.y, r.Max.x, r.Max.y, colour, can_invite});
    ImGui::PopID();
    ImGui::PopID();
    ImGui::PopID();
  };
  for (const auto& f : list)
    if (f.relation == 1 && f.presence.state != 0) row(f);
  for (const auto& f : list)
    if (f.relation == 1 && f.presence.state == 0) row(f);
  for (const auto& f : list) {
    if (f.relation != 3) continue;
    any = true;
    PushXuidId(f.xuid);
    ImGui::PushID("req");
    const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    compat::BeginBorderedRow(pad);
    ImGui::TextUnformatted(f.gamertag.c_str());
    ImGui::SameLine();
    ImGui::TextDisabled("%s", T("wants to be your friend"));
    ImGui::SameLine();
    if (ImGui::SmallButton(T("Accept"))) Issue(client.AddFriend(f.xuid), T("Accept ") + f.gamertag);
    ImGui::SameLine();
    if (ImGui::SmallButton(T("Decline")))
      Issue(client.RemoveFriend(f.xuid), T("Decline ") + f.gamertag);
    const ImRect r = compat::EndBorderedRow(pad, right);
    drawn_rows.push_back({f.gamertag, r.Min.x, r.Min.y, r.Max.x, r.Max.y,
                          ImGui::GetStyleColorVec4(ImGuiCol_Text), false});
    ImGui::PopID();
    ImGui::PopID();
    ImGui::PopID();
  }
  if (!any) ImGui::TextDisabled("%s", T("No friends yet. Type a gamertag above to add one."));
  ImGui::EndChild();
}

void Overlay::Impl::DrawInvites(ClientPort& client, float PW) {
  const float s = scale;
  ImGui::SetCursorPosX(PW - 110 * s);
  ImGui::BeginDisabled(invites_ticket != 0);
  if (ImGui::SmallButton(T("Refresh"))) invites_ticket = client.RefreshInvites();
  ImGui::EndDisabled();
  compat::BeginFlatChild("invites", ImVec2(0, 0), false);
  const std::vector<qnet::Client::Invite> list = client.invites();
  if (list.empty()) ImGui::TextDisabled("%s", T("Nothing waiting."));
  const float pad = 6 * s;
  for (const auto& inv : list) {
    ImGui::PushID(static_cast<int>(static_cast<uint32_t>(inv.id)));
    ImGui::PushID("inv");
    const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    compat::BeginBorderedRow(pad);
    ImGui::TextUnformatted(inv.from_gamertag.c_str());
    ImGui::SameLine();
    ImGui::TextDisabled("%s", T("invited you to their game"));
    ImGui::SameLine();
    if (ImGui::SmallButton(T("Accept"))) {
      Issue(client.AcceptInvite(inv.id), "Accept");
      open.exchange(false);
    }
    ImGui::SameLine();
    if (ImGui::SmallButton(T("Decline"))) Issue(client.DeclineInvite(inv.id), "Decline");
    compat::EndBorderedRow(pad, right);
    ImGui::PopID();
    ImGui::PopID();
  }
  ImGui::EndChild();
}

void Overlay::Impl::PollTickets(ClientPort& client) {
  for (size_t i = 0; i < issued.size();) {
    qnet::Client::SocialResult r;
    const int state = client.Poll(issued[i].ticket, r);
    if (state == 1) {
      ++i;
      continue;
    }
    if (state == 3) Push(issued[i].label + T(" failed: ") + r.error, 5, true);
    issued.erase(issued.begin() + static_cast<std::ptrdiff_t>(i));
  }
  if (presence_ticket) {
    qnet::Client::SocialResult r;
    const int state = client.Poll(presence_ticket, r);
    if (state != 1) {
      presence_ticket = 0;
      presence_ok = state == 2;
      my_presence = presence_ok ? r.presence : qnet::Client::Presence{};
    }
  }
  if (invites_ticket) {
    qnet::Client::SocialResult r;
    if (client.Poll(invites_ticket, r) != 1) invites_ticket = 0;
  }
  PollMessageTickets(client);
  const uint32_t title = title_id.load();
  if (title_refresh && !title_ticket && !title_loaded && title != 0 && client.online()) {
    title_ticket = client.LoadTitle(title);
    title_refresh = false;
  }
  if (title_ticket) {
    qnet::Client::TitleResult r;
    const int state = client.Poll(title_ticket, r);
    if (state != 1) {
      title_ticket = 0;
      if (state == 2) {
        title_result = std::move(r);
        title_loaded = true;
        title_error.clear();
        const char* fake = EnvOrNull("QNET_OVERLAY_FAKE_UNLOCK");
        if (fake && !g_fake_unlock_done.exchange(true)) {
          char* end = nullptr;
          const unsigned long id = std::strtoul(fake, &end, 10);
          if (std::isdigit(static_cast<unsigned char>(fake[0])) && end && *end == 0) {
            qnet::Event e;
            e.kind = qnet::kAchievementUnlocked;
            e.achievement_id = static_cast<uint16_t>(id);
            std::lock_guard<std::mutex> lock(events_mutex);
            events.push_back(std::move(e));
          } else {
            std::fprintf(stderr, "[overlay] QNET_OVERLAY_FAKE_UNLOCK is not a number: %s\n", fake);
          }
        }
        const auto& images = title_result.info.images;
        for (const auto& a : title_result.info.achievements) {
          const uint32_t id = a.image_id;
          if (id == 0 || textures.count(id) || failed_images.count(id) || pending_images.count(id))
            continue;
          if (images.empty() || std::find(images.begin(), images.end(), id) != images.end()) {
            const uint32_t owner = title_result.info.title_id ? title_result.info.title_id : title;
            const uint64_t ticket = client.LoadImage(owner, id);
            if (ticket)
              pending_images[id] = ticket;
            else
              failed_images[id] = true;
          } else {
            failed_images[id] = true;
          }
        }
      } else {
        title_error = r.error.empty() ? "unknown" : r.error;
      }
    }
  }
  for (auto it = pending_images.begin(); it != pending_images.end();) {
    qnet::Client::ImageResult r;
    const int state = client.Poll(it->second, r);
    if (state == 1) {
      ++it;
      continue;
    }
    if (state != 2 || !UploadTile(it->first, r.data)) failed_images[it->first] = true;
    it = pending_images.erase(it);
  }
}

}  // namespace qnet_overlay
