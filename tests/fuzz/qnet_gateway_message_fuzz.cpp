// The gateway's pushed messages on a client state with no network: each input is a run of
// messages, one per line. The lists stay bounded, nothing crashes, and an event is emitted
// only for a message whose record its reader accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qnet/client_impl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  qnet::Client::Impl s;
  s.options.title_id = 0x4d5307a2;
  int events = 0;
  s.options.on_event = [&events](const qnet::Event&) { ++events; };
  s.gateway_up.store(true);
  while (!all.empty()) {
    const size_t eol = all.find('\n');
    const std::string_view text = all.substr(0, eol);
    all = eol == std::string_view::npos ? std::string_view() : all.substr(eol + 1);
    const int before = events;
    s.HandleGatewayMessage(text);
    if (events > before + 1) std::abort();
    if (events > before) {
      // An event means the message parsed and its record was accepted.
      qnet::json::ParseResult p = qnet::json::Parse(text);
      if (!p.ok) std::abort();
      const std::string type = p.value["type"].AsString();
      qnet::Client::Friend f;
      qnet::Client::Invite inv;
      qnet::Client::Message m;
      bool accepted = type == "friends";
      if (type == "friend" || type == "presence")
        accepted = qnet::ParseFriend(p.value["friend"], f);
      if (type == "invite" || type == "invite_answered" || type == "invite_taken")
        accepted = qnet::ParseInvite(p.value["invite"], inv);
      if (type == "message") accepted = qnet::ParseMessage(p.value["message"], m);
      if (!accepted) std::abort();
    }
    if (s.invites.size() > qnet::kInviteCap) std::abort();
    for (const auto& fr : s.friends)
      if (fr.xuid == 0) std::abort();
  }
  // Publishing never reaches a socket that was never opened, and keeps the presence dirty.
  s.PublishPresence();
  if (!s.presence_dirty) std::abort();
  return 0;
}
