// The spine of the online glue: starting the service client, relaying its log lines and
// events, the sign-in state with its grace over short gateway drops, the published name and
// presence, and the writes the title records.
#include "runtime/kernel/online/qnet_glue.h"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "overlay/overlay.h"
#include "qnet/client_impl.h"
#include "runtime/cpu/core/env.h"
#include "runtime/kernel/online/client_port.h"
#include "runtime/kernel/online/online_internal.h"
#include "runtime/kernel/xam/kbm/input.h"

namespace {
// A gateway drop shorter than this is kept from the title. The client's connection events and the
// title's sign-in queries both work on the two drop atomics below: either may record a drop or its
// end first, and whichever comes second must cope with finding that done.
constexpr int64_t kDefaultGraceMs = 30000;

bool g_started = false;
uint32_t g_titleId = 0;
bool g_onlineAllowed = false;
// The NowMs() reading at which the current drop was noticed, or -1 while none is recorded.
std::atomic<int64_t> g_dropSinceMs{-1};
// True once the grace of the current drop ran out and TgQnet_SignedIn reported the title signed
// out; it keeps later queries from posting the notification again.
std::atomic<bool> g_dropAnnounced{false};

std::mutex g_nameMutex;
char g_gamertag[16] = {};
bool g_haveGamertag = false;
bool g_loggedHandout = false;

// Guards one record that two setters fill in part: the presence value and the session fields. Each
// publish sends the whole record, so changing one part keeps the other.
std::mutex g_presenceMutex;
qnet::Client::PresenceUpdate g_presence;
bool g_presenceValueSet = false;

std::atomic<QnetNotifySink> g_notify{nullptr};
std::atomic<QnetClock> g_clock{nullptr};
std::atomic<void (*)(const std::string&)> g_profileSink{nullptr};

// The grace, read once at first use (again after a test reset).
std::mutex g_graceMutex;
bool g_haveGrace = false;
int64_t g_graceMs = kDefaultGraceMs;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t NowMs() {
  QnetClock clock = g_clock.load(std::memory_order_acquire);
  return clock != nullptr ? clock() : SteadyMs();
}

// The environment is read once, so a later change to the variable has no effect until a test
// reset. A grace of 0 turns holding off, and each connection change is then notified directly.
int64_t SigninGraceMs() {
  std::lock_guard lock(g_graceMutex);
  if (!g_haveGrace) {
    g_graceMs = int64_t(Env_Number("TG_QNET_SIGNIN_GRACE_MS", uint64_t(kDefaultGraceMs), 0,
                                   uint64_t(std::numeric_limits<int64_t>::max())));
    g_haveGrace = true;
  }
  return g_graceMs;
}

// Only the first character counts: "1" switches on.
bool SwitchOn(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] == '1';
}

// The caller holds g_nameMutex. The buffer is zeroed first and at most 15 bytes are copied, so the
// 16th stays the terminator: a 20-byte name keeps its first 15. An empty name withdraws the
// published one.
void PublishGamertagLocked(const std::string& name) {
  if (!name.empty()) {
    std::memset(g_gamertag, 0, sizeof(g_gamertag));
    std::memcpy(g_gamertag, name.data(), name.size() < 15 ? name.size() : 15);
    g_haveGamertag = true;
  } else {
    g_haveGamertag = false;
    g_gamertag[0] = '\0';
  }
}

void PublishGamertag(const std::string& name) {
  std::lock_guard lock(g_nameMutex);
  PublishGamertagLocked(name);
}

// Copies the record under the mutex and calls the client after releasing it, so a slow or
// re-entrant client call cannot block the setters.
void PublishPresence() {
  qnet::Client::PresenceUpdate copy;
  {
    std::lock_guard lock(g_presenceMutex);
    copy = g_presence;
  }
  QnetPort().SetPresence(copy);
}

const char* LevelWord(qnet::LogLevel level) {
  switch (int(level)) {
    case 0:
      return "debug";
    case 1:
      return "info";
    case 2:
      return "warning";
    case 3:
      return "error";
    default:
      return "?";
  }
}

void OnLog(qnet::LogLevel level, const std::string& text) {
  std::fprintf(stderr, "[kernel] [qnet] %s: %s\n", LevelWord(level), text.c_str());
}

// With a grace, going offline only records the time; no sign-in notification is posted here, and
// TgQnet_SignedIn reports the loss if it lasts. Coming back is posted only when the title may need
// it. Without online play allowed, the change is just logged.
void OnConnectionChanged() {
  QnetClientPort& port = QnetPort();
  std::fprintf(stderr, "[kernel] [qnet] %s\n", port.status().c_str());
  if (!g_onlineAllowed) return;
  const bool online = port.online();
  const int64_t grace = SigninGraceMs();
  // The social glue hears of the drop at once; the grace holds back only the sign-in notification.
  if (grace > 0 && !online) {
    g_dropAnnounced.exchange(false);
    g_dropSinceMs.exchange(NowMs());
    std::fprintf(stderr,
                 "[kernel] [qnet] gateway dropped; the title is not told for %lld ms "
                 "(TG_QNET_SIGNIN_GRACE_MS)\n",
                 static_cast<long long>(grace));
    QnetSocial_OnConnectionChanged(false);
    return;
  }
  if (grace > 0) {
    const int64_t since = g_dropSinceMs.exchange(-1);
    const bool announced = g_dropAnnounced.exchange(false);
    // No recorded drop means a first connection, or that TgQnet_SignedIn saw the return first and
    // cleared the time; an announced one means the title believes it is signed out. Both need the
    // notification, while a drop still inside its grace passes silently.
    if (since < 0 || announced) {
      QnetGlue_Notify(kNotifySigninChanged, 1);
    } else {
      std::fprintf(stderr,
                   "[kernel] [qnet] gateway back after %lld ms; inside the grace, the title never "
                   "heard it drop\n",
                   static_cast<long long>(NowMs() - since));
    }
    QnetSocial_OnConnectionChanged(true);
    return;
  }
  QnetGlue_Notify(kNotifySigninChanged, 1);
  QnetSocial_OnConnectionChanged(online);
}

void OnEvent(const qnet::Event& e) {
  // The overlay gets every event, including the kinds the switch below ignores.
  TgOverlay_OnEvent(e);
  switch (e.kind) {
    case qnet::kAccountChanged: {
      const qnet::Identity id = QnetPort().identity();
      // An identity without a gamertag withdraws the published name, and TgQnet_Gamertag then
      // answers with its caller's fallback.
      PublishGamertag(id.gamertag);
      std::fprintf(stderr, "[kernel] [qnet] signed in as %s\n", id.gamertag.c_str());
      if (g_onlineAllowed) QnetGlue_Notify(kNotifySigninChanged, 1);
      break;
    }
    case qnet::kAchievementUnlocked:
      if (!e.achievement_name.empty())
        std::fprintf(stderr, "[kernel] [qnet] achievement unlocked: %s (%u G)\n",
                     e.achievement_name.c_str(), e.gamerscore);
      else
        std::fprintf(stderr, "[kernel] [qnet] achievement unlocked: id %u\n",
                     unsigned(e.achievement_id));
      break;
    case qnet::kConnectionChanged:
      OnConnectionChanged();
      break;
    case qnet::kFriendsChanged:
      QnetSocial_OnFriendsChanged();
      break;
    // A received invitation is only logged here; it reaches the social glue once it is taken,
    // through kInviteTaken below.
    case qnet::kInviteReceived:
      std::fprintf(stderr, "[kernel] [qnet] invite from %s to session %016llX\n",
                   e.gamertag.c_str(), static_cast<unsigned long long>(e.session_id));
      break;
    case qnet::kInviteAnswered:
      std::fprintf(stderr, "[kernel] [qnet] %s %s the invitation\n", e.gamertag.c_str(),
                   e.accepted ? "accepted" : "declined");
      break;
    case qnet::kInviteTaken:
      std::fprintf(stderr,
                   "[kernel] [qnet] invite from %s to session %016llX accepted in the launcher\n",
                   e.gamertag.c_str(), static_cast<unsigned long long>(e.session_id));
      QnetSocial_OnInviteReceived(e.invite_id, e.xuid, e.title_id, e.session_id, false);
      break;
    case qnet::kMessageReceived:
      std::fprintf(stderr, "[kernel] [qnet] message from %s: %s\n", e.gamertag.c_str(),
                   e.text.c_str());
      break;
    default:
      break;
  }
}
}  // namespace

void QnetGlue_SetNotifySink(QnetNotifySink sink) { g_notify.store(sink); }
bool QnetGlue_Notify(uint32_t id, uint32_t parameter) {
  QnetNotifySink sink = g_notify.load(std::memory_order_acquire);
  return sink != nullptr ? sink(id, parameter) : PostGuestNotification(id, parameter);
}
void QnetGlue_SetClock(QnetClock clock) { g_clock.store(clock); }

// The installed notification sink, clock and profile sink stay in place; a test that replaced them
// restores them itself.
void QnetGlue_ResetForTest() {
  g_started = false;
  g_titleId = 0;
  g_onlineAllowed = false;
  g_dropSinceMs.store(-1);
  g_dropAnnounced.store(false);
  {
    std::lock_guard lock(g_nameMutex);
    // The Locked variant, because g_nameMutex is already held here.
    PublishGamertagLocked("");
    g_loggedHandout = false;
  }
  {
    std::lock_guard lock(g_presenceMutex);
    g_presence = {};
    g_presenceValueSet = false;
  }
  std::lock_guard lock(g_graceMutex);
  g_haveGrace = false;
}

uint32_t QnetGlue_TitleId() { return g_titleId; }

void QnetGlue_StartedForTest(bool onlineAllowed, uint32_t titleId) {
  g_started = true;
  g_titleId = titleId;
  g_onlineAllowed = onlineAllowed;
  const qnet::Identity id = QnetPort().identity();
  if (id.xuid != qnet::kPlaceholderXuid) PublishGamertag(id.gamertag);
}

// For the tests: the relays as the client calls them.
void QnetGlue_OnEventForTest(const qnet::Event& e) { OnEvent(e); }
void QnetGlue_OnLogForTest(qnet::LogLevel level, const std::string& text) { OnLog(level, text); }

void TgQnet_SetProfileSink(void (*sink)(const std::string&)) { g_profileSink.store(sink); }

// TG_NO_QNET wins over TG_QNET_ONLINE, and a zero title id also stops the start. Every early
// return leaves g_started false, so the other entry points keep giving their offline answers and a
// later call may try again.
void TgQnet_Start(uint32_t titleId) {
  if (g_started) return;
  if (SwitchOn("TG_NO_QNET")) {
    std::fprintf(stderr, "[kernel] [qnet] disabled by TG_NO_QNET\n");
    return;
  }
  if (titleId == 0) {
    std::fprintf(stderr, "[kernel] [qnet] no title id, not starting\n");
    return;
  }
  if (!SwitchOn("TG_QNET_ONLINE")) {
    std::fprintf(stderr,
                 "[kernel] [qnet] not started through the Quillnet launcher (TG_QNET_ONLINE is "
                 "unset): the default profile, offline \xE2\x80\x94 no account, no co-op\n");
    return;
  }
  // Set before the client starts, so an event arriving while Start runs already finds it and can
  // notify the title.
  g_onlineAllowed = true;
  std::fprintf(stderr,
               "[kernel] [qnet] TG_QNET_ONLINE: the title will be told it is signed in to Live\n");
  qnet::Options options;
  options.title_id = titleId;
  options.on_log = OnLog;
  options.on_event = OnEvent;
  QnetClientPort& port = QnetPort();
  if (!port.Start(options)) {
    std::fprintf(stderr, "[kernel] [qnet] failed to start\n");
    return;
  }
  // Set before the areas below start, since the TgQnet_ calls that reach the port return early
  // while it is false.
  g_started = true;
  g_titleId = titleId;
  TgOverlay_SetClient(port.client(), titleId);
  const qnet::Identity id = port.identity();
  if (id.xuid != qnet::kPlaceholderXuid) {
    PublishGamertag(id.gamertag);
    // The profile sink is called only here, so it must be set before the start; a later account
    // change does not reach it.
    if (auto sink = g_profileSink.load()) sink(id.gamertag);
  }
  std::fprintf(stderr, "[kernel] [qnet] %s\n", port.status().c_str());
  QnetSession_Start();
  QnetSession_SelfTest();
  QnetSocial_SelfTest();
  QnetStats_Start();
  QnetStats_SelfTest();
  QnetNet_SelfTest();
}

// The grace has no timer: its end is noticed by the first call here after it ran out. With a drop
// recorded at 100000 ms and a grace of 30000, a call at 129999 still answers true, and one at
// 130000 answers false and notifies the title.
bool TgQnet_SignedIn() {
  if (!g_started) return false;
  if (QnetPort().online()) {
    const int64_t since = g_dropSinceMs.exchange(-1);
    if (since >= 0) {
      g_dropAnnounced.exchange(false);
      std::fprintf(stderr, "[kernel] [qnet] gateway back after %lld ms (held from the title)\n",
                   static_cast<long long>(NowMs() - since));
    }
    return true;
  }
  const int64_t grace = SigninGraceMs();
  int64_t since = g_dropSinceMs.load();
  if (since < 0) {
    // Without a grace there is nothing to hold, and OnConnectionChanged has the job of notifying.
    if (grace <= 0) return false;
    // Two threads noticing the drop at once: the first exchange holds it, once.
    const int64_t now = NowMs();
    if (g_dropSinceMs.compare_exchange_strong(since, now)) {
      g_dropAnnounced.exchange(false);
      std::fprintf(stderr,
                   "[kernel] [qnet] gateway offline \xE2\x80\x94 holding the title's sign-in for "
                   "up to %lld ms (TG_QNET_SIGNIN_GRACE_MS)\n",
                   static_cast<long long>(grace));
      return true;
    }
    // A failed exchange has loaded the other thread's drop time into `since`, so the check below
    // measures from that.
    if (since < 0) return true;
  }
  if (grace > 0 && NowMs() - since < grace) return true;
  // The exchange lets one caller through to log and notify; the others just answer false.
  if (g_dropAnnounced.exchange(true)) return false;
  std::fprintf(stderr,
               "[kernel] [qnet] gateway offline outlasted the %lld ms grace; telling the title it "
               "is signed out\n",
               static_cast<long long>(grace));
  if (g_onlineAllowed) QnetGlue_Notify(kNotifySigninChanged, 1);
  return false;
}

bool TgQnet_SignedInToLive() { return g_onlineAllowed && TgQnet_SignedIn(); }

uint64_t TgQnet_Xuid(uint64_t fallback) {
  if (!g_started) return fallback;
  const uint64_t xuid = QnetPort().identity().xuid;
  return xuid == qnet::kPlaceholderXuid ? fallback : xuid;
}

// The result is the fallback pointer itself or a buffer owned by the calling thread, which that
// thread's next call may overwrite.
const char* TgQnet_Gamertag(const char* fallback) {
  if (!g_started) return fallback;
  // A copy per calling thread: the worker may rewrite the shared buffer right after.
  thread_local char handout[16];
  // The name travels with the XUID in one identity: a title that already sees the account's
  // XUID gets its name too, before the account-changed event has been relayed (and none after
  // a sign-out has taken the XUID away).
  const qnet::Identity id = QnetPort().identity();
  std::lock_guard lock(g_nameMutex);
  PublishGamertagLocked(id.xuid == qnet::kPlaceholderXuid ? std::string() : id.gamertag);
  if (!g_haveGamertag) return fallback;
  std::memcpy(handout, g_gamertag, sizeof(handout));
  if (!g_loggedHandout) {
    g_loggedHandout = true;
    std::fprintf(
        stderr, "[kernel] [qnet] the title asked for the user's name and got '%s' (xuid %016llX)\n",
        handout, static_cast<unsigned long long>(QnetPort().identity().xuid));
  }
  return handout;
}

void TgQnet_RecordAchievements(const std::vector<uint16_t>& ids) {
  if (!g_started || ids.empty()) return;
  QnetPort().Unlock(ids);
}

// Each property carries its integer, real and text fields across whatever its type, and the type
// is narrowed to 8 bits.
void TgQnet_RecordStats(const std::vector<TgQnetStatView>& views) {
  if (!g_started || views.empty()) return;
  std::vector<qnet::Client::StatView> out;
  out.reserve(views.size());
  for (const TgQnetStatView& v : views) {
    qnet::Client::StatView view;
    view.view_id = v.viewId;
    for (const TgQnetStatProperty& p : v.properties) {
      qnet::Client::StatProperty prop;
      prop.id = p.propertyId;
      prop.type = uint8_t(p.type);
      prop.integer = p.intValue;
      prop.real = p.realValue;
      prop.text = p.text;
      view.properties.push_back(std::move(prop));
    }
    out.push_back(std::move(view));
  }
  QnetPort().WriteStats(out);
}

void TgQnet_SetPresence(uint32_t value) {
  if (!g_started) return;
  {
    std::lock_guard lock(g_presenceMutex);
    // The flag lets the first value through even when it equals the record's initial one; after
    // that, repeats are dropped without a log line or a send.
    if (g_presenceValueSet && g_presence.presence_value == value) return;
    g_presenceValueSet = true;
    g_presence.presence_value = value;
  }
  std::fprintf(stderr, "[kernel] [qnet] presence value %u\n", value);
  PublishPresence();
}

void TgQnet_SetPresenceSession(uint64_t sessionId, bool joinable) {
  if (!g_started) return;
  {
    std::lock_guard lock(g_presenceMutex);
    if (g_presence.session_id == sessionId && g_presence.joinable == joinable) return;
    g_presence.session_id = sessionId;
    g_presence.joinable = joinable;
  }
  PublishPresence();
}

void TgQnet_Shutdown(int milliseconds) {
  if (!g_started) return;
  // The session and statistics areas stop first, so a write they queue on the way out is still
  // counted and flushed below. With nothing pending there is no wait.
  QnetSession_Shutdown();
  QnetStats_Shutdown();
  QnetClientPort& port = QnetPort();
  const int64_t pending = port.pending_writes();
  if (pending > 0) {
    std::fprintf(stderr, "[kernel] [qnet] %zu write(s) still queued, giving them %d ms\n",
                 size_t(pending), milliseconds);
    port.Flush(milliseconds);
  }
}

// Also answers before a start, from the user data directory.
std::string TgQnet_CapturesDir() {
  if (g_started) return QnetPort().captures_dir();
  return (qnet::UserDataDir() / "captures").string();
}
