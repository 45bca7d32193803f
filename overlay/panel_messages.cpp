// The panel's Messages and Achievements tabs.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <imgui/imgui.h>

#include "overlay/imgui_compat.h"
#include "overlay/overlay_internal.h"
#include "overlay/theme.h"

using qnet::i18n::T;

namespace qnet_overlay {

// Counts characters as bytes that do not have the 10xxxxxx form UTF-8 gives continuation bytes. A
// two-byte "é" is C3 A9: C3 masks to C0 and is counted, A9 masks to 80 and is skipped, so the
// result is 1. The text must be non-null and zero-terminated.
size_t Utf8Length(const char* text) {
  size_t n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    if ((*p & 0xC0) != 0x80) ++n;
  return n;
}

// The limit is in bytes, not characters, and the result may be shorter than it. For "aé" (61 C3
// A9) with a limit of 2, text[2] is the continuation byte A9, so cut moves back to 1 and "a" is
// returned. Reading text[cut] is in range because the early return has already handled text that
// fits.
std::string Utf8Prefix(const std::string& text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t cut = bytes;
  // Back off continuation bytes so the cut lands before a character's first byte.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

namespace {

ImFont* Or(ImFont* font) { return font ? font : ImGui::GetFont(); }

// The result points into the list, so it lasts no longer than that vector. DrawMessages keeps its
// own friends vector for the whole call for this reason. Null means the xuid is not in the list.
const qnet::Client::Friend* FindFriend(const std::vector<qnet::Client::Friend>& list,
                                       uint64_t xuid) {
  for (const auto& f : list)
    if (f.xuid == xuid) return &f;
  return nullptr;
}

}  // namespace

// Makes this person the peer and starts a read unless one is already out. Picking the person
// already open keeps the draft and the shown thread, but still asks for a fresh copy.
void Overlay::Impl::OpenConversation(ClientPort& client, uint64_t xuid,
                                     const std::string& gamertag) {
  if (xuid != peer_xuid) {
    // The draft and the thread belong to the previous person. Left in place, half-written text
    // could be sent to the new one and old messages would appear under the new name.
    std::memset(draft, 0, sizeof(draft));
    thread.clear();
  }
  peer_xuid = xuid;
  peer_gamertag = gamertag;
  unread.erase(xuid);
  // A read still out for someone else is answered by a read for this person when it lands.
  if (!thread_ticket) {
    thread_ticket = client.LoadConversation(xuid);
    // Remembers whom the ticket was issued for, since peer_xuid can change while the read is out.
    thread_xuid = xuid;
  }
  focus_draft = true;
}

// Collects the three possible requests, each with its own ticket, where 0 means none is out. A
// Poll state of 1 leaves the ticket for a later call; any other state ends it, and 2 is the one
// whose result is used. A failed read leaves the list or thread as it was.
void Overlay::Impl::PollMessageTickets(ClientPort& client) {
  if (conversations_ticket) {
    qnet::Client::SocialResult r;
    const int state = client.Poll(conversations_ticket, r);
    if (state != 1) {
      conversations_ticket = 0;
      if (state == 2) conversations = std::move(r.messages);
    }
  }
  if (thread_ticket) {
    qnet::Client::SocialResult r;
    const int state = client.Poll(thread_ticket, r);
    if (state != 1) {
      thread_ticket = 0;
      // The person changed while the read was out, so its result is dropped whatever its state. If
      // A was requested and B is now open, thread_xuid is A and peer_xuid is B, so a read for B
      // goes out instead.
      if (thread_xuid != peer_xuid) {
        if (peer_xuid) {
          thread_ticket = client.LoadConversation(peer_xuid);
          thread_xuid = peer_xuid;
        }
      } else if (state == 2) {
        thread = std::move(r.messages);
        scroll_to_end = true;
      }
    }
  }
  if (send_ticket) {
    qnet::Client::SocialResult r;
    const int state = client.Poll(send_ticket, r);
    if (state != 1) {
      send_ticket = 0;
      if (state == 2) {
        // Compares with the person the message was addressed to, so a reply that lands after a
        // switch is not added to someone else's thread.
        const bool still_open = send_xuid == peer_xuid;
        // The draft is cleared just when it still holds what was sent. Going to another person and
        // back during the send empties it, and anything else in it by then must not be wiped.
        if (still_open && send_text == draft) {
          std::memset(draft, 0, sizeof(draft));
          focus_draft = true;
        }
        // The message handed back is appended directly, so the thread updates without another
        // read.
        if (still_open && !r.messages.empty()) {
          thread.push_back(r.messages.front());
          // Drops the oldest entries from the front: one message over kThreadKept removes one.
          if (thread.size() > kThreadKept)
            thread.erase(thread.begin(),
                         thread.begin() + static_cast<std::ptrdiff_t>(thread.size() - kThreadKept));
          scroll_to_end = true;
        }
        // Reloads the people list so its preview shows the message just sent, unless a reload is
        // already out.
        if (!conversations_ticket) conversations_ticket = client.LoadConversations();
      } else {
        // The draft is left alone on failure, so the text can be sent again.
        Push(T("Message not sent: ") + r.error, 5, true);
      }
      send_text.clear();
    }
  }
}

// Draws people on the left and the open conversation on the right. Requests started here are
// collected by PollMessageTickets; scroll_to_end and focus_draft are one-shot flags set elsewhere
// and cleared here once acted on.
void Overlay::Impl::DrawMessages(ClientPort& client, float PW) {
  const float s = scale;
  const uint64_t me = client.identity().xuid;
  const std::vector<qnet::Client::Friend> friends = client.friends();

  compat::BeginFlatChild("people", ImVec2(0.3f * PW, 0), true);
  auto row = [&](uint64_t x, const std::string& name, const qnet::Client::Message* m) {
    // PushID takes an int, so the 64-bit id goes in as two parts, matched by the two PopID calls
    // at the end of the row.
    ImGui::PushID(static_cast<int>(static_cast<uint32_t>(x) & 0x7FFFFFFFu));
    ImGui::PushID(static_cast<int>(static_cast<uint32_t>(x >> 32)));
    std::string label = name;
    auto u = unread.find(x);
    if (u != unread.end() && u->second > 0) label += " (" + std::to_string(u->second) + ")";
    drawn_people.push_back(label);
    // OpenConversation erases this person's unread entry, which invalidates u, so u must not be
    // used after this line.
    if (ImGui::Selectable(label.c_str(), x == peer_xuid)) OpenConversation(client, x, name);
    if (m) {
      std::string preview = m->from_xuid == x ? std::string() : std::string(T("You: "));
      // The limit is 40 bytes, so text in a multi-byte script shows fewer characters.
      preview += Utf8Prefix(m->body, 40);
      ImGui::PushTextWrapPos(0.0f);
      ImGui::TextDisabled("%s", preview.c_str());
      ImGui::PopTextWrapPos();
    }
    ImGui::PopID();
    ImGui::PopID();
  };
  drawn_people.clear();
  std::set<uint64_t> listed;
  for (const auto& c : conversations) {
    const bool mine = c.from_xuid == me;
    // The row stands for the other party, which is the recipient when the last message is one's
    // own.
    const uint64_t x = mine ? c.to_xuid : c.from_xuid;
    row(x, mine ? c.to_gamertag : c.from_gamertag, &c);
    listed.insert(x);
  }
  // Friends without a conversation follow, with no preview. The listed set keeps a person from
  // appearing twice.
  for (const auto& f : friends)
    if (f.relation == 1 && !listed.count(f.xuid)) row(f.xuid, f.gamertag, nullptr);
  if (conversations.empty() && friends.empty()) ImGui::TextDisabled("%s", T("No friends yet."));
  ImGui::EndChild();

  ImGui::SameLine();
  ImGui::BeginGroup();
  if (!messages_drawn_once) {
    // The variable is consulted on the first draw alone, needs an exact gamertag match among the
    // friends known then, and yields to a conversation already open.
    messages_drawn_once = true;
    const char* wanted = std::getenv("QNET_OVERLAY_MESSAGE");
    if (wanted && *wanted && peer_xuid == 0) {
      for (const auto& f : friends) {
        if (f.gamertag == wanted) {
          OpenConversation(client, f.xuid, f.gamertag);
          break;
        }
      }
    }
  }
  // This early exit needs its own EndGroup to balance the BeginGroup above.
  if (peer_xuid == 0) {
    ImGui::TextDisabled("%s", T("Pick someone. A message is up to 256 characters;"));
    ImGui::TextDisabled("%s", T("the last 20 between you are kept."));
    ImGui::EndGroup();
    return;
  }
  const qnet::Client::Friend* f = FindFriend(friends, peer_xuid);
  // Someone may leave the friends list while their conversation is open. The thread then stays
  // readable, but writing is switched off.
  const bool is_friend = f && f->relation == 1;
  ImGui::PushFont(Or(fonts.heading));
  ImGui::TextUnformatted(peer_gamertag.c_str());
  ImGui::PopFont();
  if (is_friend) {
    ImGui::SameLine();
    ImGui::TextDisabled("%s", PresenceLine(f->presence).c_str());
  }
  const ImGuiStyle& style = ImGui::GetStyle();
  // Leaves room below the log for two rows, the input field and the counter, with the spacing
  // before each.
  const float log_h =
      ImGui::GetContentRegionAvail().y - 2 * ImGui::GetFrameHeight() - 2 * style.ItemSpacing.y;
  compat::BeginFlatChild("log", ImVec2(0, log_h), true);
  if (thread.empty() && !thread_ticket) ImGui::TextDisabled("%s", T("No messages yet."));
  for (const auto& m : thread) {
    ImGui::PushID(static_cast<int>(static_cast<uint32_t>(m.id)));
    if (m.from_xuid == me)
      ImGui::TextColored(qnet::theme::kLime, "%s", T("You"));
    else
      ImGui::TextColored(ImVec4(0.75f, 0.80f, 0.90f, 1.0f), "%s", m.from_gamertag.c_str());
    // Sixteen characters guarantee that both pieces are complete. In a stamp laid out as
    // YYYY-MM-DDTHH:MM they are MM-DD and HH:MM.
    if (m.sent_at.size() >= 16) {
      ImGui::SameLine();
      ImGui::TextDisabled("%s %s", m.sent_at.substr(5, 5).c_str(), m.sent_at.substr(11, 5).c_str());
    }
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(m.body.c_str());
    ImGui::PopTextWrapPos();
    ImGui::Dummy(ImVec2(0, 4 * s));
    ImGui::PopID();
  }
  // Has to run inside the child after the last message, because it scrolls to the current cursor
  // position.
  if (scroll_to_end) {
    ImGui::SetScrollHereY(1.0f);
    scroll_to_end = false;
  }
  ImGui::EndChild();

  const size_t count = Utf8Length(draft);
  const bool can_write = is_friend && !send_ticket;
  // Focus goes to the next widget submitted, so this must stay ahead of the input field.
  if (focus_draft) {
    ImGui::SetKeyboardFocusHere();
    focus_draft = false;
  }
  ImGui::BeginDisabled(!can_write);
  ImGui::SetNextItemWidth(-90 * s);
  const bool enter = ImGui::InputTextWithHint("##draft", T("write a message, Enter sends"), draft,
                                              sizeof(draft), ImGuiInputTextFlags_EnterReturnsTrue);
  ImGui::SameLine();
  // The limit counts characters while the draft buffer is sized in bytes. A draft may run past the
  // limit; it then turns the counter amber and blocks sending.
  const bool sendable = count > 0 && count <= kMaxMessageChars;
  ImGui::BeginDisabled(!sendable);
  const bool send = ImGui::Button(T("Send"), ImVec2(-1, 0));
  ImGui::EndDisabled();
  ImGui::EndDisabled();
  send_enabled = can_write && sendable;
  field_enabled = can_write;
  // Enter comes from the text field and is not covered by the button's disabled state, so the
  // conditions are checked again here.
  if ((enter || send) && can_write && sendable) {
    // Keeps a copy of the text and the addressee for PollMessageTickets to compare when the send
    // finishes.
    send_text = draft;
    send_xuid = peer_xuid;
    send_ticket = client.SendMessage(peer_xuid, send_text);
  }
  char counter[256];
  std::snprintf(counter, sizeof(counter), T("%zu / %zu%s"), count, kMaxMessageChars,
                is_friend ? "" : T("  -  not a friend any more; you can read, not write"));
  counter_text = counter;
  counter_colour = count > kMaxMessageChars ? qnet::theme::kAmber : qnet::theme::kMuted;
  ImGui::TextColored(counter_colour, "%s", counter);
  ImGui::EndGroup();
}

// Draws the achievements of the current title and records the text shown in achievements_lines and
// drawn_achievements, both rebuilt on each call.
void Overlay::Impl::DrawAchievements(ClientPort& client, float PW) {
  const float s = scale;
  const uint32_t title = title_id.load();
  drawn_achievements.clear();
  achievements_lines.clear();
  auto note = [&](const std::string& text) {
    ImGui::TextDisabled("%s", text.c_str());
    achievements_lines.push_back(text);
  };
  if (title == 0) {
    note(T("No title."));
    return;
  }
  // A refresh asked for while a load is out stays flagged and starts once the ticket is back to 0.
  // The button below merely sets the flag, so its load begins on a later draw.
  if (title_refresh && !title_ticket) {
    title_ticket = client.LoadTitle(title);
    title_refresh = false;
  }
  ImGui::SetCursorPosX(PW - 110 * s);
  ImGui::BeginDisabled(title_ticket != 0);
  if (ImGui::SmallButton(T("Refresh"))) title_refresh = true;
  ImGui::EndDisabled();
  if (!title_loaded) {
    if (title_ticket) {
      note(T("loading..."));
    } else if (!title_error.empty()) {
      note(title_error);
      if (title_error == "no_title") note(T("This server has not imported the title."));
    }
    return;
  }
  const auto& list = title_result.info.achievements;
  // Either source is enough: the loaded list or the client's own record. An unlock the client
  // knows of therefore shows before the list is reloaded.
  auto unlocked_of = [&](const qnet::Client::Achievement& a) {
    return a.unlocked || client.IsUnlocked(a.id);
  };
  unsigned unlocked_count = 0;
  for (const auto& a : list)
    if (unlocked_of(a)) ++unlocked_count;
  char line[256];
  std::snprintf(line, sizeof(line), T("%u of %zu unlocked"), unlocked_count, list.size());
  ImGui::TextUnformatted(line);
  ImGui::SameLine();
  std::snprintf(line, sizeof(line), T("%u / %u G"), client.title_gamerscore(),
                static_cast<unsigned>(title_result.info.max_gamerscore));
  ImGui::TextDisabled("%s", line);
  ImGui::Separator();

  compat::BeginFlatChild("achievements", ImVec2(0, 0), false);
  const float side = 56 * s, pad = 6 * s;
  for (const auto& a : list) {
    ImGui::PushID(a.id);
    ImGui::PushID("row");
    const bool unlocked = unlocked_of(a);
    // A hidden achievement keeps its name, picture and description back until it is unlocked.
    const bool concealed = !unlocked && a.hidden;
    // GetWindowContentRegionMax is relative to the window, so the window position is added to get
    // a screen coordinate.
    const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    compat::BeginBorderedRow(pad);
    auto tex = textures.find(a.image_id);
    // tex is dereferenced below just when this is true, so the end() test must stay part of it.
    const bool picture = !concealed && a.image_id != 0 && tex != textures.end();
    if (picture) {
      const ImVec4 tint = unlocked ? ImVec4(1, 1, 1, 1) : ImVec4(0.5f, 0.5f, 0.5f, 0.75f);
      compat::Image(reinterpret_cast<ImTextureID>(tex->second.set), ImVec2(side, side),
                    ImVec2(0, 0), ImVec2(1, 1), tint, ImVec4(0, 0, 0, 0));
    } else {
      const ImVec2 p = ImGui::GetCursorScreenPos();
      // Reserves the same square a picture would take, so the text column lines up in both cases.
      ImGui::Dummy(ImVec2(side, side));
      ImGui::GetWindowDrawList()->AddRect(p, ImVec2(p.x + side, p.y + side),
                                          ImGui::GetColorU32(ImGuiCol_Border));
    }
    ImGui::SameLine();
    ImGui::BeginGroup();
    std::string name_shown;
    if (unlocked) {
      name_shown = a.name;
      ImGui::TextColored(qnet::theme::kLime, "%s", a.name.c_str());
    } else {
      name_shown = concealed ? std::string(T("Secret achievement")) : a.name;
      ImGui::TextDisabled("%s", name_shown.c_str());
    }
    ImGui::SameLine();
    std::snprintf(line, sizeof(line), T("%u G"), static_cast<unsigned>(a.score));
    ImGui::TextDisabled("%s", line);
    ImGui::PushTextWrapPos(PW - 116 * s);
    std::string detail;
    if (unlocked) {
      // An empty unlocked description falls back to the locked one.
      detail = a.unlocked_description.empty() ? a.locked_description : a.unlocked_description;
      ImGui::TextUnformatted(detail.c_str());
      if (!a.unlocked_at.empty()) {
        std::snprintf(line, sizeof(line), T("unlocked %s"), a.unlocked_at.substr(0, 10).c_str());
        ImGui::TextDisabled("%s", line);
        detail += "\n";
        detail += line;
      }
    } else if (concealed) {
      detail = T("Keep playing to reveal it.");
      ImGui::TextDisabled("%s", detail.c_str());
    } else {
      detail = a.locked_description;
      ImGui::TextUnformatted(detail.c_str());
    }
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    compat::EndBorderedRow(pad, right);
    // Records the name and detail as displayed, so a concealed achievement is stored with its
    // placeholder text.
    drawn_achievements.push_back({a.id, name_shown, detail, unlocked, picture});
    ImGui::PopID();
    ImGui::PopID();
  }
  ImGui::EndChild();
}

}  // namespace qnet_overlay
