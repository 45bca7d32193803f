/*
 * Runs the overlay's panel against a fake client and checks what the panel recorded as drawn,
 * toasted or requested. A request returns a ticket, and the test plays the server by storing an
 * answer under that ticket in the port's social, titles or images map. The next PollTickets,
 * called directly or through Frame, picks the answer up. An answer pairs a status with a result: 2
 * goes with a finished request, 3 with a failed one, and a ticket without an entry is still
 * waiting. Each ticket must therefore be issued before its answer can be stored, and ticket fields
 * in the overlay state must be read again after a new request.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "overlay/theme.h"
#include "tests/overlay/panel_rig.h"
#include "tests/support/capture.h"
#include "tests/support/text.h"

using qnet::Client;

namespace {

constexpr uint64_t kAlice = 0x0009000000000011ull, kBob = 0x0009000000000012ull,
                   kCara = 0x0009000000000013ull, kDan = 0x0009000000000014ull;

// The tests below rely on these numbers: relation 1 is a friend who can be written to, 3 is listed
// after the friends as a request, and 2 and 4 are not listed. State 0 is offline, 1 online and 2
// playing.
Client::Friend Friend(uint64_t xuid, const char* tag, int relation, int state) {
  Client::Friend f;
  f.xuid = xuid;
  f.gamertag = tag;
  f.relation = relation;
  f.presence.state = state;
  return f;
}

Client::Message Message(uint64_t id, uint64_t from, const char* from_tag, uint64_t to,
                        const char* to_tag, const std::string& body) {
  Client::Message m;
  m.id = id;
  m.from_xuid = from;
  m.from_gamertag = from_tag;
  m.to_xuid = to;
  m.to_gamertag = to_tag;
  m.body = body;
  m.sent_at = "2024-05-01T18:30:00Z";
  return m;
}

// No messages are filled in, so answering a thread read with this gives an empty conversation.
Client::SocialResult Ok() {
  Client::SocialResult r;
  r.ok = true;
  return r;
}
Client::SocialResult Failed(const char* error) {
  Client::SocialResult r;
  r.error = error;
  return r;
}

bool HasToast(const qnet_overlay::Overlay::Impl& s, const std::string& text) {
  return std::any_of(s.toasts.begin(), s.toasts.end(),
                     [&](const qnet_overlay::Toast& t) { return t.text == text; });
}

// The fake client logs a call as its name followed by its arguments, separated by spaces and with
// numbers in decimal, such as "AddFriendByGamertag Zed". The whole entry has to match.
bool Called(const OverlayFakeClient& port, const std::string& call) {
  return std::find(port.calls.begin(), port.calls.end(), call) != port.calls.end();
}

// Exact comparison of floats is enough, since a drawn colour is expected to be the theme constant
// itself and not a computed one.
bool Same(const ImVec4& a, const ImVec4& b) {
  return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}

}  // namespace

TEST(OverlayPanel, FailedRequestsToastEvenWithNotificationsOff) {
  PanelRig rig;
  rig.s.notifications = false;
  // Ticket 0 stands for a request that was not made, so nothing is remembered for it.
  rig.s.Issue(0, "dropped");
  EXPECT_TRUE(rig.s.issued.empty());
  const uint64_t fails = rig.port.AddFriendByGamertag("Zed");
  const uint64_t works = rig.port.RefreshFriends();
  // This ticket never gets an answer, so it must be the one entry left after the poll.
  const uint64_t waits = rig.port.RefreshFriends();
  rig.s.Issue(fails, "Add Zed");
  rig.s.Issue(works, "Refresh");
  rig.s.Issue(waits, "Refresh");
  rig.port.social[fails] = {3, Failed("no_such_user")};
  rig.port.social[works] = {2, Ok()};
  rig.s.PollTickets(rig.port);
  // The toast joins the label given to Issue with the error. The success is dropped silently,
  // which is why there is exactly one toast.
  EXPECT_TRUE(HasToast(rig.s, "Add Zed failed: no_such_user"));
  EXPECT_EQ(rig.s.toasts.size(), 1u);
  ASSERT_EQ(rig.s.issued.size(), 1u);
  EXPECT_EQ(rig.s.issued[0].ticket, waits);
}

TEST(OverlayPanel, AFailedPresenceReadKeepsInviteDisabled) {
  PanelRig rig;
  rig.port.friends_value = {Friend(kAlice, "Alice", 1, 1), Friend(kCara, "Cara", 1, 0)};
  // The failed read carries session 77 all the same, which shows that the status is checked and
  // not just the session id. A successful read with session 0 leaves nothing to invite to, so only
  // success together with a session enables the button.
  struct Case {
    int answer;
    uint64_t session;
    bool alice_invitable;
  } cases[] = {{3, 77, false}, {2, 0, false}, {2, 77, true}};
  for (const Case& c : cases) {
    // A new unanswered read is put in place for each case, so the first frame shows the waiting
    // state and the second the answer.
    rig.s.presence_ticket = rig.port.LoadMyPresence();
    rig.Frame();
    ASSERT_EQ(rig.s.drawn_rows.size(), 2u);
    EXPECT_FALSE(rig.s.drawn_rows[0].invite_enabled);  // still reading
    Client::SocialResult r = c.answer == 2 ? Ok() : Failed("offline");
    r.presence.session_id = c.session;
    rig.port.social[rig.s.presence_ticket] = {c.answer, r};
    rig.Frame();
    EXPECT_EQ(rig.s.presence_ok, c.answer == 2);
    ASSERT_EQ(rig.s.drawn_rows.size(), 2u);
    EXPECT_EQ(rig.s.drawn_rows[0].gamertag, "Alice");
    EXPECT_EQ(rig.s.drawn_rows[0].invite_enabled, c.alice_invitable) << c.answer << c.session;
    EXPECT_FALSE(rig.s.drawn_rows[1].invite_enabled);  // Cara is offline
  }
}

TEST(OverlayPanel, PicturesAreAskedOnlyForTheTitlesImageIds) {
  PanelRig rig;
  rig.Frame();  // the automatic title read
  ASSERT_NE(rig.s.title_ticket, 0u);
  Client::TitleResult t;
  t.ok = true;
  t.info.title_id = 0x1234;
  t.info.images = {7, 8};
  for (uint16_t id : {1, 2, 3, 4}) {
    Client::Achievement a;
    a.id = id;
    // Achievements 1 and 4 share image 7, achievement 2 names image 9, which the title does not
    // list, and achievement 3 has no image. Image 8 is listed but used by no achievement.
    a.image_id = id == 1 ? 7 : id == 2 ? 9 : id == 3 ? 0 : 7;
    t.info.achievements.push_back(a);
  }
  rig.port.titles[rig.s.title_ticket] = {2, t};
  rig.port.calls.clear();
  rig.s.PollTickets(rig.port);
  // One request goes out for image 7 although two achievements use it, and none for 8 or 9. 4660
  // is title 0x1234 in decimal. Image 9 is marked as failed straight away, without a download.
  EXPECT_EQ(rig.port.calls, std::vector<std::string>{"LoadImage 4660 7"});
  EXPECT_TRUE(rig.s.failed_images.count(9));
  EXPECT_EQ(rig.s.pending_images.size(), 1u);
  // A download that cannot become a texture is never asked for again.
  rig.port.images[rig.s.pending_images.at(7)] = {2, Client::ImageResult{}};
  rig.s.PollTickets(rig.port);
  EXPECT_TRUE(rig.s.failed_images.count(7));
  EXPECT_TRUE(rig.s.pending_images.empty());
}

TEST(OverlayPanel, TheFakeUnlockHappensOncePerProcess) {
  // The unlock is remembered for the whole process, so another test that ran earlier could have
  // used it up already.
  qnet_overlay::ResetEntryStateForTests();
  PanelEnv fake("QNET_OVERLAY_FAKE_UNLOCK", "70005");
  size_t unlocks = 0;
  // Two overlays with two title reads each give four chances to raise the event, and the total
  // over all of them must be one.
  for (int overlay = 0; overlay < 2; ++overlay) {
    PanelRig rig;
    for (int read = 0; read < 2; ++read) {
      rig.s.title_ticket = rig.port.LoadTitle(0x1234);
      Client::TitleResult t;
      t.ok = true;
      rig.port.titles[rig.s.title_ticket] = {2, t};
      rig.s.PollTickets(rig.port);
      EXPECT_TRUE(rig.s.title_loaded);
    }
    for (const qnet::Event& e : rig.s.events) {
      EXPECT_EQ(e.kind, uint32_t(qnet::kAchievementUnlocked));
      // The variable's number is cut to 16 bits: 70005 - 65536 = 4469.
      EXPECT_EQ(e.achievement_id, uint16_t(70005 & 0xFFFF));
      ++unlocks;
    }
  }
  EXPECT_EQ(unlocks, 1u);
}

TEST(OverlayPanel, AFailedTitleReadKeepsItsError) {
  // A known error code keeps its own line and gains an explanation below it, an empty error is
  // shown as "unknown", and other codes appear as they are.
  struct Case {
    const char* error;
    std::vector<std::string> lines;
  } cases[] = {{"no_title", {"no_title", "This server has not imported the title."}},
               {"", {"unknown"}},
               {"http_500", {"http_500"}}};
  for (const Case& c : cases) {
    PanelRig rig;
    // Tab 3 is the achievements tab. The first frame also starts the automatic title read, whose
    // ticket the test then answers with a failure.
    rig.s.requested_tab = 3;
    rig.Frame();
    ASSERT_NE(rig.s.title_ticket, 0u);
    Client::TitleResult t;
    t.error = c.error;
    rig.port.titles[rig.s.title_ticket] = {3, t};
    rig.Frame();
    EXPECT_FALSE(rig.s.title_loaded);
    EXPECT_EQ(rig.s.achievements_lines, c.lines) << c.error;
  }
  // With title id 0 there is nothing to read, so the tab says so and no LoadTitle call may appear,
  // even after a second frame.
  PanelRig none(true, 0);
  none.s.requested_tab = 3;
  none.Frame();
  none.Frame();
  EXPECT_EQ(none.s.achievements_lines, std::vector<std::string>{"No title."});
  EXPECT_FALSE(std::any_of(none.port.calls.begin(), none.port.calls.end(),
                           [](const std::string& c) { return Has(c, "LoadTitle"); }));
}

TEST(OverlayPanel, ThePanelIsSizedAndItsTabsCounted) {
  PanelRig rig;
  Client::Invite inv;
  inv.from_gamertag = "Dan";
  rig.port.invites_value = {inv, inv, inv};
  // The messages tab adds up unread messages and not people: 2 from Alice and 1 from Bob give
  // "Messages (3)".
  rig.s.unread[kAlice] = 2;
  rig.s.unread[kBob] = 1;
  rig.Frame();
  rig.Frame();
  EXPECT_EQ(rig.s.panel_w, 860.0f);
  EXPECT_EQ(rig.s.panel_h, 576.0f);
  // ImGui takes a tab's identity from the part starting at ###, so the tab stays the same one when
  // its count changes or disappears.
  EXPECT_EQ(rig.s.drawn_tabs,
            (std::vector<std::string>{"Friends", "Invites (3)###invites", "Messages (3)###messages",
                                      "Achievements"}));
  rig.port.invites_value.clear();
  rig.s.unread.clear();
  rig.Frame();
  EXPECT_EQ(rig.s.drawn_tabs[1], "Invites###invites");
  EXPECT_EQ(rig.s.drawn_tabs[2], "Messages###messages");
  PanelRig big;
  big.Frame(2560, 1440);
  big.Frame(2560, 1440);
  // Twice the display height doubles both sides of the panel: 860 x 576 at 720 becomes 1720 x 1152
  // at 1440.
  EXPECT_EQ(big.s.panel_w, 1720.0f);
  EXPECT_EQ(big.s.panel_h, 1152.0f);
}

TEST(OverlayPanel, TheTabVariableThenShouldersCycleTabs) {
  // Declared before the rig so that the variable is set when the overlay is built, and restored
  // after the rig is gone.
  PanelEnv tab("QNET_OVERLAY_TAB", "invites");
  PanelRig rig;
  rig.Frame();
  rig.Frame();
  EXPECT_EQ(rig.s.current_tab, 1);
  // Starting from tab 1, the right shoulder goes to 2 and 3 and wraps to 0; the left one then
  // wraps back to 3 and goes on to 2.
  const struct {
    uint8_t button;
    int tab;
  } steps[] = {{SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 2},
               {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 3},
               {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 0},
               {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 3},
               {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 2}};
  for (const auto& step : steps) {
    rig.Send(PadButton(true, step.button));
    rig.Send(PadButton(false, step.button));
    // The button press is handled in the first frame, and the tab it asks for is selected in the
    // second.
    rig.Frame();
    rig.Frame();
    EXPECT_EQ(rig.s.current_tab, step.tab) << int(step.button);
  }
}

TEST(OverlayPanel, BClosesUnlessATextFieldHasTheKeys) {
  PanelRig rig;
  rig.Frame();
  rig.Frame();
  // Tab moves keyboard focus into the gamertag field.
  rig.Send(KeyEvent(true, SDL_SCANCODE_TAB, SDLK_TAB));
  rig.Send(KeyEvent(false, SDL_SCANCODE_TAB, SDLK_TAB));
  for (int i = 0; i < 3; ++i) rig.Frame();
  // Without focus in the field the next check would test nothing, so the test stops here if the
  // Tab key did not work.
  ASSERT_TRUE(ImGui::GetIO().WantTextInput);
  rig.Send(PadButton(true, SDL_CONTROLLER_BUTTON_B));
  rig.Frame();
  EXPECT_TRUE(rig.s.open.load());
  // The same button with no text field focused does close the panel, which shows that focus made
  // the difference above.
  PanelRig plain;
  plain.Frame();
  plain.Send(PadButton(true, SDL_CONTROLLER_BUTTON_B));
  plain.Frame();
  EXPECT_FALSE(plain.s.open.load());
}

TEST(OverlayPanel, AddFriendAsksToastsAndClears) {
  PanelRig rig;
  // Both toasts below must still appear with notifications off, since they answer something the
  // user did.
  rig.s.notifications = false;
  rig.Frame();
  rig.Send(KeyEvent(true, SDL_SCANCODE_TAB, SDLK_TAB));
  rig.Send(KeyEvent(false, SDL_SCANCODE_TAB, SDLK_TAB));
  for (int i = 0; i < 3; ++i) rig.Frame();  // focus lands a frame after the Tab
  ASSERT_TRUE(ImGui::GetIO().WantTextInput);
  // The rig reports SDL text input as inactive, so the letters have to come from the key events
  // themselves. The shift modifier on the first key gives the capital Z.
  const SDL_Event keys[] = {KeyEvent(true, SDL_SCANCODE_Z, SDLK_z, KMOD_LSHIFT),
                            KeyEvent(false, SDL_SCANCODE_Z, SDLK_z, KMOD_LSHIFT),
                            KeyEvent(true, SDL_SCANCODE_E, SDLK_e),
                            KeyEvent(false, SDL_SCANCODE_E, SDLK_e),
                            KeyEvent(true, SDL_SCANCODE_D, SDLK_d),
                            KeyEvent(false, SDL_SCANCODE_D, SDLK_d)};
  for (const SDL_Event& e : keys) {
    rig.Send(e);
    rig.Frame();
  }
  EXPECT_STREQ(rig.s.add_buffer, "Zed");
  rig.Send(KeyEvent(true, SDL_SCANCODE_RETURN, SDLK_RETURN));
  rig.Send(KeyEvent(false, SDL_SCANCODE_RETURN, SDLK_RETURN));
  rig.Frame();
  rig.Frame();
  EXPECT_TRUE(Called(rig.port, "AddFriendByGamertag Zed"));
  // The toast comes as soon as the request is made, before any answer. A later failure adds a
  // second toast, so the first does not mean that the server accepted it.
  EXPECT_TRUE(HasToast(rig.s, "Friend request sent to Zed"));
  EXPECT_EQ(rig.s.add_buffer[0], 0);
  ASSERT_EQ(rig.s.issued.size(), 1u);
  rig.port.social[rig.s.issued[0].ticket] = {3, Failed("no_such_user")};
  rig.Frame();
  EXPECT_TRUE(HasToast(rig.s, "Add Zed failed: no_such_user"));
  // Enter on the empty field asks nothing.
  rig.Send(KeyEvent(true, SDL_SCANCODE_TAB, SDLK_TAB));
  rig.Send(KeyEvent(false, SDL_SCANCODE_TAB, SDLK_TAB));
  for (int i = 0; i < 3; ++i) rig.Frame();
  ASSERT_TRUE(ImGui::GetIO().WantTextInput);
  rig.Send(KeyEvent(true, SDL_SCANCODE_RETURN, SDLK_RETURN));
  rig.Send(KeyEvent(false, SDL_SCANCODE_RETURN, SDLK_RETURN));
  rig.Frame();
  rig.Frame();
  // The one call counted is the earlier request for Zed.
  EXPECT_EQ(std::count_if(rig.port.calls.begin(), rig.port.calls.end(),
                          [](const std::string& c) { return Has(c, "AddFriendByGamertag"); }),
            1);
}

TEST(OverlayPanel, FriendsAreListedOnlineFirstThenRequests) {
  PanelRig rig;
  // Given out of order on purpose: the friends who are online must come first, then Cara, who is
  // offline, then Dan's request. "Sent" and "Blocked" are left out although their state is online.
  rig.port.friends_value = {Friend(kCara, "Cara", 1, 0),   Friend(kAlice, "Alice", 1, 2),
                            Friend(kDan, "Dan", 3, 0),     Friend(0x99, "Sent", 2, 1),
                            Friend(0x98, "Blocked", 4, 1), Friend(kBob, "Bob", 1, 1)};
  rig.Frame();
  std::vector<std::string> order;
  for (const auto& row : rig.s.drawn_rows) order.push_back(row.gamertag);
  EXPECT_EQ(order, (std::vector<std::string>{"Alice", "Bob", "Cara", "Dan"}));
  EXPECT_TRUE(Same(rig.s.drawn_rows[0].colour, qnet::theme::kLime));
  EXPECT_TRUE(Same(rig.s.drawn_rows[2].colour, qnet::theme::kMuted));
  // Rows must run down the panel without overlapping; half a pixel is allowed for rounding.
  for (size_t i = 1; i < rig.s.drawn_rows.size(); ++i)
    EXPECT_GT(rig.s.drawn_rows[i].y0, rig.s.drawn_rows[i - 1].y1 - 0.5f) << i;
  rig.port.friends_value = {Friend(0x99, "Sent", 2, 1), Friend(0x98, "Blocked", 4, 1)};
  rig.Frame();
  EXPECT_TRUE(rig.s.drawn_rows.empty());
}

TEST(OverlayPanel, PresenceLines) {
  // A rich text equal to the title is not repeated, and an empty title becomes "a game". The
  // joinable mark belongs to state 2, so it is ignored for state 1, and an unknown state such as 7
  // gives an empty line.
  struct Case {
    int state;
    const char* title;
    const char* rich;
    bool joinable;
    const char* line;
  } cases[] = {{2, "Harbor", "Docks", true, "playing Harbor - Docks (joinable)"},
               {2, "Harbor", "Harbor", false, "playing Harbor"},
               {2, "", "", false, "playing a game"},
               {1, "Harbor", "x", true, "online"},
               {0, "", "", false, "offline"},
               {7, "", "", false, ""}};
  // No rig is built here to choose the language, so it is set directly; the expected lines are
  // English.
  qnet::i18n::Set(qnet::i18n::English);
  for (const Case& c : cases) {
    Client::Presence p;
    p.state = c.state;
    p.title_name = c.title;
    p.rich_text = c.rich;
    p.joinable = c.joinable;
    EXPECT_EQ(qnet_overlay::PresenceLine(p), c.line) << c.state;
  }
}

TEST(OverlayMessages, PeopleAreCorrespondentsThenFriendsWithUnreadCounts) {
  PanelRig rig;
  const uint64_t me = rig.port.identity_value.xuid;
  // The two-byte character takes up bytes 40 and 41, so a cut at 40 bytes would split it.
  const std::string long_body = std::string(39, 'x') + "\xC3\xA9" + "tail";
  // The person listed is the other side of the message: Bob as the receiver of the first, Stranger
  // as the sender of the second. Bob is also a friend but is listed once, and Alice follows as a
  // friend without a conversation.
  rig.s.conversations = {Message(1, me, "Me", kBob, "Bob", "hello Bob"),
                         Message(2, 0x77, "Stranger", me, "Me", long_body)};
  rig.port.friends_value = {Friend(kAlice, "Alice", 1, 1), Friend(kBob, "Bob", 1, 1)};
  rig.s.unread[kAlice] = 2;
  rig.s.requested_tab = 2;
  rig.Frame();
  rig.Frame();  // a tab asked for is selected from the next frame
  EXPECT_EQ(rig.s.drawn_people, (std::vector<std::string>{"Bob", "Stranger", "Alice (2)"}));
  // Opening a conversation counts as reading it, so the unread entry is removed at once, before
  // the thread has arrived.
  rig.s.OpenConversation(rig.port, kAlice, "Alice");
  EXPECT_FALSE(rig.s.unread.count(kAlice));
  EXPECT_TRUE(Called(rig.port, "LoadConversation " + std::to_string(kAlice)));
}

TEST(OverlayMessages, PreviewsCutOnCharacterBoundaries) {
  // The limit of 40 is in bytes, and a character that does not fit whole is dropped. 39 + 2 bytes
  // makes 41 and is cut back to 39, 38 + 3 is cut back to 38, while 37 + 3 is exactly 40 and stays
  // whole.
  struct Case {
    std::string text;
    size_t bytes;
  } cases[] = {{std::string(50, 'a'), 40},
               {std::string(39, 'a') + "\xC3\xA9", 39},
               {std::string(38, 'a') + "\xE2\x82\xAC", 38},
               {std::string(37, 'a') + "\xE2\x82\xAC", 40},
               {"short", 5}};
  for (const Case& c : cases) {
    const std::string cut = qnet_overlay::Utf8Prefix(c.text, 40);
    EXPECT_EQ(cut.size(), c.bytes) << c.text;
    EXPECT_EQ(cut, c.text.substr(0, c.bytes));
  }
}

TEST(OverlayMessages, TheDraftIsCountedInCharactersAndLimited) {
  // 256 characters may still be sent; 257 disables sending and turns the counter amber. An empty
  // draft cannot be sent either, but keeps the muted colour.
  struct Case {
    std::string draft;
    int relation;
    bool send_enabled;
    std::string counter;
    bool amber;
  } cases[] = {
      {std::string(256, 'a'), 1, true, "256 / 256", false},
      {std::string(257, 'a'), 1, false, "257 / 256", true},
      {[] {
         // 200 two-byte characters take 400 bytes, so a limit counted in bytes would wrongly
         // refuse this draft.
         std::string s;
         for (int i = 0; i < 200; ++i) s += "\xC3\xA9";
         return s;
       }(),
       1, true, "200 / 256", false},
      {"", 1, false, "0 / 256", false},
      {"hi", 0, false, "2 / 256  -  not a friend any more; you can read, not write", false},
  };
  for (const Case& c : cases) {
    PanelRig rig;
    rig.port.friends_value = {Friend(kAlice, "Alice", c.relation, 1)};
    rig.s.requested_tab = 2;
    rig.Frame();
    rig.s.OpenConversation(rig.port, kAlice, "Alice");
    std::snprintf(rig.s.draft, sizeof(rig.s.draft), "%s", c.draft.c_str());
    rig.Frame();
    EXPECT_EQ(rig.s.send_enabled, c.send_enabled) << c.counter;
    // The field depends on the friendship alone. It stays open for a draft that is too long, so
    // the user can shorten it.
    EXPECT_EQ(rig.s.field_enabled, c.relation == 1) << c.counter;
    EXPECT_EQ(rig.s.counter_text, c.counter);
    EXPECT_TRUE(Same(rig.s.counter_colour, c.amber ? qnet::theme::kAmber : qnet::theme::kMuted));
  }
}

TEST(OverlayMessages, EnterSendsAndTheThreadKeepsTwenty) {
  PanelRig rig;
  const uint64_t me = rig.port.identity_value.xuid;
  rig.port.friends_value = {Friend(kAlice, "Alice", 1, 1)};
  rig.s.requested_tab = 2;
  rig.Frame();
  rig.s.OpenConversation(rig.port, kAlice, "Alice");
  Client::SocialResult thread = Ok();
  // Fills the thread to its limit of twenty, so the message sent below has to push one out.
  for (uint64_t i = 1; i <= 20; ++i)
    thread.messages.push_back(Message(i, kAlice, "Alice", me, "Me", "m"));
  rig.port.social[rig.s.thread_ticket] = {2, thread};
  rig.Frame();  // the thread arrives; the field takes focus
  ASSERT_EQ(rig.s.thread.size(), 20u);
  std::snprintf(rig.s.draft, sizeof(rig.s.draft), "%s", "see you");
  rig.Frame();
  rig.Send(KeyEvent(true, SDL_SCANCODE_RETURN, SDLK_RETURN));
  rig.Send(KeyEvent(false, SDL_SCANCODE_RETURN, SDLK_RETURN));
  rig.Frame();
  ASSERT_TRUE(Called(rig.port, "SendMessage " + std::to_string(kAlice) + " see you"));
  ASSERT_NE(rig.s.send_ticket, 0u);
  rig.Frame();
  EXPECT_FALSE(rig.s.field_enabled);  // one send at a time
  Client::SocialResult sent = Ok();
  // The answer to a send holds the stored message, which is added to the thread. With ids 1 to 20
  // present, adding 21 drops the oldest, so the thread then runs from 2 to 21.
  sent.messages.push_back(Message(21, me, "Me", kAlice, "Alice", "see you"));
  rig.port.social[rig.s.send_ticket] = {2, sent};
  // Cleared so that the LoadConversations found below is the one caused by the finished send.
  rig.port.calls.clear();
  rig.Frame();
  ASSERT_EQ(rig.s.thread.size(), 20u);
  EXPECT_EQ(rig.s.thread.front().id, 2u);
  EXPECT_EQ(rig.s.thread.back().id, 21u);
  EXPECT_EQ(rig.s.draft[0], 0);
  EXPECT_TRUE(Called(rig.port, "LoadConversations"));
  // A failed send toasts and keeps the draft.
  std::snprintf(rig.s.draft, sizeof(rig.s.draft), "%s", "again");
  // These fields are set by hand to stand for a send already under way, without typing and
  // pressing Enter again.
  rig.s.send_text = "again";
  rig.s.send_xuid = kAlice;
  rig.s.send_ticket = rig.port.SendMessage(kAlice, "again");
  rig.port.social[rig.s.send_ticket] = {3, Failed("offline")};
  rig.Frame();
  EXPECT_TRUE(HasToast(rig.s, "Message not sent: offline"));
  EXPECT_STREQ(rig.s.draft, "again");
}

// SDL's text input goes on with the message field's focus and off when the panel closes; what
// it types (an accented name, a Japanese word committed by the input method) reaches the
// message as UTF-8.
TEST(OverlayMessages, TextTypedThroughSdlInAnyLanguageIsSent) {
  PanelRig rig;
  bool on = false;
  std::vector<bool> switched;
  // Both hooks share one flag, so the overlay sees the result of its own switching, as it would
  // with SDL.
  rig.s.text_input_active = [&] { return on; };
  rig.s.set_text_input = [&](bool v) {
    on = v;
    switched.push_back(v);
  };
  const uint64_t me = rig.port.identity_value.xuid;
  rig.port.friends_value = {Friend(kAlice, "Alice", 1, 1)};
  rig.s.requested_tab = 2;
  rig.Frame();
  EXPECT_FALSE(rig.overlay.SyncTextInput()) << "no text field yet";
  rig.s.OpenConversation(rig.port, kAlice, "Alice");
  Client::SocialResult thread = Ok();
  thread.messages.push_back(Message(1, kAlice, "Alice", me, "Me", "hi"));
  rig.port.social[rig.s.thread_ticket] = {2, thread};
  rig.Frame();  // the thread arrives; the field takes focus
  rig.Frame();
  rig.Frame();  // the field active, it wants text
  // SyncTextInput returns true when it switches the state, and logs the reason once. Calls that
  // find nothing to change return false, as before the field had focus and at the end of the test.
  ASSERT_TRUE(CaptureStderr([&] { EXPECT_TRUE(rig.overlay.SyncTextInput()); }) ==
              "[overlay] text input on: a text field has focus\n");
  EXPECT_EQ(switched, std::vector<bool>{true});
  const std::string typed = "Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";
  // The last piece arrives as one event of nine bytes, the way an input method commits a whole
  // word. All five events are queued before a single frame, so they must be applied together and
  // in order.
  for (const char* text : {"Z", "o", "\xC3\xAB", " ", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"}) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    std::snprintf(e.text.text, sizeof(e.text.text), "%s", text);
    rig.Send(e);
  }
  rig.Frame();
  EXPECT_EQ(std::string(rig.s.draft), typed);
  rig.Send(KeyEvent(true, SDL_SCANCODE_RETURN, SDLK_RETURN));
  rig.Send(KeyEvent(false, SDL_SCANCODE_RETURN, SDLK_RETURN));
  rig.Frame();
  EXPECT_TRUE(Called(rig.port, "SendMessage " + std::to_string(kAlice) + " " + typed));
  // The frame after closing records that no text is wanted, and the next sync acts on that.
  rig.s.open.store(false);
  rig.Frame();
  ASSERT_TRUE(CaptureStderr([&] { EXPECT_TRUE(rig.overlay.SyncTextInput()); }) ==
              "[overlay] text input off: no text field has focus\n");
  EXPECT_EQ(switched, (std::vector<bool>{true, false}));
  EXPECT_FALSE(rig.overlay.SyncTextInput());
}

TEST(OverlayMessages, AThreadReadForOnePersonNeverShowsAsAnothers) {
  PanelRig rig;
  rig.port.online_value = false;  // no automatic title read in between
  const uint64_t me = rig.port.identity_value.xuid;
  rig.s.OpenConversation(rig.port, kAlice, "Alice");
  const uint64_t alice_read = rig.s.thread_ticket;
  rig.s.OpenConversation(rig.port, kBob, "Bob");  // Alice's read is still out
  // One thread read is out at a time: opening Bob starts no second read and keeps the ticket of
  // Alice's.
  EXPECT_EQ(rig.s.thread_ticket, alice_read);
  Client::SocialResult alice = Ok();
  alice.messages.push_back(Message(1, kAlice, "Alice", me, "Me", "for me from Alice"));
  rig.port.social[alice_read] = {2, alice};
  rig.port.calls.clear();
  rig.s.PollTickets(rig.port);
  // Alice's messages are thrown away because Bob is now selected, and the same poll sends the read
  // for Bob that had to wait.
  EXPECT_TRUE(rig.s.thread.empty());
  EXPECT_EQ(rig.port.calls, std::vector<std::string>{"LoadConversation " + std::to_string(kBob)});
  Client::SocialResult bob = Ok();
  bob.messages.push_back(Message(2, kBob, "Bob", me, "Me", "from Bob"));
  // thread_ticket now holds the ticket of Bob's read, not the one saved in alice_read.
  rig.port.social[rig.s.thread_ticket] = {2, bob};
  rig.s.PollTickets(rig.port);
  ASSERT_EQ(rig.s.thread.size(), 1u);
  EXPECT_EQ(rig.s.thread[0].body, "from Bob");
}

TEST(OverlayMessages, ASendAnsweredAfterSwitchingStaysInItsThread) {
  PanelRig rig;
  const uint64_t me = rig.port.identity_value.xuid;
  rig.s.OpenConversation(rig.port, kAlice, "Alice");
  // Alice's read is finished first, so that opening Bob later can start its own read at once.
  rig.port.social[rig.s.thread_ticket] = {2, Ok()};
  rig.s.PollTickets(rig.port);
  std::snprintf(rig.s.draft, sizeof(rig.s.draft), "%s", "to Alice");
  rig.s.send_text = rig.s.draft;
  rig.s.send_xuid = kAlice;
  rig.s.send_ticket = rig.port.SendMessage(kAlice, "to Alice");
  rig.s.OpenConversation(rig.port, kBob, "Bob");
  rig.port.social[rig.s.thread_ticket] = {2, Ok()};
  rig.s.PollTickets(rig.port);
  std::snprintf(rig.s.draft, sizeof(rig.s.draft), "%s", "to Bob");
  Client::SocialResult sent = Ok();
  sent.messages.push_back(Message(9, me, "Me", kAlice, "Alice", "to Alice"));
  rig.port.social[rig.s.send_ticket] = {2, sent};
  rig.port.calls.clear();
  // The send to Alice is answered while Bob is open. Her message must not enter Bob's thread or
  // clear the draft meant for him, but the conversation list is still reloaded.
  rig.s.PollTickets(rig.port);
  EXPECT_TRUE(rig.s.thread.empty());
  EXPECT_STREQ(rig.s.draft, "to Bob");
  EXPECT_TRUE(Called(rig.port, "LoadConversations"));
}

TEST(OverlayAchievements, SecretsStayConcealedUntilUnlocked) {
  PanelRig rig;
  rig.s.requested_tab = 3;
  rig.Frame();
  Client::TitleResult t;
  t.ok = true;
  t.info.max_gamerscore = 50;
  Client::Achievement secret;
  secret.id = 5;
  secret.name = "Deep Dive";
  secret.locked_description = "Find it";
  secret.unlocked_description = "Found the wreck";
  secret.hidden = true;
  secret.score = 20;
  secret.image_id = 7;
  secret.unlocked_at = "2024-05-01T18:30:00Z";
  // Copied from the secret, so both have the same texts and an unlocked_at. The date in the title
  // answer does not reveal anything: both are drawn as locked until the port reports the unlock.
  Client::Achievement open_one = secret;
  open_one.id = 6;
  open_one.name = "Shore";
  open_one.hidden = false;
  open_one.image_id = 0;
  t.info.achievements = {secret, open_one};
  rig.port.titles[rig.s.title_ticket] = {2, t};
  rig.s.PollTickets(rig.port);
  rig.s.pending_images.clear();
  // A picture that did arrive still stays hidden with its secret.
  rig.s.textures[7].set = reinterpret_cast<VkDescriptorSet>(uintptr_t(0x70));
  rig.Frame();
  ASSERT_EQ(rig.s.drawn_achievements.size(), 2u);
  EXPECT_EQ(rig.s.drawn_achievements[0].name, "Secret achievement");
  EXPECT_EQ(rig.s.drawn_achievements[0].detail, "Keep playing to reveal it.");
  EXPECT_FALSE(rig.s.drawn_achievements[0].picture);
  EXPECT_EQ(rig.s.drawn_achievements[1].name, "Shore");
  EXPECT_EQ(rig.s.drawn_achievements[1].detail, "Find it");
  // Reported by the port and not by a new title read, so the next frame alone reveals the name,
  // the picture and the unlocked text with its date.
  rig.port.unlocked[5] = true;
  rig.Frame();
  EXPECT_EQ(rig.s.drawn_achievements[0].name, "Deep Dive");
  EXPECT_TRUE(rig.s.drawn_achievements[0].unlocked);
  EXPECT_TRUE(rig.s.drawn_achievements[0].picture);
  EXPECT_EQ(rig.s.drawn_achievements[0].detail, "Found the wreck\nunlocked 2024-05-01");
  // Removes the made-up handle before the overlay is destroyed.
  rig.s.textures.clear();
}
