// Tokens and the session file shared with the sign-in program: reading it at start and
// again on a 401, writing it back owner-only, renewing the pair, and ending a sign-in.
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qnet/client_impl.h"
#include "qnet/net_guard.h"
#include "runtime/host/io/file_io.h"

namespace qnet {

namespace fs = std::filesystem;

// QNET_DATA_DIR wins and is used exactly as given. Otherwise kDirName is appended to
// XDG_CONFIG_HOME, then to .config under HOME, then to the current directory. Only the XDG and
// HOME choices go on to the legacy copy below.
fs::path UserDataDir() {
  const std::string explicit_dir = Env("QNET_DATA_DIR");
  if (!explicit_dir.empty()) return explicit_dir;
  fs::path base;
  const std::string xdg = Env("XDG_CONFIG_HOME");
  const std::string home = Env("HOME");
  if (!xdg.empty())
    base = xdg;
  else if (!home.empty())
    base = fs::path(home) / ".config";
  else
    return fs::path(".") / kDirName;
  const fs::path dir = base / kDirName;
  struct stat st {};
  // Only a folder that is plainly absent is filled from the legacy one; a status we cannot
  // read says nothing, and acting on it could destroy the user's data.
  if (stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    const fs::path legacy = base / kLegacyDirName;
    std::error_code ec;
    // mkdir succeeds for one caller only, so if another process creates the folder first, this one
    // does not copy over it. Mode 0700 from the start keeps the files private while they are being
    // copied.
    if (fs::is_directory(legacy, ec) && mkdir(dir.c_str(), 0700) == 0) {
      fs::copy(legacy, dir, fs::copy_options::recursive, ec);
      if (ec) {
        // A half-copied folder would count as present on the next call and end the copying for
        // good. Removing it makes the folder absent again, so a later call can retry.
        fs::remove_all(dir, ec);
      } else {
        chmod(dir.c_str(), 0700);
      }
    }
  }
  return dir;
}

fs::path SessionTokenPath() { return UserDataDir() / "session.json"; }

// A session_dir set on the client takes the place of the user's data folder, for reading, writing
// and removal alike.
fs::path Client::Impl::SessionFile() const {
  if (!session_dir.empty()) return session_dir / "session.json";
  return SessionTokenPath();
}

namespace {
// The file's bytes; false when it cannot be opened or read.
bool ReadFile(const fs::path& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    // A signal can interrupt read before any byte arrives; that is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.append(buf, size_t(n));
    // The limit is checked after each block, so at most one 4096-byte block beyond it is held
    // before the read fails. On false `out` may hold part of the file and must not be used.
    if (out.size() > json::kMaxDocumentBytes) {
      ok = false;
      break;
    }
  }
  close(fd);
  return ok;
}

// A missing token and one of the wrong kind both read as "", which the callers treat as having no
// token.
std::string StringMember(const json::Value& v, std::string_view key) {
  const json::Value& m = v[key];
  return m.kind == json::Kind::kString ? m.text : std::string();
}
}  // namespace

// Takes mu itself, and std::mutex is not recursive, so a caller must not hold it. The comparison
// has to come before the move, which gives the old value away.
void Client::Impl::SetAccessToken(std::string token) {
  std::lock_guard<std::mutex> g(mu);
  // Another account (or a renewed session) syncs at once, whatever the old one's back-off.
  if (token != access_token) sync_retry_ms = 0;
  access_token = std::move(token);
}

// True when at least one token was found: a refresh token alone is enough, since
// RefreshAccessToken can obtain an access token with it. A valid file without tokens empties both
// and returns false.
bool Client::Impl::LoadSession() {
  std::string text;
  if (!ReadFile(SessionFile(), text)) return false;
  json::ParseResult parsed = json::Parse(text);
  if (!parsed.ok) {
    Log(LogLevel::kWarning, "session file is not valid JSON: " + parsed.error);
    return false;
  }
  SetAccessToken(StringMember(parsed.value, "access_token"));
  refresh_token = StringMember(parsed.value, "refresh_token");
  // A server given in the options outranks the one stored in the file.
  if (options.server.empty()) {
    std::string server = StringMember(parsed.value, "server");
    if (!server.empty()) transport.set_base_url(std::move(server));
  }
  return !access_token.empty() || !refresh_token.empty();
}

// Reads into the arguments and leaves the client's own tokens alone, so that AdoptRotatedSession
// and SessionDied can compare the file with memory before they decide.
bool Client::Impl::ReadSessionTokens(std::string& access, std::string& refresh) const {
  std::string text;
  if (!ReadFile(SessionFile(), text)) return false;
  json::ParseResult parsed = json::Parse(text);
  if (!parsed.ok) return false;
  access = StringMember(parsed.value, "access_token");
  refresh = StringMember(parsed.value, "refresh_token");
  return !access.empty() || !refresh.empty();
}

// Reads the file, replaces the members below and writes the document back, so that members this
// code does not know survive. An unreadable file, invalid JSON or a document that is no object
// starts again from an empty object.
void Client::Impl::SaveSessionTokens() {
  const fs::path path = SessionFile();
  json::Value doc = json::Value::Object();
  std::string text;
  if (ReadFile(path, text)) {
    json::ParseResult parsed = json::Parse(text);
    if (parsed.ok && parsed.value.kind == json::Kind::kObject) doc = std::move(parsed.value);
  }
  doc.Set("access_token", json::Value::String(access_token));
  doc.Set("refresh_token", json::Value::String(refresh_token));
  if (HasServer()) doc.Set("server", json::Value::String(transport.base_url));
  // Owner-only, the temporary file included: the tokens are the user's sign-in.
  WriteFileReplacing(path.string() + ".tmp", path.string(), doc.Serialize(), true, 0600);
}

bool Client::Impl::AdoptRotatedSession() {
  std::string a, r;
  if (!ReadSessionTokens(a, r)) return false;
  // An identical pair is no news: returning true for it would tell RefreshAccessToken that a
  // refused token had been replaced. One differing token is enough to adopt both.
  if (a == access_token && r == refresh_token) return false;
  Log(LogLevel::kDebug, "session file holds newer tokens; adopting them");
  SetAccessToken(std::move(a));
  refresh_token = std::move(r);
  return true;
}

// True means a new pair is in place, either from the service or from the session file. False
// covers two cases: a passing failure that keeps the old tokens, and a refusal after which
// SessionDied has cleared them.
bool Client::Impl::RefreshAccessToken() {
  json::Value body = json::Value::Object();
  body.Set("refresh_token", json::Value::String(refresh_token));
  // The refresh token in the body identifies the caller here, so the old access token is not sent
  // along.
  transport.set_bearer("");
  Response r = transport.Request("POST", "/v1/auth/refresh", &body);
  if (!r.error.empty() || r.status == 0) return false;
  if (r.status >= 200 && r.status <= 299) {
    json::ParseResult parsed = json::Parse(r.body);
    if (!parsed.ok) return false;
    std::string a = StringMember(parsed.value, "access_token");
    std::string rt = StringMember(parsed.value, "refresh_token");
    // Both tokens are needed before either is stored; half an answer leaves the current pair
    // untouched.
    if (a.empty() || rt.empty()) return false;
    SetAccessToken(std::move(a));
    refresh_token = std::move(rt);
    // The file must follow at once, or the next reader of it would find the old pair and
    // AdoptRotatedSession could bring that pair back.
    SaveSessionTokens();
    return true;
  }
  // Only a refusal of the token itself ends the sign-in; a busy or failing service does not.
  if (r.status != 400 && r.status != 401 && r.status != 403) return false;
  // The sign-in program may have spent the same token a moment ago and left its new pair.
  if (AdoptRotatedSession()) return true;
  SessionDied(r.ErrorCode());
  return false;
}

void Client::Impl::SessionDied(const std::string& code) {
  Log(LogLevel::kWarning, "sign-in expired (" + code + "); sign in again in the launcher");
  // Copied before the member is cleared, because the file is compared with it below.
  const std::string spent = refresh_token;
  // The tokens are emptied before SaveSessionTokens runs, which writes whatever the members hold;
  // here that blanks the pair in the file and keeps its other members.
  SetAccessToken("");
  refresh_token.clear();
  transport.set_bearer("");
  std::string file_access, file_refresh;
  // A pair the sign-in program wrote meanwhile is not ours to erase.
  if (ReadSessionTokens(file_access, file_refresh) && file_refresh == spent) SaveSessionTokens();
  {
    std::lock_guard<std::mutex> g(mu);
    identity = Identity();
    friends.clear();
    invites.clear();
    mutes.clear();
    accepted_invite = Invite();
    presence_dirty = true;
    connected = false;
    status = "signed out (" + code + "): sign in again in the launcher";
  }
  {
    std::lock_guard<std::mutex> g(store_mu);
    store.Remove("identity");
    store.Remove("friends");
  }
  // Sent last, with both locks released and the cached account already gone.
  Emit(EventKind::kAccountChanged);
}

// The body is built here in full and has_body makes PerformAuthOp send it. The kind is kAuth, so a
// successful answer is expected to carry a token pair.
Client::Impl::SessionOp Client::Impl::AuthOp(std::string path, const std::string& gamertag,
                                             const std::string& password) {
  SessionOp op;
  op.method = "POST";
  op.path = std::move(path);
  op.kind = kAuth;
  op.has_body = true;
  op.body = json::Value::Object();
  op.body.Set("gamertag", json::Value::String(gamertag));
  op.body.Set("password", json::Value::String(password));
  op.body.Set("device", json::Value::String("launcher"));
  return op;
}

// Any account's bearer is taken off first, since these requests carry their own proof in the body.
// Sign-in needs both tokens in the answer, while kAuthForgot changes no tokens at all.
void Client::Impl::PerformAuthOp(SessionOp op) {
  transport.set_bearer("");
  Response resp = transport.Request(op.method, op.path, op.has_body ? &op.body : nullptr);
  SocialResult result;
  result.ok = false;
  result.status = resp.status;
  std::string access, refresh;
  const bool answered = resp.error.empty() && resp.status != 0;
  if (!answered || resp.status < 200 || resp.status > 299) {
    FailFromResponse(resp, result.error, result.status);
  } else if (op.kind == kAuthForgot) {
    json::ParseResult parsed = json::Parse(resp.body);
    if (parsed.ok) result.sent_to = StringMember(parsed.value, "sent_to");
    // A 2xx status is enough here; if the body cannot be read, sent_to just stays empty.
    result.ok = true;
  } else {
    json::ParseResult parsed = json::Parse(resp.body);
    if (parsed.ok) {
      access = StringMember(parsed.value, "access_token");
      refresh = StringMember(parsed.value, "refresh_token");
    }
    result.ok = !access.empty() && !refresh.empty();
    if (!result.ok) result.error = "bad_response";
  }
  if (result.ok && op.kind == kAuthForgot) {
    Log(LogLevel::kInfo, "recovery mail sent to " + result.sent_to);
  } else if (result.ok) {
    SetAccessToken(std::move(access));
    refresh_token = std::move(refresh);
    SaveSessionTokens();
    // Needs the new access token, so it follows the lines above. If it fails, the sign-in still
    // counts as ok and the tokens stay saved; only the connected state and the status text wait.
    const bool confirmed = SyncIdentity();
    SetConnected(confirmed);
    if (confirmed) {
      sync_backoff_ms = kFirstBackoffMs;
      std::lock_guard<std::mutex> g(mu);
      status = "signed in as " + identity.gamertag;
    } else {
      Log(LogLevel::kWarning, "signed in, but /v1/me did not answer; retrying");
    }
  } else {
    Log(LogLevel::kInfo, "sign-in " + op.path + " failed: " + result.error);
  }
  // Stored last, so whoever sees the result also finds the tokens and identity already updated.
  StoreResult(social_results, kResultCap, op, std::move(result));
}

// The local sign-out goes through whatever the service answers. The order matters: queued ops are
// failed first, and the logout request needs the access token that is cleared right after it.
void Client::Impl::PerformSignOut() {
  {
    std::lock_guard<std::mutex> g(mu);
    sign_out_requested = false;
  }
  FailQueuedOps("signed_out");
  if (!access_token.empty()) {
    transport.set_bearer(access_token);
    Response r = transport.Request("POST", "/v1/auth/logout", nullptr);
    if (!r.error.empty() || r.status == 0 || r.status < 200 || r.status > 299) {
      const std::string reason = !r.error.empty() ? r.error : r.ErrorCode();
      Log(LogLevel::kDebug, "logout not acknowledged (" + reason + "); signing out locally");
    }
  }
  SetAccessToken("");
  refresh_token.clear();
  transport.set_bearer("");
  std::error_code ec;
  // Unlike SessionDied, this removes the whole file, the stored server included. An error, such as
  // the file not being there, is ignored.
  fs::remove(SessionFile(), ec);
  if (gateway_up.load()) DropGateway("signed out");
  SetConnected(false);
  {
    std::lock_guard<std::mutex> g(mu);
    ForgetAccountLocked();
    status = "signed out";
  }
  {
    std::lock_guard<std::mutex> g(store_mu);
    store.Remove("identity");
    store.Remove("friends");
  }
  // The next account starts with the first delay rather than the one its predecessor had reached.
  sync_backoff_ms = kFirstBackoffMs;
  Emit(EventKind::kAccountChanged);
}

// Takes no lock; the caller must hold mu. It goes further than SessionDied, also dropping the
// outgoing presence, achievements, settings and gamerscore totals.
void Client::Impl::ForgetAccountLocked() {
  identity = Identity();
  friends.clear();
  invites.clear();
  mutes.clear();
  accepted_invite = Invite();
  presence_out = PresenceUpdate();
  presence_dirty = true;
  unlocked.clear();
  achievement_defs.clear();
  settings.clear();
  title_gamerscore = 0;
  title_max_gamerscore = 0;
}

}  // namespace qnet
