// A child program for the online client's end-to-end tests.
//   json <file>         parse the file's bytes under the environment's locale; print
//                       "ok " + the compact text (exit 0) or "error " + the message (exit 1)
//   store-loop <dir>    save "doc" and queue one write per round, printing "seq N" after
//                       each queued write, until killed
//   store-show <dir>    print "doc " + the stored "doc" and "ops " + the queued seqs
//   get <base_url> <path>...
//                       GET each path (bearer QNET_TEST_BEARER, plain http when
//                       QNET_ALLOW_INSECURE is "1"); print "status N", "bytes N" and, on a
//                       failure, "error <text>"; exit 0 when none failed
//   ws <url> <size>...  connect (time limit 5000 ms), send a text of each size, poll every
//                       10 ms until all came back or 10 s passed, printing "msg <bytes>";
//                       then close with 1000 "bye" and print "closed state=<n> error=<text>";
//                       exit 0 when all came back, 1 (after "connect failed: <error>") when
//                       the connection failed
//   client <data_dir> <title hex> <command>...
//                       a client (server from QNET_SERVER) printing "log <level> <text>" and
//                       "event <kind> title=<hex>"; commands: wait-online <ms>, signin
//                       <gamertag> <password>, signout, op <METHOD> <path> <kind> [<json>],
//                       poll <ticket> <ms>, identity, status, sleep <ms>, flush <ms>
//                       ("flushed", or "pending N" and exit 1), friends ("friend <xuid>
//                       <gamertag> rel=<n> state=<n>" each), invites, presence <value hex>
//                       <text>, gateway <ms> ("gateway up", or "gateway down" and exit 1);
//                       and each of these queues one op, waits for it and ends with
//                       "result N ok=.. error=.. status=..": stats <view hex> <type> <start>
//                       <count> <columns,...> [<xuids,...>] ("view <id> total=<n>", then
//                       "row <rank> <xuid> <gamertag> <col>=<value>..."), title <title hex>
//                       [<xuid hex>], image <title hex> <image hex> ("image <content type>
//                       <bytes>"), gamercard <xuid hex>, report <title hex> <file>... (named
//                       by their base names), issue-get <id>, issue-save <id> <name> <path>;
//                       and through the facade's own requests: report-issue <name>=<path>...
//                       ("issue poll <code> <error> file=<name> id=<n>"), load-image <title
//                       hex> <image hex> ("image poll <code> type=<type> bytes=<n>
//                       sha256=<hex>"), mute <xuid hex> and send-message <xuid hex> <count>
//                       (a text of that many "a"; both "social poll <code> <error>")
//   queue-writes <data_dir> <title hex> <n>
//                       queues n unlocks of ids 1..n for the title, stamped with the cached
//                       account; prints "queued n"
//   launcher-write <data_dir> <access> <refresh> [<server>]
//                       the sign-in program's write of "session.json", keeping other members
//   launcher-refresh <data_dir>
//                       spends the file's refresh token and writes the new pair back
//   data-dir            prints "dir " + the default data directory
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "qnet/json.h"
#include "qnet/local_store.h"
#include "qnet/net_guard.h"
#include "qnet/transport.h"
#include "qnet/websocket.h"

namespace {
using qnet::json::Value;

int Json(const char* file) {
  std::setlocale(LC_ALL, "");
  std::ifstream in(file, std::ios::binary);
  if (!in) return 2;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return 2;
  qnet::json::ParseResult r = qnet::json::Parse(text);
  if (!r.ok) {
    std::printf("error %s\n", r.error.c_str());
    return 1;
  }
  std::printf("ok %s\n", r.value.Serialize().c_str());
  return 0;
}

int StoreLoop(const char* dir) {
  qnet::LocalStore store;
  if (!store.Open(dir)) return 1;
  for (int64_t n = 1;; ++n) {
    Value doc = Value::Object();
    doc.Set("n", Value::Int(n));
    doc.Set("pad", Value::String(std::string(size_t(n * 7919 % 300000), char('a' + n % 26))));
    store.Save("doc", doc);
    Value op = Value::Object();
    op.Set("kind", Value::String("unlock"));
    op.Set("title", Value::String("4d5307a2"));
    Value ids = Value::Array();
    ids.Push(Value::Int(n));
    op.Set("ids", std::move(ids));
    if (uint64_t seq = store.Enqueue(std::move(op))) {
      // One unbuffered write, so a kill never leaves half a line.
      std::string line = "seq " + std::to_string(seq) + "\n";
      if (::write(STDOUT_FILENO, line.data(), line.size()) != ssize_t(line.size())) return 1;
    }
  }
}

int StoreShow(const char* dir) {
  qnet::LocalStore store;
  if (!store.Open(dir)) {
    std::printf("open failed\n");
    return 1;
  }
  std::string seqs;
  for (const auto& q : store.PendingOps()) {
    if (!seqs.empty()) seqs += ',';
    seqs += std::to_string(q.seq);
  }
  std::printf("doc %s\nops %s\n", store.Load("doc").Serialize().c_str(),
              seqs.empty() ? "-" : seqs.c_str());
  return 0;
}
bool InsecureSwitch() { return qnet::Env("QNET_ALLOW_INSECURE") == "1"; }

int Get(int argc, char** argv) {
  qnet::Transport t;
  t.set_base_url(argv[2]);
  t.set_bearer(qnet::Env("QNET_TEST_BEARER"));
  t.allow_insecure = InsecureSwitch();
  int rc = 0;
  for (int i = 3; i < argc; ++i) {
    qnet::Response r = t.Request("GET", argv[i], nullptr);
    std::printf("status %lld\nbytes %zu\n", static_cast<long long>(r.status), r.body.size());
    if (!r.error.empty()) {
      std::printf("error %s\n", r.error.c_str());
      rc = 1;
    }
  }
  return rc;
}

int Ws(int argc, char** argv) {
  qnet::WebSocket ws;
  qnet::WebSocket::Options o;
  o.url = argv[2];
  o.bearer = qnet::Env("QNET_TEST_BEARER");
  o.timeout_ms = 5000;
  o.allow_insecure = InsecureSwitch();
  if (!ws.Connect(o)) {
    std::printf("connect failed: %s\n", ws.error.c_str());
    return 1;
  }
  size_t expected = 0;
  for (int i = 3; i < argc; ++i) {
    size_t size = std::strtoull(argv[i], nullptr, 10);
    std::string text(size, 'a');
    for (size_t k = 0; k < size; ++k) text[k] = char('a' + k % 26);
    ws.SendText(text);
    ++expected;
  }
  size_t got = 0;
  for (int turn = 0; turn < 1000 && got < expected; ++turn) {
    std::vector<std::string> messages;
    bool open = ws.Poll(messages);
    for (const std::string& m : messages) std::printf("msg %zu\n", m.size());
    got += messages.size();
    if (!open) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ws.Close(1000, "bye");
  std::printf("closed state=%d error=%s\n", int(ws.state), ws.error.c_str());
  return got == expected ? 0 : 1;
}
}  // namespace

int HookClient(int argc, char** argv);
int HookLauncherWrite(int argc, char** argv);
int HookLauncherRefresh(int argc, char** argv);
int HookDataDir();
int HookQueueWrites(int argc, char** argv);

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "data-dir") return HookDataDir();
  if (argc < 3) return 2;
  std::string mode = argv[1];
  if (mode == "client") return HookClient(argc, argv);
  if (mode == "launcher-write") return HookLauncherWrite(argc, argv);
  if (mode == "launcher-refresh") return HookLauncherRefresh(argc, argv);
  if (mode == "queue-writes") return HookQueueWrites(argc, argv);
  if (mode == "get") return Get(argc, argv);
  if (mode == "ws") return Ws(argc, argv);
  if (argc != 3) return 2;
  if (mode == "json") return Json(argv[2]);
  if (mode == "store-loop") return StoreLoop(argv[2]);
  if (mode == "store-show") return StoreShow(argv[2]);
  return 2;
}
