// The hook's client modes: a whole client driven by commands, and the sign-in program's
// stand-in that writes and renews the shared session file. Nothing here prints a token.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/sha.h>

#include "qnet/client.h"
#include "qnet/client_impl.h"
#include "qnet/client_reads.h"
#include "qnet/json.h"
#include "qnet/net_guard.h"
#include "qnet/transport.h"
#include "runtime/host/io/file_io.h"

namespace {
using qnet::Client;
using qnet::json::Value;

// Drives a client from command-line words and prints the outcome as lines a test can read.
// HookClient starts the client and walks the arguments; commands that need an answer obtain a
// ticket, by queueing an op or through the facade, and poll it until a result or a time limit. The
// remaining entry points write or renew session.json, put unlocks into the store without starting
// a client, or print the data directory. Output passes through Line, whose mutex keeps text from
// callbacks and commands apart.
std::mutex g_out_mu;
void Line(const std::string& text) {
  std::lock_guard<std::mutex> g(g_out_mu);
  std::fputs((text + "\n").c_str(), stdout);
  // A pipe makes stdout fully buffered, so without the flush a waiting test would not see the line
  // until much later.
  std::fflush(stdout);
}

// Polls every 10 ms until the code is final: 2 or more means a result is in r, 0 means the client
// does not know the ticket. Code 1 keeps waiting, and false means the time ran out. At least one
// poll happens even when ms is 0. The callers here ignore the return value and judge by got, which
// holds the last code.
template <class R>
bool PollOne(Client& c, uint64_t t, int ms, R& r, int& got) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    got = c.Poll(t, r);
    if (got >= 2 || got == 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ResultLine(uint64_t t, const Client::ResultHead& r) {
  Line("result " + std::to_string(t) + " ok=" + (r.ok ? "1" : "0") + " error=" + r.error +
       " status=" + std::to_string(r.status));
}

// R must be the result type that belongs to the ticket's kind; the poll command picks it. An
// unknown ticket and one still waiting both print a "pending" line and differ only in its number,
// 0 or 1.
template <class R>
void PrintPoll(Client& c, uint64_t t, int ms) {
  R r;
  int got = 0;
  PollOne(c, t, ms, r, got);
  if (got < 2) {
    Line("result " + std::to_string(t) + " pending=" + std::to_string(got));
    return;
  }
  ResultLine(t, r);
}

// Queues the op and waits for its result; false (after a "pending" line) when none came.
template <class R>
bool RunOp(Client& c, Client::Impl::SessionOp op, R& r, uint64_t& t) {
  // The ticket goes back through t so the caller can name it in its closing result line. An
  // unknown ticket ends the 20 s wait at once, but is reported as pending=0 and returns false like
  // a timeout.
  t = c.impl().EnqueueSessionOp(std::move(op));
  int got = 0;
  PollOne(c, t, 20000, r, got);
  if (got >= 2) return true;
  Line("result " + std::to_string(t) + " pending=" + std::to_string(got));
  return false;
}

// With no leading hex digit both helpers return 0, so a missing argument turns into id 0 instead
// of an error.
uint32_t Hex32(const std::string& s) { return uint32_t(std::strtoul(s.c_str(), nullptr, 16)); }
uint64_t Hex64(const std::string& s) { return std::strtoull(s.c_str(), nullptr, 16); }

// Hex digits and commas only: an argument rather than the next command.
bool HexList(const char* s) {
  // An empty argument is not a list. A command word made only of the letters a to f would be
  // swallowed as one, so a new command needs at least one other character, as all the present ones
  // have.
  if (!*s) return false;
  for (; *s; ++s)
    if (!std::isxdigit(uint8_t(*s)) && *s != ',') return false;
  return true;
}

std::vector<std::string> SplitCommas(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t comma = s.find(',', pos);
    if (comma == std::string::npos) comma = s.size();
    // Empty pieces are dropped: "1,,2," yields "1" and "2".
    if (comma > pos) out.push_back(s.substr(pos, comma - pos));
    pos = comma + 1;
  }
  return out;
}

std::string ColumnText(const Client::StatsColumn& col) {
  const Client::StatProperty& v = col.value;
  // Types 4 and 6 print their text even when it is empty, and any other type prints its text if it
  // has some. After that 3 and 5 use the real number and the rest the integer. %g keeps six
  // significant digits, so 1234567.0 appears as 1.23457e+06.
  if (v.type == 4 || v.type == 6 || !v.text.empty()) return v.text;
  if (v.type == 3 || v.type == 5) {
    char buf[48];
    std::snprintf(buf, sizeof(buf), "%g", v.real);
    return buf;
  }
  return std::to_string(v.integer);
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  // Two digits and the terminating zero.
  char hex[3];
  for (unsigned char b : digest) {
    std::snprintf(hex, sizeof(hex), "%02x", b);
    out += hex;
  }
  return out;
}

void PrintIssue(const Client::Issue& issue) {
  Line("issue " + std::to_string(issue.id) + " state=" + issue.state + " title=" + issue.title +
       " files=" + std::to_string(issue.files.size()));
  for (const auto& f : issue.files)
    Line("file " + f.name + " " + f.content_type + " " + std::to_string(f.size));
}

// A file that is absent, does not parse or holds something other than an object gives an empty
// object, so callers can read and set members without checking first.
Value ReadObject(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Value::Object();
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
  std::fclose(f);
  qnet::json::ParseResult p = qnet::json::Parse(text);
  return p.ok && p.value.kind == qnet::json::Kind::kObject ? std::move(p.value) : Value::Object();
}

bool WriteSession(const std::string& dir, const std::string& access, const std::string& refresh,
                  const std::string& server) {
  const std::string path = dir + "/session.json";
  // Starting from the present document keeps members that this function does not set. An empty
  // server argument leaves the stored server as it was, which the refresh path relies on. The text
  // is written to a .tmp name beside the target first, and 0600 is octal for read and write by the
  // owner alone.
  Value doc = ReadObject(path);
  doc.Set("access_token", Value::String(access));
  doc.Set("refresh_token", Value::String(refresh));
  if (!server.empty()) doc.Set("server", Value::String(server));
  doc.Set("launcher_profile", Value::String("main"));
  return WriteFileReplacing(path + ".tmp", path, doc.Serialize(), true, 0600);
}
}  // namespace

int HookLauncherWrite(int argc, char** argv) {
  if (argc < 5) return 2;
  return WriteSession(argv[2], argv[3], argv[4], argc > 5 ? argv[5] : "") ? 0 : 1;
}

int HookLauncherRefresh(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string dir = argv[2];
  Value doc = ReadObject(dir + "/session.json");
  std::string server = doc["server"].AsString();
  // The server stored in the file wins; the environment is only the fallback and is not written
  // into the file.
  if (server.empty()) server = qnet::Env("QNET_SERVER");
  qnet::Transport t;
  t.set_base_url(server);
  t.allow_insecure = qnet::Env("QNET_ALLOW_INSECURE") == "1";
  Value body = Value::Object();
  body.Set("refresh_token", Value::String(doc["refresh_token"].AsString()));
  qnet::Response r = t.Request("POST", "/v1/auth/refresh", &body);
  qnet::json::ParseResult p = qnet::json::Parse(r.body);
  const std::string a = p.value["access_token"].AsString(),
                    rt = p.value["refresh_token"].AsString();
  // Both new tokens must be present before anything is written. On a failure the file keeps its
  // old pair and the exit code is 1.
  if (r.status != 200 || a.empty() || rt.empty()) {
    Line("refresh failed status=" + std::to_string(r.status));
    return 1;
  }
  if (!WriteSession(dir, a, rt, "")) return 1;
  Line("refreshed");
  return 0;
}

int HookQueueWrites(int argc, char** argv) {
  if (argc != 5) return 2;
  // This uses the implementation object alone and never calls Start, so the ops stay in the store
  // for a later client. The order matters: the store is opened before the cache is read, and the
  // cache is read before StampOwner marks each op with the account.
  Client::Impl s;
  s.options.title_id = uint32_t(std::strtoul(argv[3], nullptr, 16));
  if (!s.store.Open(argv[2])) return 1;
  // The identity document names the session's account, as the client's own start reads it.
  s.LoadCache();
  const int n = std::atoi(argv[4]);
  // Each op unlocks one id, beginning at 1. A count of 0, or text that is no number, queues
  // nothing and still succeeds. If Enqueue returns 0 the loop stops with exit code 1, and the ops
  // queued before it remain.
  for (int k = 1; k <= n; ++k) {
    Value op = Value::Object();
    op.Set("kind", Value::String("unlock"));
    op.Set("title", Value::String(qnet::HexU32(s.options.title_id)));
    Value ids = Value::Array();
    ids.Push(Value::Int(k));
    op.Set("ids", std::move(ids));
    s.StampOwner(op);
    if (s.store.Enqueue(std::move(op)) == 0) return 1;
  }
  Line("queued " + std::to_string(n));
  return 0;
}

int HookDataDir() {
  Line("dir " + qnet::UserDataDir().string());
  return 0;
}

// Only differences between two values from the same process mean anything. That is enough for
// round trips, because an echo brings back the sender's own timestamp and is compared with the
// sender's own clock.
int64_t SteadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Joins the session (the fake makes it on the first join), peers, and sends `count`
// numbered datagrams of 2020 bytes to every member while echoing theirs. At most 12 of ours
// are unanswered at a time, so no socket buffer overflows; the loop ends within 60 s.
int RunPeer(Client& c, uint64_t session, int count) {
  Client::Impl::SessionOp op;
  op.method = "POST";
  op.path = "/v1/sessions/" + qnet::HexU64(session) + "/join";
  op.kind = qnet::kSessionOne;
  op.body = Value::Object();
  op.has_body = true;
  Client::SessionResult joined;
  uint64_t t = 0;
  // Peering starts only after the join has been answered with success; a timeout and a refusal end
  // the same way.
  if (!RunOp(c, std::move(op), joined, t) || !joined.ok) {
    Line("join failed");
    return 1;
  }
  c.StartPeering(session, 0);
  constexpr size_t kSize = 2020;
  constexpr int kWindow = 12;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::map<uint64_t, int> sent, echoed, theirs;
  std::map<uint64_t, bool> announced;
  int64_t rtt_sum_us = 0;
  int64_t last_progress = SteadyUs();
  std::vector<uint8_t> buf(kSize);
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    const std::vector<uint64_t> members = c.peers();
    // An empty member list counts as not connected, so the loop keeps waiting for someone to
    // appear instead of finishing at once.
    bool all_connected = !members.empty();
    for (uint64_t x : members) {
      const bool up = c.peer_state(x) == 2;
      all_connected = all_connected && up;
      // The state line is printed on the first sight of state 2 for a member and not repeated if
      // the member drops and returns.
      if (up && !announced[x]) {
        announced[x] = true;
        char hex[20];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(x));
        Line(std::string("state ") + hex + " 2");
      }
    }
    bool progress = false;
    // Sending waits until every listed member is connected, and pauses if one drops or a new one
    // joins. Receiving below goes on regardless.
    if (all_connected) {
      for (uint64_t x : members) {
        // The window is kept per member: with 12 sent and none echoed, sending stops, and each
        // echo lets one more out. That is at most 24240 bytes of ours unanswered per member. A
        // lost datagram holds its place for good, so twelve losses stop the sending to that member
        // until the stall rule below ends the loop.
        while (sent[x] < count && sent[x] - echoed[x] < kWindow) {
          std::vector<uint8_t> d(kSize, 0x5a);
          // Layout: byte 0 is 0 for data and 1 for an echo, bytes 1 to 4 hold the sequence number,
          // bytes 5 to 12 the send time, and the rest is filler. Numbers are in host byte order.
          d[0] = 0;
          const uint32_t seq = uint32_t(sent[x]);
          std::memcpy(d.data() + 1, &seq, 4);
          const int64_t now = SteadyUs();
          std::memcpy(d.data() + 5, &now, 8);
          // A send that did not take the whole datagram is not counted, so the same sequence
          // number is tried again on the next turn.
          if (c.SendTo(x, d.data(), d.size()) != int(kSize)) break;
          ++sent[x];
          progress = true;
        }
      }
    }
    uint64_t from = 0;
    int n;
    // Everything that has arrived is taken before the next round of sending. Data goes back to its
    // sender at the same length with only byte 0 changed, so the timestamp returns untouched.
    while ((n = c.RecvFrom(from, buf.data(), buf.size())) > 0) {
      progress = true;
      if (buf[0] == 0) {
        ++theirs[from];
        buf[0] = 1;
        c.SendTo(from, buf.data(), size_t(n));
      } else if (n >= 13) {
        int64_t then = 0;
        std::memcpy(&then, buf.data() + 5, 8);
        rtt_sum_us += SteadyUs() - then;
        ++echoed[from];
      }
    }
    if (progress) last_progress = SteadyUs();
    bool done = all_connected;
    // Both directions must be complete, so all members have to run with the same count. A side
    // that expects more than the others send ends only by the stall rule or the deadline.
    for (uint64_t x : members) done = done && echoed[x] >= count && theirs[x] >= count;
    if (done) break;
    // Nothing moved for 12 s (longer than the 5 s between two candidate exchanges, which
    // may bring the address a member's data comes from): what is still out is lost.
    if (all_connected && SteadyUs() - last_progress > 12000000) break;
    if (!progress) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Keep answering a while, so a member that is a little behind gets its echoes.
  const auto linger = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  // Only data is answered here. Echoes that arrive this late are read and dropped, so they still
  // count as lost below.
  while (std::chrono::steady_clock::now() < linger) {
    uint64_t from = 0;
    int n = c.RecvFrom(from, buf.data(), buf.size());
    if (n > 0 && buf[0] == 0) {
      buf[0] = 1;
      c.SendTo(from, buf.data(), size_t(n));
    } else if (n <= 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  int total_echoed = 0, lost = 0;
  for (const auto& [x, k] : echoed) total_echoed += k;
  // A member that never echoed adds the whole count, since the map yields 0 for it. Two members at
  // a count of 100 with 100 and 97 echoes give 197 echoed and 3 lost. Members that have left add
  // nothing to the loss, and with nobody left the full count is reported, so a run without peers
  // does not pass as complete.
  for (uint64_t x : c.peers()) lost += count - echoed[x];
  if (c.peers().empty()) lost = count;
  // The sum is in microseconds and both divisions truncate: 4500000 over 1000 echoes is 4500,
  // printed as 4, and an average under a millisecond prints 0.
  const int64_t rtt_ms = total_echoed > 0 ? rtt_sum_us / total_echoed / 1000 : 0;
  Line("echoed " + std::to_string(total_echoed) + " lost " + std::to_string(lost) + " rtt " +
       std::to_string(rtt_ms));
  c.StopPeering();
  return lost == 0 ? 0 : 1;
}

int HookClient(int argc, char** argv) {
  if (argc < 4) return 2;
  qnet::Options o;
  o.data_dir = argv[2];
  o.title_id = uint32_t(std::strtoul(argv[3], nullptr, 16));
  char hex[16];
  std::snprintf(hex, sizeof(hex), "%08x", o.title_id);
  const std::string title = hex;
  o.on_log = [](qnet::LogLevel l, const std::string& t) {
    Line("log " + std::to_string(int(l)) + " " + t);
  };
  o.on_event = [](const qnet::Event& e) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%08x", e.title_id);
    Line("event " + std::to_string(e.kind) + " title=" + buf);
  };
  Client c;
  // A refused start leaves a client that answers its queries; the commands still run.
  c.Start(o);
  // Remembers the kind behind each ticket that signin and op print, so a later poll can choose the
  // matching result type.
  std::map<uint64_t, uint32_t> kinds;
  int rc = 0;
  // At the top of each turn i stands on a command word. Each branch adds the number of arguments
  // it used, and the loop's own step moves to the next command. A nonzero rc ends the run, so
  // later commands are skipped after a failure.
  for (int i = 4; i < argc && rc == 0; ++i) {
    const std::string cmd = argv[i];
    // An argument past the end reads as an empty string, which the number conversions turn into 0.
    auto arg = [&](int k) { return i + k < argc ? std::string(argv[i + k]) : std::string(); };
    if (cmd == "wait-online") {
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(arg(1).c_str()));
      while (!c.online() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      Line(c.online() ? "online" : "not online");
      if (!c.online()) rc = 1;
      i += 1;
    } else if (cmd == "signin") {
      const uint64_t t = c.SignIn(arg(1), arg(2));
      kinds[t] = qnet::kAuth;
      Line("ticket " + std::to_string(t));
      i += 2;
    } else if (cmd == "signout") {
      c.SignOut();
    } else if (cmd == "op") {
      Client::Impl::SessionOp op;
      op.method = arg(1);
      op.path = arg(2);
      op.kind = uint32_t(std::strtoul(arg(3).c_str(), nullptr, 10));
      i += 3;
      // The body is optional and is recognised by its opening brace, which no command word has.
      if (i + 1 < argc && argv[i + 1][0] == '{') {
        qnet::json::ParseResult p = qnet::json::Parse(argv[++i]);
        op.body = std::move(p.value);
        op.has_body = true;
      }
      // Copied first, because op is moved from on the next line.
      const uint32_t kind = op.kind;
      const uint64_t t = c.impl().EnqueueSessionOp(std::move(op));
      kinds[t] = kind;
      Line("ticket " + std::to_string(t));
    } else if (cmd == "poll") {
      const uint64_t t = std::strtoull(arg(1).c_str(), nullptr, 10);
      const int ms = std::atoi(arg(2).c_str());
      i += 2;
      // A ticket that was not recorded reads as kind 0 here.
      switch (qnet::FamilyOf(kinds[t])) {
        case qnet::ResultFamily::kSocial:
          PrintPoll<Client::SocialResult>(c, t, ms);
          break;
        case qnet::ResultFamily::kTitle:
          PrintPoll<Client::TitleResult>(c, t, ms);
          break;
        case qnet::ResultFamily::kStats:
          PrintPoll<Client::StatsResult>(c, t, ms);
          break;
        case qnet::ResultFamily::kImage:
          PrintPoll<Client::ImageResult>(c, t, ms);
          break;
        case qnet::ResultFamily::kGamercard:
          PrintPoll<Client::GamercardResult>(c, t, ms);
          break;
        case qnet::ResultFamily::kIssue:
          PrintPoll<Client::IssueResult>(c, t, ms);
          break;
        default:
          PrintPoll<Client::SessionResult>(c, t, ms);
      }
    } else if (cmd == "stats") {
      // stats <view hex> <type> <start> <count> <columns,...> [<xuids,...>]
      auto req = std::make_shared<Client::StatsReadRequest>();
      Client::StatsReadSpec spec;
      spec.view_id = Hex32(arg(1));
      for (const std::string& col : SplitCommas(arg(5)))
        spec.columns.push_back(uint16_t(std::strtoul(col.c_str(), nullptr, 10)));
      req->specs.push_back(std::move(spec));
      req->shape = uint32_t(std::strtoul(arg(2).c_str(), nullptr, 10));
      req->rank_start = uint32_t(std::strtoul(arg(3).c_str(), nullptr, 10));
      req->row_count = uint32_t(std::strtoul(arg(4).c_str(), nullptr, 10));
      // The index moves past the arguments before the op runs, because a missing result leaves
      // this branch through continue. That prints a pending line but leaves rc at 0, so the
      // following commands still run.
      i += 5;
      if (i + 1 < argc && HexList(argv[i + 1])) {
        for (const std::string& x : SplitCommas(argv[++i])) req->xuids.push_back(Hex64(x));
      }
      Client::Impl::SessionOp op;
      op.kind = qnet::kStatsRead;
      op.stats_request = std::move(req);
      Client::StatsResult r;
      uint64_t t = 0;
      if (!RunOp(c, std::move(op), r, t)) continue;
      for (const auto& view : r.views) {
        Line("view " + qnet::HexU32(view.view_id) + " total=" + std::to_string(view.total));
        for (const auto& row : view.rows) {
          std::string line =
              "row " + std::to_string(row.rank) + " " + qnet::HexU64(row.xuid) + " " + row.gamertag;
          for (const auto& col : row.columns)
            line += " " + std::to_string(col.id) + "=" + ColumnText(col);
          Line(line);
        }
      }
      // The result line comes after the rows, so a test that has read it knows the view is
      // complete.
      ResultLine(t, r);
    } else if (cmd == "title") {
      // title <title hex> [<xuid hex>]
      Client::Impl::SessionOp op;
      op.kind = qnet::kTitleRead;
      op.title_id = Hex32(arg(1));
      i += 1;
      // A single hex number is taken as the player; a list with a comma is left where it is.
      if (i + 1 < argc && HexList(argv[i + 1]) && !std::strchr(argv[i + 1], ','))
        op.xuid = Hex64(argv[++i]);
      Client::TitleResult r;
      uint64_t t = 0;
      if (!RunOp(c, std::move(op), r, t)) continue;
      Line("title " + qnet::HexU32(r.info.title_id) + " name=" + r.info.name + " gamerscore=" +
           std::to_string(r.info.gamerscore) + " max=" + std::to_string(r.info.max_gamerscore) +
           " images=" + std::to_string(r.info.images.size()));
      for (const auto& a : r.info.achievements)
        Line("achievement " + std::to_string(a.id) + " unlocked=" + (a.unlocked ? "1" : "0") +
             " score=" + std::to_string(a.score) + " " + a.name);
      ResultLine(t, r);
    } else if (cmd == "image") {
      // image <title hex> <image hex>
      Client::Impl::SessionOp op;
      op.kind = qnet::kImageRead;
      op.title_id = Hex32(arg(1));
      op.image_id = Hex32(arg(2));
      i += 2;
      Client::ImageResult r;
      uint64_t t = 0;
      if (!RunOp(c, std::move(op), r, t)) continue;
      if (r.ok) Line("image " + r.content_type + " " + std::to_string(r.data.size()));
      ResultLine(t, r);
    } else if (cmd == "gamercard") {
      Client::Impl::SessionOp op;
      op.kind = qnet::kGamercardRead;
      op.xuid = Hex64(arg(1));
      i += 1;
      Client::GamercardResult r;
      uint64_t t = 0;
      if (!RunOp(c, std::move(op), r, t)) continue;
      const Client::Gamercard& g = r.card;
      Line("gamercard " + qnet::HexU64(g.xuid) + " " + g.gamertag + " gamerscore=" +
           std::to_string(g.gamerscore) + " titles=" + std::to_string(g.titles.size()));
      ResultLine(t, r);
    } else if (cmd == "report") {
      // report <title hex> <file>...: every later argument is a file, named by its base name
      auto draft = std::make_shared<Client::IssueDraft>();
      draft->title_id = Hex32(arg(1));
      draft->title = "report from the hook";
      draft->summary = "files attached";
      i += 1;
      // This takes all the remaining arguments, so report has to be the last command of a run.
      while (i + 1 < argc) {
        const std::string path = argv[++i];
        draft->files.push_back({std::filesystem::path(path).filename().string(), path});
      }
      Client::Impl::SessionOp op;
      op.kind = qnet::kIssue;
      op.method = "POST";
      op.path = "/v1/issues";
      op.issue_draft = std::move(draft);
      Client::IssueResult r;
      uint64_t t = 0;
      if (!RunOp(c, std::move(op), r, t)) continue;
      if (r.ok) PrintIssue(r.issue);
      if (!r.file.empty()) Line("file " + r.file);
      ResultLine(t, r);
    } else if (cmd == "issue-get" || cmd == "issue-save") {
      // issue-get <id>; issue-save <id> <name> <path>
      Client::Impl::SessionOp op;
      op.kind = qnet::kIssue;
      op.method = "GET";
      op.path = "/v1/dev/issues/" + arg(1);
      if (cmd == "issue-save") {
        // The name becomes one segment of the path, hence the encoding. With save_path set the
        // answer goes to a file, and the branch consumes three arguments instead of one.
        op.path += "/files/" + qnet::UrlEncode(arg(2));
        op.save_path = arg(3);
        i += 2;
      }
      i += 1;
      Client::IssueResult r;
      uint64_t t = 0;
      if (!RunOp(c, std::move(op), r, t)) continue;
      // A path in the result means a file was saved; without one, a successful answer is the issue
      // itself.
      if (r.ok && r.path.empty()) PrintIssue(r.issue);
      if (!r.path.empty()) Line("saved " + r.path);
      if (!r.file.empty()) Line("file " + r.file);
      ResultLine(t, r);
    } else if (cmd == "report-issue") {
      // report-issue <name>=<path>...: every later argument holding '=' is one file
      Client::IssueDraft draft;
      draft.title_id = o.title_id;
      draft.title = "report from the hook";
      // Stops at the first argument without '=', so unlike report this one can be followed by
      // further commands.
      while (i + 1 < argc && std::strchr(argv[i + 1], '=')) {
        const std::string spec = argv[++i];
        // Split at the first '=' only: "log=a=b" names the file "log" and takes the path "a=b".
        const size_t eq = spec.find('=');
        draft.files.push_back({spec.substr(0, eq), spec.substr(eq + 1)});
      }
      Client::IssueResult r;
      int got = 0;
      PollOne(c, c.ReportIssue(draft), 20000, r, got);
      // The facade commands print the raw poll code, so 0 and 1 show up here instead of in a
      // pending line.
      Line("issue poll " + std::to_string(got) + " " + r.error + " file=" + r.file +
           " id=" + std::to_string(r.issue.id));
    } else if (cmd == "load-image") {
      // load-image <title hex> <image hex>
      Client::ImageResult r;
      int got = 0;
      PollOne(c, c.LoadImage(Hex32(arg(1)), Hex32(arg(2))), 20000, r, got);
      i += 2;
      // Size and hash let a test compare the image without its bytes passing through the output.
      Line("image poll " + std::to_string(got) + " type=" + r.content_type +
           " bytes=" + std::to_string(r.data.size()) + " sha256=" + Sha256Hex(r.data));
    } else if (cmd == "mute" || cmd == "send-message") {
      // mute <xuid hex>; send-message <xuid hex> <count>: a text of that many "a"
      uint64_t t;
      if (cmd == "mute") {
        t = c.MutePlayer(Hex64(arg(1)));
        i += 1;
      } else {
        t = c.SendMessage(Hex64(arg(1)), std::string(size_t(std::atoi(arg(2).c_str())), 'a'));
        i += 2;
      }
      Client::SocialResult r;
      int got = 0;
      PollOne(c, t, 20000, r, got);
      Line("social poll " + std::to_string(got) + " " + r.error);
    } else if (cmd == "identity") {
      qnet::Identity id = c.identity();
      Line("identity state=" + std::to_string(id.state) + " xuid=" + qnet::HexU64(id.xuid) +
           " gamertag=" + id.gamertag);
    } else if (cmd == "flush") {
      if (c.Flush(std::atoi(arg(1).c_str()))) {
        Line("flushed");
      } else {
        Line("pending " + std::to_string(c.pending_writes()));
        // Ends the run at once, after the number of writes still queued has been printed.
        rc = 1;
      }
      i += 1;
    } else if (cmd == "friends") {
      const std::vector<Client::Friend> list = c.friends();
      for (const Client::Friend& f : list)
        Line("friend " + qnet::HexU64(f.xuid) + " " + f.gamertag +
             " rel=" + std::to_string(f.relation) + " state=" + std::to_string(f.presence.state));
    } else if (cmd == "invites") {
      const std::vector<Client::Invite> list = c.invites();
      for (const Client::Invite& v : list)
        Line("invite " + std::to_string(v.id) + " from=" + v.from_gamertag +
             " title=" + qnet::HexU32(v.title_id) + " session=" + qnet::HexU64(v.session_id));
    } else if (cmd == "presence") {
      Client::PresenceUpdate p;
      p.presence_value = uint32_t(std::strtoul(arg(1).c_str(), nullptr, 16));
      p.rich_text = arg(2);
      c.SetPresence(p);
      i += 2;
    } else if (cmd == "gateway") {
      // Up, and then two more worker passes: the connection's first messages are handled and
      // the presence queued at connect has gone out before the next command looks.
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(arg(1).c_str()));
      bool up = false;
      while (!up && std::chrono::steady_clock::now() < until) {
        up = c.gateway_connected();
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // A pass may already be under way when the counter is read, so one more step would not prove
      // that a whole pass has run since; two steps do. The deadline is shared with the wait above,
      // and running out of it here still reports the gateway as up.
      const uint64_t seen = c.impl().passes.load();
      while (up && c.impl().passes.load() < seen + 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      Line(up ? "gateway up" : "gateway down");
      if (!up) rc = 1;
      i += 1;
    } else if (cmd == "peer") {
      // A failed join or any lost datagram gives 1 and stops the commands that follow.
      rc = RunPeer(c, Hex64(arg(1)), std::atoi(arg(2).c_str()));
      i += 2;
    } else if (cmd == "unlock") {
      std::vector<uint16_t> ids;
      for (const std::string& id : SplitCommas(arg(1)))
        ids.push_back(uint16_t(std::strtoul(id.c_str(), nullptr, 10)));
      // Unlock gives no ticket to poll; pending and flush show whether the writes have left.
      c.Unlock(ids);
      i += 1;
    } else if (cmd == "pending") {
      Line("pending " + std::to_string(c.pending_writes()));
    } else if (cmd == "create-session") {
      Client::SessionCreateRequest req;
      req.public_slots = 4;
      const uint64_t t = c.CreateSession(req);
      Client::SessionResult r;
      int got = 0;
      PollOne(c, t, 5000, r, got);
      Line("session poll " + std::to_string(got) + " " + r.error +
           " id=" + qnet::HexU64(r.session.session_id));
    } else if (cmd == "status") {
      Line("status " + c.status());
    } else if (cmd == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg(1).c_str())));
      i += 1;
    } else {
      Line("unknown command " + cmd);
      // The same code as for a wrong argument count, which sets a misspelt command apart from one
      // that ran and failed.
      rc = 2;
    }
  }
  // Reached after a failed command too, so the client is stopped on each way out of the loop.
  c.Stop();
  (void)title;
  return rc;
}
