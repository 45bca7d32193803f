// The facade's lifecycle: start, stop, wake-ups, tickets and the account's sign-in ops.
#include "qnet/client.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include <sys/stat.h>

#include "qnet/client_impl.h"
#include "qnet/net_guard.h"

namespace qnet {

// Turns the public calls into changes of one shared `Impl` and leaves the network work to its
// worker thread. `Start` loads the stored state in a fixed order and launches the worker last;
// `Stop` clears `started`, wakes the worker and joins it. In between, setters change fields under
// `mu` and wake the worker, while the account requests queue an op and hand back a ticket. `Poll`
// trades that ticket for the result once the worker has stored it.
Client* Client::Instance() {
  static Client client;
  return &client;
}

Client::Client() : impl_(std::make_unique<Impl>()) {}

// Joining here matters because destroying a `std::thread` that is still joinable ends the process.
Client::~Client() { Stop(); }

bool Client::Start(Options options) {
  Impl& s = *impl_;
  // A second start succeeds without looking at its options; the first ones stay in force.
  if (s.started.load()) return true;
  if (options.title_id == 0 && !options.launcher) {
    // The callback is taken from the argument because `s.options` is not filled until after this
    // check.
    if (options.on_log)
      options.on_log(LogLevel::kError,
                     "qnet: no title id. Pass the value XamGetExecutionId reports.");
    return false;
  }
  s.options = std::move(options);
  s.launcher = s.options.launcher;
  s.offline = s.options.offline || Env("QNET_OFFLINE") == "1";
  s.data_dir =
      s.options.data_dir.empty() ? UserDataDir() : std::filesystem::path(s.options.data_dir);
  // The folder holds the user's tokens: one made here is the owner's alone.
  std::error_code ec;
  // A folder that already exists keeps whatever permissions it has.
  if (!std::filesystem::exists(s.data_dir, ec)) {
    std::filesystem::create_directories(s.data_dir, ec);
    chmod(s.data_dir.c_str(), 0700);
  }
  const std::filesystem::path store_dir = s.launcher ? s.data_dir / "launcher" : s.data_dir;
  bool opened;
  {
    std::lock_guard<std::mutex> g(s.store_mu);
    opened = s.store.Open(store_dir);
  }
  // The session folder is the data folder even for the launcher, whose store sits one level
  // deeper. When the store fails to open, `session_dir` is not set here.
  if (opened)
    s.session_dir = s.data_dir;
  else
    s.Log(LogLevel::kWarning,
          "cannot write " + store_dir.string() + ": achievements will not survive this session");
  std::string server = s.options.server.empty() ? Env("QNET_SERVER") : s.options.server;
  if (!server.empty()) s.transport.set_base_url(std::move(server));
  s.transport.allow_insecure = Env("QNET_ALLOW_INSECURE") == "1";
  // Settings written before the start are newer than the stored ones.
  std::map<uint32_t, std::vector<uint8_t>> early;
  {
    std::lock_guard<std::mutex> g(s.mu);
    // A copy is kept because loading the cache may replace entries. If id 7 was written before the
    // start and is also stored, the loop below puts the early bytes back.
    early = s.settings;
  }
  s.LoadCache();
  {
    std::lock_guard<std::mutex> g(s.mu);
    for (auto& [id, bytes] : early) s.settings[id] = std::move(bytes);
  }
  s.MergeHeldWrites();
  const bool session = s.LoadSession();
  // Counted after the held writes are merged, so those are part of the number `Flush` waits on.
  s.pending_writes.store(s.SendablePending());
  {
    std::lock_guard<std::mutex> g(s.mu);
    // Without a session the identity falls back to the defaults: state 1, the placeholder xuid and
    // "Player".
    if (!session) s.identity = Identity();
    // The first match wins, so an offline client with no session reports offline, not signed out.
    if (s.offline)
      s.status = "offline (QNET_OFFLINE)";
    else if (!Transport::Available())
      s.status = "offline (built without libcurl)";
    else if (!session)
      s.status = s.launcher ? "signed out" : "signed out: no session; sign in with the launcher";
    else if (s.HasServer())
      s.status = "connecting";
    else
      s.status = "signed out: no server configured";
  }
  // Set before the thread exists, so the worker cannot see a stale false from before this start.
  s.started.store(true);
  s.worker = std::thread([&s] { s.Run(); });
  return true;
}

void Client::Stop() {
  Impl& s = *impl_;
  // Returns early only when there is neither a running state nor a thread left to join, which
  // makes repeated calls harmless.
  if (!s.started.exchange(false) && !s.worker.joinable()) return;
  s.Wake();
  if (s.worker.joinable()) s.worker.join();
}

bool Client::started() const { return impl_->started.load(); }

void Client::Poke() {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    // Set before the wake, so the pass it triggers finds the request.
    impl_->sync_requested = true;
  }
  impl_->Wake();
}

// Polls the pending count about every 25 ms, waking the worker each round; 100 ms gives roughly
// four rounds. Zero or a negative time skips the loop and just reports whether the queue is empty.
// It does not set `sync_requested`, so a back-off still holds.
bool Client::Flush(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (impl_->pending_writes.load() == 0) return true;
    impl_->Wake();
    timespec left{0, 25 * 1000 * 1000};
    // An interrupted sleep writes the time left back into `left`, so a signal does not shorten the
    // round.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
  return impl_->pending_writes.load() == 0;
}

// The overload chooses which result map is searched. A queued ticket answers 1 through any
// overload, but a finished one is found only through its own family and gives 0 elsewhere. A
// result is handed out once; polling again gives 0.
int Client::Poll(uint64_t t, SessionResult& out) {
  return impl_->PollIn(impl_->session_results, t, out);
}
int Client::Poll(uint64_t t, SocialResult& out) {
  return impl_->PollIn(impl_->social_results, t, out);
}
int Client::Poll(uint64_t t, TitleResult& out) {
  return impl_->PollIn(impl_->title_results, t, out);
}
int Client::Poll(uint64_t t, StatsResult& out) {
  return impl_->PollIn(impl_->stats_results, t, out);
}
int Client::Poll(uint64_t t, ImageResult& out) {
  return impl_->PollIn(impl_->image_results, t, out);
}
int Client::Poll(uint64_t t, GamercardResult& out) {
  return impl_->PollIn(impl_->gamercard_results, t, out);
}
int Client::Poll(uint64_t t, IssueResult& out) {
  return impl_->PollIn(impl_->issue_results, t, out);
}

void Client::Forget(uint64_t ticket) { impl_->ForgetTicket(ticket); }

bool Client::online() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->connected;
}

std::string Client::status() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->status;
}

int64_t Client::pending_writes() const { return impl_->pending_writes.load(); }

bool Client::gateway_connected() const { return impl_->gateway_up.load(); }

Identity Client::identity() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->identity;
}

void Client::SetPresence(const PresenceUpdate& p) {
  Impl& s = *impl_;
  if (!s.started.load()) return;
  {
    std::lock_guard<std::mutex> g(s.mu);
    // An equal value is skipped only when nothing is waiting to be sent. `presence_dirty` starts
    // out true, so a first update equal to the defaults is not mistaken for one already sent.
    if (!s.presence_dirty && s.presence_out == p) return;
    s.presence_out = p;
    s.presence_dirty = true;
  }
  s.Wake();
}

// Keeps the lowercased part before the first separator: "en-US" becomes "en" and "pt_BR" becomes
// "pt". Anything not two characters long clears the language, as "C.UTF-8" does by leaving "c".
void Client::SetLanguage(const std::string& text) {
  std::string code;
  for (char c : text) {
    if (c == '-' || c == '.' || c == '_') break;
    // The cast is needed because `tolower` is undefined for negative values, which a plain `char`
    // may hold.
    code += char(std::tolower(static_cast<unsigned char>(c)));
  }
  if (code.size() != 2) code.clear();
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->language = std::move(code);
}

std::string Client::language() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->language;
}

// Also answers before `Start`, when `s.data_dir` is still empty, by falling back to the option and
// then the user's default folder.
std::string Client::data_dir() const {
  const Impl& s = *impl_;
  if (!s.data_dir.empty()) return s.data_dir.string();
  if (!s.options.data_dir.empty()) return s.options.data_dir;
  return UserDataDir().string();
}

std::string Client::captures_dir() const {
  return (std::filesystem::path(data_dir()) / "captures").string();
}

void Client::SignOut() {
  Impl& s = *impl_;
  if (!s.started.load()) return;
  {
    std::lock_guard<std::mutex> g(s.mu);
    // The account is dropped on the caller's thread, so readers stop seeing it at once; the flag
    // leaves the rest to the worker.
    s.ForgetAccountLocked();
    s.status = "signing out";
    s.sign_out_requested = true;
  }
  s.Wake();
}

// The ticket is polled with the `SocialResult` overload, since the sign-in kinds belong to that
// family.
uint64_t Client::SignIn(const std::string& gamertag, const std::string& password) {
  return impl_->EnqueueSessionOp(Impl::AuthOp("/v1/auth/login", gamertag, password));
}

uint64_t Client::Register(const std::string& gamertag, const std::string& password,
                          const std::string& email) {
  Impl::SessionOp op = Impl::AuthOp("/v1/auth/register", gamertag, password);
  // An empty address is left out of the request instead of being sent as an empty string.
  if (!email.empty()) op.body.Set("email", json::Value::String(email));
  return impl_->EnqueueSessionOp(std::move(op));
}

uint64_t Client::ForgotPassword(const std::string& gamertag) {
  Impl::SessionOp op;
  op.method = "POST";
  op.path = "/v1/auth/forgot";
  // Kind 21 falls in the social range 10 to 29, so this answer too arrives as a `SocialResult`.
  op.kind = kAuthForgot;
  op.has_body = true;
  op.body = json::Value::Object();
  op.body.Set("gamertag", json::Value::String(gamertag));
  return impl_->EnqueueSessionOp(std::move(op));
}

}  // namespace qnet
