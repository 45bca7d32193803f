/*
 * Tests the overlay's toasts, settings, language choice, entry functions and frame arithmetic,
 * mostly with a fake client and a clock moved by hand. OnEvent, Notify and Dismiss only queue
 * work; a later frame turns the queues into toasts, and the tests then read the toasts and the
 * calls the fake recorded. The current language, the environment, the installed client port and
 * Overlay::Instance are shared by the whole process, so a test that changes one of them puts it
 * back before it ends.
 */
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "overlay/overlay.h"
#include "overlay/overlay_internal.h"
#include "tests/support/overlay_fake_client.h"
#include "tests/support/temp_dir.h"

using qnet_overlay::Overlay;
using qnet_overlay::Toast;

namespace {

// Sets a variable for one scope and then restores it. A null value unsets the variable, while an
// empty string sets it to empty, a difference the settings cases depend on.
struct EnvScope {
  EnvScope(const char* name, const char* value) : name_(name) {
    // The old value is copied because a later setenv may invalidate the pointer from getenv. had_
    // tells a variable that was set but empty from one that was unset, so each is restored as it
    // was.
    if (const char* old = std::getenv(name)) had_ = true, old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~EnvScope() { had_ ? setenv(name_, old_.c_str(), 1) : unsetenv(name_); }
  // Only the pointer is kept, so the name must outlive the scope; the callers pass literals.
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// A fresh overlay with a clock the test moves by hand.
struct Rig {
  Overlay overlay;
  // A reference into overlay, which must therefore be declared, and so constructed, before it.
  Overlay::Impl& s = overlay.impl();
  OverlayFakeClient client;
  double clock = 1000;
  Rig() {
    // The lambda holds this rig's address, so a Rig must stay where it was built; a copy's clock
    // would have no effect on the overlay.
    s.now = [this] { return clock; };
  }
  // Runs the toast steps of a frame without drawing. Events come first, notices next and expiry
  // last, so a test never sees a toast whose time is already up.
  void Frame() {
    s.DrainEvents(client);
    s.NoticesToToasts();
    s.Expire();
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const Toast& t : s.toasts) out.push_back(t.text);
    return out;
  }
};

// Fields not passed here keep the defaults of qnet::Event; tests set accepted, xuid or
// achievement_id afterwards.
qnet::Event Ev(uint32_t kind, std::string gamertag = "", std::string text = "") {
  qnet::Event e;
  e.kind = kind;
  e.gamertag = std::move(gamertag);
  e.text = std::move(text);
  return e;
}

// As these tests use the numbers, relation 1 is a friend, 3 a request waiting for an answer and 4
// a blocked player; state 0 is offline, 1 online and 2 inside a title.
qnet::Client::Friend Fr(uint64_t xuid, std::string tag, int relation, int state = 0,
                        uint32_t title = 0, std::string title_name = "") {
  qnet::Client::Friend f;
  f.xuid = xuid;
  f.gamertag = std::move(tag);
  f.relation = relation;
  f.presence.state = state;
  f.presence.title_id = title;
  f.presence.title_name = std::move(title_name);
  return f;
}

}  // namespace

TEST(Toasts, ClientEventsBecomeTheirToasts) {
  struct Case {
    const char* name;
    // Runs before the events are drained, because an account or connection event carries just its
    // kind: the same kAccountChanged gives a toast with identity state 1 and none with state 2.
    std::function<void(Rig&)> setup;
    std::vector<qnet::Event> events;
    std::vector<std::string> texts;
    // Seconds from the rig's starting clock of 1000, one for each expected toast: the invitation's
    // 12 means that it expires at 1012.
    std::vector<double> lifetimes;
  };
  qnet::Event accepted = Ev(qnet::kInviteAnswered, "Ann");
  // The other answer event keeps the default, which must read as declined.
  accepted.accepted = true;
  qnet::Event unlock = Ev(qnet::kAchievementUnlocked);
  unlock.achievement_id = 12;
  std::vector<Case> cases = {
      {"signed out",
       [](Rig& r) { r.client.identity_value.state = 1; },
       {Ev(qnet::kAccountChanged)},
       {"Signed out of Quillnet"},
       {5}},
      {"signed in says nothing",
       [](Rig& r) { r.client.identity_value.state = 2; },
       {Ev(qnet::kAccountChanged)},
       {},
       {}},
      {"connection lost",
       [](Rig& r) { r.client.online_value = false; },
       {Ev(qnet::kConnectionChanged)},
       {"Quillnet connection lost; retrying"},
       {5}},
      {"connection back says nothing", [](Rig&) {}, {Ev(qnet::kConnectionChanged)}, {}, {}},
      {"invitation",
       [](Rig&) {},
       {Ev(qnet::kInviteReceived, "Bo")},
       {"Bo invited you to play - Shift+Tab to answer"},
       {12}},
      {"answers",
       [](Rig&) {},
       {accepted, Ev(qnet::kInviteAnswered, "Cy")},
       {"Ann accepted your invitation", "Cy declined your invitation"},
       {5, 5}},
      {"joining", [](Rig&) {}, {Ev(qnet::kInviteTaken, "Di")}, {"Joining Di's game"}, {6}},
      {"message",
       [](Rig&) {},
       {Ev(qnet::kMessageReceived, "Ed", "hi there")},
       {"Ed: hi there  -  Shift+Tab to reply"},
       {10}},
      {"unknown kind", [](Rig&) {}, {Ev(99, "X")}, {}, {}},
      {"achievement not in the list", [](Rig&) {}, {unlock}, {"Achievement unlocked: #12"}, {9}},
      {"notifications off silences events",
       [](Rig& r) {
         // The events must still be drained, but not even the invitation or the unlock may show.
         r.s.notifications = false;
         r.client.online_value = false;
       },
       {Ev(qnet::kConnectionChanged), Ev(qnet::kInviteReceived, "Bo"), unlock},
       {},
       {}},
      {"French",
       [](Rig&) { qnet::i18n::Set(qnet::i18n::French); },
       {Ev(qnet::kInviteTaken, "Di"), Ev(qnet::kInviteAnswered, "Cy")},
       {"Rejoint la partie de Di ", "Cy a refusé votre invitation"},
       {6, 5}},
  };
  for (const Case& c : cases) {
    Rig rig;
    c.setup(rig);
    for (const auto& e : c.events) rig.overlay.OnEvent(e);
    rig.Frame();
    // The language is global, so it goes back to English before the next case. The toasts already
    // hold their finished texts, so this does not alter what is compared below.
    qnet::i18n::Set(qnet::i18n::English);
    EXPECT_EQ(rig.Texts(), c.texts) << c.name;
    // Bounded by both lists, so a wrong number of toasts is reported by the text comparison
    // instead of being read out of range here.
    for (size_t i = 0; i < rig.s.toasts.size() && i < c.lifetimes.size(); ++i) {
      EXPECT_EQ(rig.s.toasts[i].expires_at, 1000 + c.lifetimes[i]) << c.name;
    }
  }
}

TEST(Toasts, AnAchievementToastTakesTheCachedDefinitionAndAsksForItsPictureOnce) {
  Rig rig;
  // Puts the title's achievement list in place as if it had been loaded, so that the unlock can
  // find id 12 in it.
  rig.s.title_loaded = true;
  rig.s.title_result.info.title_id = 0x584111F7;
  qnet::Client::Achievement a;
  a.id = 12;
  a.name = "Twelve";
  a.locked_description = "Do twelve things";
  a.score = 20;
  a.image_id = 7;
  rig.s.title_result.info.achievements = {a};
  // Cleared so that the true expected below can only come from the unlock event.
  rig.s.title_refresh = false;
  qnet::Event e = Ev(qnet::kAchievementUnlocked);
  e.achievement_id = 12;
  // Name and score differ from the cached definition on purpose: "Twelve" and 20 must win over
  // "event name" and 5.
  e.achievement_name = "event name";
  e.gamerscore = 5;
  rig.overlay.OnEvent(e);
  // The same unlock twice makes two toasts but one picture request, since image 7 is already
  // pending by the second.
  rig.overlay.OnEvent(e);
  rig.Frame();
  ASSERT_EQ(rig.s.toasts.size(), 2u);
  const Toast& t = rig.s.toasts[0];
  EXPECT_EQ(t.kind, 1);
  EXPECT_EQ(t.title, "Twelve");
  EXPECT_EQ(t.detail, "Do twelve things");
  EXPECT_EQ(t.gamerscore, 20u);
  EXPECT_EQ(t.tile, 7u);
  EXPECT_EQ(t.text, "Achievement unlocked: Twelve");
  EXPECT_EQ(t.expires_at, 1009);
  EXPECT_TRUE(rig.s.title_refresh);
  // 1480659447 is 0x584111F7 in decimal.
  EXPECT_EQ(rig.client.calls, (std::vector<std::string>{"LoadImage 1480659447 7"}));
  EXPECT_EQ(rig.s.pending_images.at(7), rig.client.last_ticket());
  // A picture that failed once is not asked for again.
  Rig failed;
  failed.s.title_loaded = true;
  failed.s.title_result = rig.s.title_result;
  failed.s.failed_images[7] = true;
  failed.overlay.OnEvent(e);
  failed.Frame();
  EXPECT_TRUE(failed.client.calls.empty());
  // The toast still names its picture although no request was made.
  EXPECT_EQ(failed.s.toasts.at(0).tile, 7u);
}

TEST(Toasts, FriendRequestsAreAnnouncedAfterTheFirstFriendsEvent) {
  Rig rig;
  // The first list is only the baseline: Ann's request is already in it, so it is not announced.
  rig.client.friends_value = {Fr(1, "Ann", 3), Fr(2, "Bo", 1)};
  rig.overlay.OnEvent(Ev(qnet::kFriendsChanged));
  rig.Frame();
  EXPECT_TRUE(rig.s.toasts.empty());
  rig.client.friends_value = {Fr(1, "Ann", 3), Fr(2, "Bo", 1), Fr(3, "Cy", 3)};
  rig.overlay.OnEvent(Ev(qnet::kFriendsChanged));
  rig.Frame();
  EXPECT_EQ(rig.Texts(), (std::vector<std::string>{"Cy wants to be your friend"}));
  // Bo goes from friend to a fresh request: announced too.
  rig.client.friends_value = {Fr(1, "Ann", 3), Fr(2, "Bo", 3), Fr(3, "Cy", 3)};
  rig.overlay.OnEvent(Ev(qnet::kFriendsChanged));
  rig.Frame();
  // The clock has not moved, so Cy's toast is still there. Ann's and Cy's unchanged requests add
  // nothing.
  EXPECT_EQ(rig.Texts(),
            (std::vector<std::string>{"Cy wants to be your friend", "Bo wants to be your friend"}));
}

TEST(Toasts, PresenceIsAnnouncedAfterLongAbsencesAndTitleChanges) {
  qnet::theme::PresenceAnnouncer announcer;
  struct Step {
    double at;
    std::vector<qnet::Client::Friend> list;
    std::vector<std::string> lines;
  };
  // Each step builds on the ones before. Ann goes offline at 10 and is back at 40, too soon for a
  // line; offline at 50 and back at 111 is 61 s and is announced. Titles work alike: Game B left
  // at 120 and resumed at 150 is silent, but left at 160 it is forgotten by 221, so 222 announces
  // it. Bo, offline in the first list, is announced on first coming online.
  const std::vector<Step> steps = {
      {0, {Fr(1, "Ann", 1, 1), Fr(2, "Bo", 1, 0)}, {}},
      {10, {Fr(1, "Ann", 1, 0), Fr(2, "Bo", 1, 1)}, {"Bo is online"}},
      {40, {Fr(1, "Ann", 1, 1)}, {}},  // back after 30 s; Bo left the list
      {50, {Fr(1, "Ann", 1, 0)}, {}},
      {111, {Fr(1, "Ann", 1, 1)}, {"Ann is online"}},
      {112, {Fr(1, "Ann", 1, 2, 0xAB, "Game A")}, {"Ann is playing Game A"}},
      {113, {Fr(1, "Ann", 1, 2, 0xAB, "Game A")}, {}},
      {114, {Fr(1, "Ann", 1, 2, 0xCD, "Game B")}, {"Ann is playing Game B"}},
      {120, {Fr(1, "Ann", 1, 1)}, {}},  // left the title: counted for a minute
      {150, {Fr(1, "Ann", 1, 2, 0xCD, "Game B")}, {}},
      {160, {Fr(1, "Ann", 1, 1)}, {}},
      {221, {Fr(1, "Ann", 1, 1)}, {}},  // the title is forgotten, no line for that
      {222, {Fr(1, "Ann", 1, 2, 0xCD, "Game B")}, {"Ann is playing Game B"}},
      {223, {Fr(1, "Ann", 4, 1), Fr(5, "Eve", 2, 1)}, {}},  // not friends: no lines
  };
  for (const Step& step : steps) {
    std::vector<std::string> lines;
    for (const auto& line : announcer.Update(step.list, step.at)) {
      lines.push_back(line.name + " " + line.text);
    }
    EXPECT_EQ(lines, step.lines) << "at " << step.at;
  }
  // Bo's entry went when he left the list, so the announcer does not hold on to people who are
  // gone.
  EXPECT_EQ(announcer.entries().count(2), 0u);
  EXPECT_EQ(announcer.entries().count(1), 1u);  // still listed, as blocked
}

TEST(Toasts, AMessageFromTheOpenConversationRereadsTheThread) {
  Rig rig;
  // With these three settings the thread with 42 is the one on screen, so its messages count as
  // read.
  rig.s.open = true;
  rig.s.current_tab = 2;
  rig.s.peer_xuid = 42;
  qnet::Event from42 = Ev(qnet::kMessageReceived, "Ann", "yo");
  from42.xuid = 42;
  qnet::Event from7 = Ev(qnet::kMessageReceived, "Bo", "hey");
  from7.xuid = 7;
  rig.overlay.OnEvent(from42);
  rig.overlay.OnEvent(from7);
  rig.overlay.OnEvent(from42);  // a thread read is outstanding now
  rig.Frame();
  EXPECT_EQ(rig.s.unread.count(42), 0u);
  EXPECT_EQ(rig.s.unread.at(7), 1u);
  // Three messages lead to one call of each kind: the second message from 42 does not start
  // another read while the first is unanswered.
  EXPECT_EQ(rig.client.calls,
            (std::vector<std::string>{"LoadConversation 42", "LoadConversations"}));
  // Having the thread open does not silence the toasts.
  EXPECT_EQ(rig.s.toasts.size(), 3u);
  // Closed: every message counts as unread and nothing is read.
  Rig closed;
  closed.overlay.OnEvent(from42);
  closed.overlay.OnEvent(from42);
  closed.Frame();
  EXPECT_EQ(closed.s.unread.at(42), 2u);
  EXPECT_TRUE(closed.client.calls.empty());
}

TEST(Toasts, PushKeepsTheNewestFiveAndExpiryDropsTheOld) {
  Rig rig;
  // Lifetimes run from 5 s for t0 to 11 s for t6. Seven pushes into room for five drop t0 and t1,
  // the oldest.
  for (int i = 0; i < 7; ++i) rig.s.Push("t" + std::to_string(i), 5 + i, false);
  EXPECT_EQ(rig.Texts(), (std::vector<std::string>{"t2", "t3", "t4", "t5", "t6"}));
  rig.clock += 8;  // t2 (7 s) and t3 (8 s, not later than now) go
  rig.Frame();
  EXPECT_EQ(rig.Texts(), (std::vector<std::string>{"t4", "t5", "t6"}));
  rig.s.notifications = false;
  rig.s.Push("quiet", 5, false);
  // The last argument overrides the switch: "quiet" is dropped, "forced" joins the three toasts
  // left, which makes four.
  rig.s.Push("forced", 5, true);
  EXPECT_EQ(rig.Texts().back(), "forced");
  EXPECT_EQ(rig.s.toasts.size(), 4u);
}

TEST(Toasts, NoticesReplaceByIdStackWithoutAndDismissEarly) {
  Rig rig;
  rig.s.notifications = false;  // notices show whatever the switch says
  rig.overlay.Notify("A", 6, "bugreport");
  rig.Frame();
  rig.clock += 3;
  // Sent at 1003 with the same id, so B takes A's place in the list and its 6 s count afresh, to
  // 1009.
  rig.overlay.Notify("B", 6, "bugreport");
  rig.overlay.Notify("plain", 4, "");
  // An empty id matches nothing, so two equal texts stay as two toasts.
  rig.overlay.Notify("plain", 4, "");
  rig.Frame();
  EXPECT_EQ(rig.Texts(), (std::vector<std::string>{"B", "plain", "plain"}));
  EXPECT_EQ(rig.s.toasts[0].expires_at, 1009);
  EXPECT_EQ(rig.s.toasts[0].id, "bugreport");
  rig.overlay.Dismiss("bugreport");
  rig.Frame();
  EXPECT_EQ(rig.Texts(), (std::vector<std::string>{"plain", "plain"}));
}

TEST(Toasts, QueuesDropTheirOldestEntries) {
  Rig rig;
  for (int i = 0; i < 70; ++i) rig.overlay.OnEvent(Ev(qnet::kInviteTaken, std::to_string(i)));
  for (int i = 0; i < 40; ++i) rig.overlay.Notify("n" + std::to_string(i), 60, "");
  for (int i = 0; i < 40; ++i) rig.overlay.Dismiss("x");  // dismissals are not trimmed
  // No frame runs in this test, so the queues keep what they were given. 70 events into room for
  // 64 lose "0" to "5", which leaves "6" in front.
  EXPECT_EQ(rig.s.events.size(), 64u);
  EXPECT_EQ(rig.s.events.front().gamertag, "6");
  // 40 notices were cut to 32, and the 40 dismissals came on top.
  EXPECT_EQ(rig.s.notices.size(), 72u);
  rig.overlay.Notify("last", 60, "");
  // Notify does the trimming and counts dismissals too: with 73 entries queued, the oldest 41 go
  // and the new one stays last.
  EXPECT_EQ(rig.s.notices.size(), 32u);
  EXPECT_EQ(rig.s.notices.back().text, "last");
}

TEST(ToastSettings, OverlayCfgAndTheEnvironmentSetNotifications) {
  struct Case {
    const char* file;  // null: no file
    const char* env;   // null: unset
    bool want;
  } cases[] = {
      {nullptr, nullptr, true},
      {"notifications=0\n", nullptr, false},
      {"notifications=false\n", nullptr, true},
      {"other=0\nnotifications\nnotifications=0", nullptr, false},
      {"notifications=1\n", "0", false},
      {"notifications=0\n", "1", true},
      {"notifications=0\n", "", true},
  };
  for (const Case& c : cases) {
    // A variable that is set beats the file, even when empty, which turns notifications on. In the
    // file only the value 0 turns them off: "false" does not, and a line without "=" is passed
    // over.
    EnvScope env("QNET_OVERLAY_NOTIFICATIONS", c.env);
    TempDir dir;
    if (c.file) WriteWholeFile(dir / "overlay.cfg", c.file);
    Rig rig;
    rig.client.data_dir_value = dir.path().string();
    rig.s.LoadSettings(rig.client);
    EXPECT_TRUE(rig.s.settings_loaded);
    EXPECT_EQ(rig.s.notifications, c.want)
        << (c.file ? c.file : "-") << " " << (c.env ? c.env : "-");
    // The path is kept even when no file exists, because SaveSettings needs it later.
    EXPECT_EQ(rig.s.settings_path, (dir / "overlay.cfg").string());
  }
}

TEST(ToastSettings, SaveWritesTheSwitchAndCreatesTheFolder) {
  TempDir dir;
  Rig rig;
  rig.s.SaveSettings();  // no path yet: nothing
  // The folder "sub" does not exist yet, so the save has to create it.
  rig.s.settings_path = (dir / "sub/overlay.cfg").string();
  rig.s.notifications = false;
  rig.s.SaveSettings();
  EXPECT_EQ(ReadWholeFile(dir / "sub/overlay.cfg"), "notifications=0\n");
  rig.s.notifications = true;
  rig.s.SaveSettings();
  EXPECT_EQ(ReadWholeFile(dir / "sub/overlay.cfg"), "notifications=1\n");
  // No temporary file may stay beside the settings after a save.
  EXPECT_FALSE(std::filesystem::exists(dir / "sub/overlay.cfg.tmp"));
}

TEST(ToastSettings, TheLanguageComesFromTheVariableTheLauncherOrTheLocale) {
  struct Case {
    const char* qnet_language;
    const char* launcher;  // null: no file
    const char* lang;      // LANG
    qnet::i18n::Lang want;
  } cases[] = {
      {nullptr, R"({"language": "ja", "x": 1})", "ko_KR.UTF-8", qnet::i18n::Japanese},
      {nullptr, R"({"server": "s", "x": 1})", "ko_KR.UTF-8", qnet::i18n::Korean},
      {"fr", R"({"language": "ja"})", "ko_KR", qnet::i18n::French},
      {"", R"({"language": "it_IT"})", "ko_KR", qnet::i18n::Italian},
      {nullptr, nullptr, "es_ES.UTF-8", qnet::i18n::Spanish},
      {nullptr, R"({"a":1})", "es_ES", qnet::i18n::Spanish},  // short file
      {nullptr, R"({"language" 5, "x"})", "es_ES", qnet::i18n::Spanish},
      {nullptr, R"({"language": "",   })", "es_ES", qnet::i18n::English},
  };
  // QNET_LANGUAGE decides first, then launcher.json, then the locale. An empty variable counts as
  // unset, and a launcher file without a readable language falls through to LANG. An empty
  // language string in it does not fall through: it gives English even with LANG at es_ES.
  for (const Case& c : cases) {
    // LC_ALL and LC_MESSAGES outrank LANG by POSIX rules, so they are unset to keep the host's own
    // locale from deciding.
    EnvScope q("QNET_LANGUAGE", c.qnet_language), a("LC_ALL", nullptr), m("LC_MESSAGES", nullptr),
        l("LANG", c.lang);
    TempDir dir;
    if (c.launcher) WriteWholeFile(dir / "launcher.json", c.launcher);
    OverlayFakeClient client;
    client.data_dir_value = dir.path().string();
    EXPECT_EQ(qnet_overlay::ChooseLanguage(&client), c.want) << (c.launcher ? c.launcher : "-");
  }
  EnvScope q("QNET_LANGUAGE", nullptr), a("LC_ALL", nullptr), m("LC_MESSAGES", nullptr),
      l("LANG", "it_IT");
  // Without a client there is no data folder to look in, so the locale decides.
  EXPECT_EQ(qnet_overlay::ChooseLanguage(nullptr), qnet::i18n::Italian);
}

TEST(ToastEntries, NotifyAndDismissAreGated) {
  qnet_overlay::ResetEntryStateForTests();
  // The instance the entry functions use, not a fresh one. Its notices survive
  // ResetEntryStateForTests, so the counts below carry on and the test clears them at the end.
  Overlay::Impl& s = Overlay::Instance().impl();
  EXPECT_FALSE(TgOverlay_Notify("no client", 5, nullptr));
  EXPECT_TRUE(s.notices.empty());
  qnet::Client client;  // never started
  TgOverlay_SetClient(&client, 0x1234);
  EXPECT_EQ(s.title_id.load(), 0x1234u);
  EXPECT_FALSE(TgOverlay_Notify(nullptr, 5, "x"));
  EXPECT_TRUE(TgOverlay_Notify("hello", 5, nullptr));
  // A null id still queues a dismissal, the second entry; a null text, above, queues nothing.
  TgOverlay_Dismiss(nullptr);
  ASSERT_EQ(s.notices.size(), 2u);
  EXPECT_EQ(s.notices[0].id, "");
  EXPECT_TRUE(s.notices[1].dismiss);
  {
    // Switched off, the entries leave the two earlier notices as they were, and Render returns
    // false for its zeroed structure and null handles.
    EnvScope off("TG_QNET_OVERLAY", "0");
    qnet_overlay::ResetEntryStateForTests();
    TgOverlay_SetClient(&client, 0x1234);
    EXPECT_FALSE(TgOverlay_Notify("off", 5, nullptr));
    TgOverlay_Dismiss("x");
    EXPECT_EQ(s.notices.size(), 2u);
    TgOverlayVulkan vk{};
    EXPECT_FALSE(TgOverlay_Render(vk, VK_NULL_HANDLE, VK_NULL_HANDLE, 1280, 720, 0));
  }
  // client is a local, so the shared instance must let go of it before it is destroyed.
  TgOverlay_SetClient(nullptr, 0);
  qnet_overlay::ResetEntryStateForTests();
  s.notices.clear();
}

TEST(OverlayFrame, ScaleAndDeltaTimeAreClamped) {
  struct {
    uint32_t height;
    float scale;
  } scales[] = {{600, 1}, {720, 1}, {1080, 1.5f}, {1440, 2}, {2160, 3}, {4320, 3}, {0, 1}};
  // The scale is the height over 720, held between 1 and 3: 1080 gives 1.5, while 4320 would give
  // 6 and is cut to 3.
  for (const auto& c : scales) EXPECT_FLOAT_EQ(qnet_overlay::FrameScale(c.height), c.scale);
  struct {
    int64_t now, last;
    float dt;
  } deltas[] = {{1'000'000'000, 0, 0.25f}, {500'000, 0, 0.001f}, {16'000'000, 0, 0.016f},
                {0, 1'000'000, 0.001f},    {0, 0, 0.001f},       {250'000'000, 0, 0.25f}};
  // Nanoseconds become seconds, held between 0.001 and 0.25. A clock that ran backwards gives the
  // minimum, so the step is never zero or negative.
  for (const auto& c : deltas) EXPECT_FLOAT_EQ(qnet_overlay::FrameDelta(c.now, c.last), c.dt);
}

TEST(OverlayFrame, AClosedFrameWithoutToastsDrainsAndRecordsNothing) {
  OverlayFakeClient port;
  TempDir dir;
  port.data_dir_value = dir.path().string();
  WriteWholeFile(dir / "overlay.cfg", "notifications=0\n");
  EnvScope lang("QNET_LANGUAGE", "ko"), env("QNET_OVERLAY_NOTIFICATIONS", nullptr);
  // The overlay reads its data folder from this port and reports the language to it, although a
  // qnet::Client is what SetClient receives.
  qnet_overlay::InstallClientPort(&port);
  Overlay overlay;
  EXPECT_FALSE(overlay.Frame(1280, 720));  // no client yet: nothing happens
  EXPECT_FALSE(overlay.impl().settings_loaded);
  qnet::Client client;
  overlay.SetClient(&client, 1);
  overlay.OnEvent(Ev(qnet::kInviteTaken, "Di"));
  // False means that there is nothing to draw, yet the frame still loads the settings, picks the
  // language and empties the event queue.
  EXPECT_FALSE(overlay.Frame(1280, 720));
  EXPECT_TRUE(overlay.impl().settings_loaded);
  EXPECT_FALSE(overlay.impl().notifications);
  EXPECT_TRUE(overlay.impl().events.empty());
  EXPECT_TRUE(overlay.impl().toasts.empty());  // notifications are off
  EXPECT_EQ(qnet::i18n::Current(), qnet::i18n::Korean);
  EXPECT_EQ(port.language, "ko");
  EXPECT_GT(overlay.impl().last_frame, 0);
  // port is a local too, so it is uninstalled before it goes out of scope.
  qnet_overlay::InstallClientPort(nullptr);
  qnet::i18n::Set(qnet::i18n::English);
}
