// Toasts: client events and notices become short windows in the bottom-right corner.
#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "overlay/overlay_internal.h"
#include "overlay/theme.h"
#include "runtime/host/io/file_io.h"

using qnet::i18n::T;

namespace qnet::theme {

// Compares each friend of relation 1 with the Entry kept under its xuid and returns a line for
// each change worth telling. Times are those of the call that noticed a change. Being offline or
// out of a title counts after 60 seconds: a friend seen offline at 100 and back in the same title
// at 130 gives no line, at 160 one.
std::vector<PresenceAnnouncer::Line> PresenceAnnouncer::Update(
    const std::vector<qnet::Client::Friend>& friends, double now) {
  std::vector<Line> lines;
  for (const auto& f : friends) {
    if (f.relation != 1) continue;
    const bool online = f.presence.state != 0;
    const uint32_t playing = f.presence.state == 2 ? f.presence.title_id : 0;
    Entry& e = entries_[f.xuid];
    // The first sight of a friend sets the baseline without a line, so a freshly loaded list does
    // not announce everybody. Someone first seen offline is announced on coming online without the
    // 60 second wait, because announced_online is false.
    if (!e.known) {
      e.known = true;
      e.announced_online = online;
      e.announced_title = playing;
      e.offline_since = online ? -1 : now;
      continue;
    }
    if (!online) {
      // Going offline leaves announced_online and announced_title as they are; that is what keeps
      // a short drop silent on return.
      if (e.offline_since < 0) e.offline_since = now;
      continue;
    }
    const bool back = e.offline_since >= 0 && now - e.offline_since >= 60;
    e.offline_since = -1;
    if (f.presence.state == 2) {
      e.title_gone_since = -1;
      if (back || playing != e.announced_title || !e.announced_online) {
        lines.push_back({f.gamertag, "is playing " + f.presence.title_name});
        e.announced_online = true;
        e.announced_title = playing;
      }
    } else {
      // The title is forgotten after 60 seconds outside it, so a brief stop between two sessions
      // of the same title stays silent. The first call here stamps the time and a later one clears
      // the title.
      if (e.announced_title != 0) {
        if (e.title_gone_since < 0) e.title_gone_since = now;
        if (now - e.title_gone_since >= 60) {
          e.announced_title = 0;
          e.title_gone_since = -1;
        }
      }
      if (back || !e.announced_online) {
        lines.push_back({f.gamertag, "is online"});
        e.announced_online = true;
        e.announced_title = 0;
        e.title_gone_since = -1;
      }
    }
  }
  // Entries of friends who left the list are dropped, so one who is added again starts from a
  // silent baseline. erase returns the next iterator, which keeps the loop valid.
  for (auto it = entries_.begin(); it != entries_.end();) {
    bool listed = std::any_of(friends.begin(), friends.end(),
                              [&](const qnet::Client::Friend& f) { return f.xuid == it->first; });
    it = listed ? std::next(it) : entries_.erase(it);
  }
  return lines;
}

}  // namespace qnet::theme

namespace qnet_overlay {

// A monotonic clock, so changing the system time neither prolongs nor cuts a toast. Its zero point
// is arbitrary: compare or subtract these values, but do not read them as a date.
double Overlay::Impl::SteadySeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Queues a copy under the lock and leaves the handling to DrainEvents. When the queue is full the
// oldest events go first.
void Overlay::OnEvent(const qnet::Event& event) {
  std::lock_guard<std::mutex> lock(impl_->events_mutex);
  impl_->events.push_back(event);
  while (impl_->events.size() > kMaxEvents) impl_->events.pop_front();
}

void Overlay::Notify(std::string text, double seconds, std::string id) {
  std::lock_guard<std::mutex> lock(impl_->notices_mutex);
  impl_->notices.push_back({std::move(text), seconds, std::move(id), false});
  while (impl_->notices.size() > kMaxNotices) impl_->notices.pop_front();
}

// Travels through the same queue as Notify, so the order of calls is kept: a Notify followed by a
// Dismiss with the same id ends with no toast.
void Overlay::Dismiss(const std::string& id) {
  std::lock_guard<std::mutex> lock(impl_->notices_mutex);
  impl_->notices.push_back({std::string(), 0, id, true});
}

void Overlay::Impl::Append(Toast toast) {
  toasts.push_back(std::move(toast));
  while (toasts.size() > kMaxToasts) toasts.erase(toasts.begin());
}

// `force` shows the text even with notifications switched off.
void Overlay::Impl::Push(std::string text, double seconds, bool force) {
  if (!notifications && !force) return;
  Toast toast;
  toast.text = std::move(text);
  toast.expires_at = now() + seconds;
  Append(std::move(toast));
}

void Overlay::Impl::NoticesToToasts() {
  std::deque<Notice> taken;
  {
    std::lock_guard<std::mutex> lock(notices_mutex);
    // Swapping keeps the lock short: Notify and Dismiss can go on while the toasts are built from
    // the local queue.
    taken.swap(notices);
  }
  for (Notice& notice : taken) {
    // Removing the toasts of the same id first makes a new notice replace the old one. An empty id
    // is skipped, as it would match the toasts that carry no id.
    if (!notice.id.empty()) {
      std::erase_if(toasts, [&](const Toast& t) { return t.id == notice.id; });
    }
    if (notice.dismiss) continue;
    Toast toast;
    toast.text = std::move(notice.text);
    toast.expires_at = now() + notice.seconds;
    toast.id = std::move(notice.id);
    Append(std::move(toast));
  }
}

// A toast whose time equals `t` is already gone, so one of 0 seconds does not survive the next
// call.
void Overlay::Impl::Expire() {
  if (toasts.empty()) return;
  const double t = now();
  std::erase_if(toasts, [&](const Toast& toast) { return toast.expires_at <= t; });
}

void Overlay::Impl::DrainEvents(ClientPort& client) {
  std::deque<qnet::Event> taken;
  {
    std::lock_guard<std::mutex> lock(events_mutex);
    // The events are taken out before any is handled, so the calls into the client run without
    // events_mutex held.
    taken.swap(events);
  }
  for (const qnet::Event& e : taken) {
    switch (e.kind) {
      case qnet::kAccountChanged:
        // The state is read from the client now, not from the event, so a sign-out already undone
        // by this time shows nothing.
        if (client.identity().state != 2) Push(T("Signed out of Quillnet"), 5, false);
        break;
      case qnet::kAchievementUnlocked: {
        title_refresh = true;
        Toast toast;
        toast.kind = 1;
        toast.title = e.achievement_name.empty() ? "#" + std::to_string(e.achievement_id)
                                                 : e.achievement_name;
        toast.gamerscore = e.gamerscore;
        // The loaded title's entry overrides the event's name and score where it has its own.
        // Without one the event's values stand, or "#12" for a nameless achievement 12.
        if (title_loaded) {
          for (const auto& a : title_result.info.achievements) {
            if (a.id != e.achievement_id) continue;
            if (!a.name.empty()) toast.title = a.name;
            toast.detail =
                a.unlocked_description.empty() ? a.locked_description : a.unlocked_description;
            if (a.score != 0) toast.gamerscore = static_cast<uint32_t>(a.score);
            toast.tile = a.image_id;
            break;
          }
        }
        // Asks for the picture once: not if it is loaded, has failed or is on its way. A ticket of
        // 0 is not recorded, so a later unlock can ask again. `tile` is nonzero here only after a
        // match in title_result, which makes its title_id the right one.
        if (toast.tile != 0 && !textures.count(toast.tile) && !failed_images.count(toast.tile) &&
            !pending_images.count(toast.tile)) {
          uint64_t ticket = client.LoadImage(title_result.info.title_id, toast.tile);
          if (ticket) pending_images[toast.tile] = ticket;
        }
        toast.text = T("Achievement unlocked: ") + toast.title;
        toast.expires_at = now() + 9;
        if (notifications) Append(std::move(toast));
        break;
      }
      case qnet::kConnectionChanged:
        if (!client.online()) Push(T("Quillnet connection lost; retrying"), 5, false);
        break;
      case qnet::kFriendsChanged: {
        std::vector<qnet::Client::Friend> list = client.friends();
        // The first list only sets last_friends, so requests that were already waiting are not
        // announced as new.
        if (friends_seen) {
          for (const auto& f : list) {
            if (f.relation != 3) continue;
            bool already = std::any_of(
                last_friends.begin(), last_friends.end(),
                [&](const qnet::Client::Friend& o) { return o.xuid == f.xuid && o.relation == 3; });
            if (!already) Push(f.gamertag + T(" wants to be your friend"), 5, false);
          }
        }
        // Update runs even with notifications off, where Push drops the lines; its entries stay
        // current, and switching them on brings no backlog.
        for (const auto& line : announcer.Update(list, now())) {
          Push(line.name + " " + line.text, 5, false);
        }
        last_friends = std::move(list);
        friends_seen = true;
        break;
      }
      case qnet::kInviteReceived:
        Push(e.gamertag + T(" invited you to play - Shift+Tab to answer"), 12, false);
        break;
      case qnet::kInviteAnswered:
        Push(e.gamertag + (e.accepted ? T(" accepted") : T(" declined")) + T(" your invitation"), 5,
             false);
        break;
      case qnet::kInviteTaken:
        Push(T("Joining ") + e.gamertag + T("'s game"), 6, false);
        break;
      case qnet::kMessageReceived: {
        const bool is_open = open.load();
        // A message counts as unread unless its own conversation is on screen; in that case the
        // thread is loaded again, if no load is under way.
        const bool shown = is_open && current_tab == 2 && peer_xuid == e.xuid;
        if (!shown) {
          ++unread[e.xuid];
        } else if (thread_ticket == 0) {
          thread_ticket = client.LoadConversation(e.xuid);
        }
        if (is_open && conversations_ticket == 0) {
          conversations_ticket = client.LoadConversations();
        }
        Push(e.gamertag + ": " + e.text + T("  -  Shift+Tab to reply"), 10, false);
        break;
      }
      default:
        break;
    }
  }
}

// Stacks the toasts upwards from the bottom-right corner, newest lowest. With scale 1 and height
// 720 the first window ends at 704; if it is 40 high, the next ends at 704 - 48 = 656.
void Overlay::Impl::DrawToasts(uint32_t width, uint32_t height) {
  Expire();
  const float s = scale;
  float x = static_cast<float>(width) - 16 * s;
  float y = static_cast<float>(height) - 16 * s;
  for (size_t i = toasts.size(); i-- > 0;) {
    const Toast& toast = toasts[i];
    ImGui::SetNextWindowBgAlpha(0.9f);
    // The pivot (1, 1) makes x, y the window's bottom-right corner, so it grows up and to the left
    // with its text.
    ImGui::SetNextWindowPos(ImVec2(x, y), ImGuiCond_Always, ImVec2(1, 1));
    ImGui::SetNextWindowSizeConstraints(ImVec2(220 * s, 0), ImVec2(460 * s, FLT_MAX));
    char name[32];
    // ImGui tells windows apart by name, so the index gives each toast its own; a shared name
    // would put them all into one window.
    std::snprintf(name, sizeof(name), "##toast%zu", i);
    ImGui::PushID(static_cast<int>(i));
    const ImGuiWindowFlags flags =
        ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
        ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
        ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
        ImGuiWindowFlags_NoMouseInputs | ImGuiWindowFlags_NoFocusOnAppearing |
        ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoNavFocus;
    ImGui::Begin(name, nullptr, flags);
    const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
    // The window's own clip rectangle starts half a padding inside its edge and would hide
    // the whole bar: the bar is clipped to the window's outer rectangle instead.
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->PushClipRect(pos, ImVec2(pos.x + size.x, pos.y + size.y), false);
    draw->AddRectFilled(pos, ImVec2(pos.x + 5 * s, pos.y + size.y),
                        ImGui::ColorConvertFloat4ToU32(qnet::theme::kLime),
                        ImGui::GetStyle().WindowRounding, ImDrawFlags_RoundCornersLeft);
    draw->PopClipRect();
    if (toast.kind == 1) {
      const float side = 64 * s;
      auto texture = textures.find(toast.tile);
      // Until the picture is there, an outlined box of the same size holds its place, so the text
      // does not move when it arrives.
      if (texture != textures.end() && texture->second.set != VK_NULL_HANDLE) {
        ImGui::Image(reinterpret_cast<ImTextureID>(texture->second.set), ImVec2(side, side),
                     ImVec2(0, 0), ImVec2(1, 1));
      } else {
        const ImVec2 at = ImGui::GetCursorScreenPos();
        ImGui::Dummy(ImVec2(side, side));
        ImGui::GetWindowDrawList()->AddRect(
            at, ImVec2(at.x + side, at.y + side),
            ImGui::ColorConvertFloat4ToU32(ImGui::GetStyle().Colors[ImGuiCol_Border]));
      }
      ImGui::SameLine();
      ImGui::BeginGroup();
      const float group_x = ImGui::GetCursorPosX();
      ImGui::TextColored(qnet::theme::kLime, "%s", T("Achievement unlocked"));
      ImFont* heading = fonts.heading ? fonts.heading : ImGui::GetFont();
      const float ascent = ImGui::GetFont()->Ascent;
      ImGui::PushFont(heading);
      ImGui::TextUnformatted(toast.title.c_str());
      const float heading_ascent = ImGui::GetFont()->Ascent;
      ImGui::PopFont();
      if (toast.gamerscore != 0) {
        ImGui::SameLine();
        // SameLine aligns the tops of both texts; moving down by the difference of the ascents
        // puts them on one baseline. Ascents of 21 and 16 give 5 pixels.
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + heading_ascent - ascent);
        // The translated text is the format string, so a translation has to keep exactly one %u.
        ImGui::TextDisabled(T("%u G"), toast.gamerscore);
      }
      if (!toast.detail.empty()) {
        // The wrap position counts from the window's left edge, not from the cursor, hence the
        // added group_x.
        ImGui::PushTextWrapPos(group_x + 330 * s);
        ImGui::TextColored(qnet::theme::kMuted, "%s", toast.detail.c_str());
        ImGui::PopTextWrapPos();
      }
      ImGui::EndGroup();
    } else {
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 440 * s);
      ImGui::TextUnformatted(toast.text.c_str());
      ImGui::PopTextWrapPos();
    }
    const float window_h = ImGui::GetWindowHeight();
    ImGui::End();
    ImGui::PopID();
    y -= 8 * s + window_h;
  }
}

// The environment is read after the file and wins over it. A missing file or key leaves
// `notifications` as it was, and any value but "0" turns it on.
void Overlay::Impl::LoadSettings(ClientPort& client) {
  settings_loaded = true;
  settings_path = (std::filesystem::path(client.data_dir()) / "overlay.cfg").string();
  std::ifstream in(settings_path);
  std::string line;
  while (in && std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (line.compare(0, eq, "notifications") == 0) notifications = line.substr(eq + 1) != "0";
  }
  if (const char* env = std::getenv("QNET_OVERLAY_NOTIFICATIONS")) {
    notifications = std::string(env) != "0";
  }
}

// Does nothing before LoadSettings has set the path. A failure to create the directory is left in
// `ec` instead of being thrown.
void Overlay::Impl::SaveSettings() {
  if (settings_path.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(settings_path).parent_path(), ec);
  const std::string text = std::string("notifications=") + (notifications ? "1" : "0") + "\n";
  // Replaced whole, so a crash mid-write never leaves a torn file behind.
  WriteFileAtomically(settings_path, text);
}

// A plain text search, not a JSON parser: it takes the first "language" key and ends the value at
// the next quote, escaped or not. In {"language":"ko"} the quotes are found at 12 and 15, which
// gives "ko".
std::optional<std::string> LauncherLanguage(const std::string& json) {
  if (json.size() <= 9) return std::nullopt;
  size_t key = json.find("\"language\"");
  if (key == std::string::npos) return std::nullopt;
  size_t colon = json.find(':', key + 10);
  if (colon == std::string::npos) return std::nullopt;
  size_t open = json.find('"', colon + 1);
  if (open == std::string::npos) return std::nullopt;
  size_t close = json.find('"', open + 1);
  if (close == std::string::npos) return std::nullopt;
  return json.substr(open + 1, close - open - 1);
}

// The order is environment, launcher.json, system. An empty variable, a null client or an
// unreadable file falls through to the next source; an unreadable file leaves the text empty,
// which yields no code.
qnet::i18n::Lang ChooseLanguage(ClientPort* client) {
  if (const char* env = std::getenv("QNET_LANGUAGE"); env && *env) {
    return qnet::i18n::FromCode(env);
  }
  if (client) {
    std::ifstream in(std::filesystem::path(client->data_dir()) / "launcher.json", std::ios::binary);
    std::stringstream text;
    if (in) text << in.rdbuf();
    if (auto code = LauncherLanguage(text.str())) return qnet::i18n::FromCode(*code);
  }
  return qnet::i18n::FromSystem();
}

}  // namespace qnet_overlay
