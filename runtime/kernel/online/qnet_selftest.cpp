// Start-up self-tests of the social and leaderboard answers: real entry points over real
// guest memory, checking the records' layouts and the offline answers the title relies on;
// and the online read test, which reads the own board once the gateway is up.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "runtime/cpu/core/memory.h"
#include "runtime/kernel/memory/heap.h"
#include "runtime/kernel/online/client_port.h"
#include "runtime/kernel/online/online_internal.h"
#include "runtime/kernel/online/qnet_glue.h"

namespace {
// Checks what the guest sees of the friends, mute and leaderboard calls. The offline checks build
// guest blocks with the small writers here, call the real dispatchers and compare codes and byte
// offsets, so they run only while the client is not online. After the statistics checks the read
// test is started; it waits for the gateway and then reads through the same enumerator and read
// message. Social, statistics and online checks count failures separately, each counter being
// reset at the start of its run.
std::atomic<int> g_socialFailures{0};
std::atomic<int> g_statsFailures{0};
std::atomic<int> g_onlineFailures{0};
std::atomic<bool> g_onlineFinished{false};

bool SwitchOn(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] == '1';
}

#define SOCIAL_CHECK(c) QNET_CHECK(g_socialFailures, c)
#define STATS_CHECK(c) QNET_CHECK(g_statsFailures, c)
#define ONLINE_CHECK(c) QNET_CHECK(g_onlineFailures, c)

// An entry takes 16 bytes: a word that is 4 here, then at offset 8 the guest address widened to 64
// bits. Entry 2, for instance, has its address at bytes 40 to 47.
void SetEntry(uint8_t* list, uint32_t index, uint32_t address) {
  StoreBe32(list + 16 * index, 4);
  StoreBe64(list + 16 * index + 8, address);
}

void TestArgumentListDecode() {
  GuestScratch list(kArgumentListBytes), user(4), out(84);
  if (!list.ok() || !user.ok() || !out.ok()) {
    SOCIAL_CHECK(!"guest scratch");
    return;
  }
  // The output starts as 0xAA bytes, so the zeros checked at offsets 8 and 80 must come from the
  // call. The argument count sits at offset 512, behind room for 32 entries.
  std::memset(out.host(), 0xAA, 84);
  SetEntry(list.host(), 0, user.guest());
  SetEntry(list.host(), 1, out.guest());
  StoreBe32(list.host() + 512, 2);
  uint32_t count = 0, word = 1;
  SOCIAL_CHECK(ArgumentCount(list.guest(), &count) && count == 2);
  SOCIAL_CHECK(ArgumentAddress(list.guest(), 1) == out.guest());
  SOCIAL_CHECK(ReadArgument(list.guest(), 0, &word) && word == 0);
  uint32_t answer = 0;
  SOCIAL_CHECK(QnetSocial_Dispatch(0x00058023, nullptr, list.guest(), &answer));
  SOCIAL_CHECK(answer == kXOnlineSessionNotFound);
  SOCIAL_CHECK(LoadBe64(out.host() + 8) == 0);
  SOCIAL_CHECK(LoadBe32(out.host() + 80) == 0);
  // With a third argument the message must still be claimed (true) but answered as invalid: the
  // two results are independent.
  SetEntry(list.host(), 2, user.guest());
  StoreBe32(list.host() + 512, 3);
  SOCIAL_CHECK(QnetSocial_Dispatch(0x00058023, nullptr, list.guest(), &answer));
  SOCIAL_CHECK(answer == kEInvalidArg);
}

void TestOfflineAnswers() {
  GuestScratch signin(4), list(kArgumentListBytes), words(20);
  if (!signin.ok() || !list.ok() || !words.ok()) {
    SOCIAL_CHECK(!"guest scratch");
    return;
  }
  StoreBe32(signin.host(), 0xAAAAAAAAu);
  uint32_t answer = 0;
  SOCIAL_CHECK(QnetSocial_Dispatch(0x00058004, signin.host(), 0, &answer));
  SOCIAL_CHECK(answer == kXOnlineNotLoggedOn);
  SOCIAL_CHECK(LoadBe32(signin.host()) == 0);
  // user 0, start 0, 100 wanted, size, handle
  StoreBe32(words.host() + 8, 100);
  StoreBe32(words.host() + 16, 0xAAAAAAAAu);
  for (uint32_t i = 0; i < 5; ++i) SetEntry(list.host(), i, words.guest() + 4 * i);
  StoreBe32(list.host() + 512, 5);
  SOCIAL_CHECK(QnetSocial_Dispatch(0x00058020, nullptr, list.guest(), &answer));
  SOCIAL_CHECK(answer == kXOnlineNotLoggedOn);
  SOCIAL_CHECK(LoadBe32(words.host() + 16) == 0);
  SOCIAL_CHECK(LoadBe32(words.host() + 12) == 0);
}

void TestMuteQuery() {
  GuestScratch query(24), muted(4);
  if (!query.ok() || !muted.ok()) {
    SOCIAL_CHECK(!"guest scratch");
    return;
  }
  // The query carries the XUID at offset 8 and takes its own status at offset 16. Offline the call
  // as a whole succeeds, the status there says not logged on and the muted word is cleared, so
  // each of the three is checked separately.
  StoreBe64(query.host() + 8, 0x0009000000000123ull);
  StoreBe32(muted.host(), 0xAAAAAAAAu);
  uint32_t answer = 1;
  SOCIAL_CHECK(QnetSocial_Dispatch(0x0005800E, query.host(), muted.guest(), &answer));
  SOCIAL_CHECK(answer == kErrorSuccess);
  SOCIAL_CHECK(LoadBe32(query.host() + 16) == kErrorNotLoggedOn);
  SOCIAL_CHECK(LoadBe32(muted.host()) == 0);
}

void TestFriendEntry() {
  GuestScratch record(kGuestFriendBytes);
  if (!record.ok()) {
    SOCIAL_CHECK(!"guest scratch");
    return;
  }
  // Thirteen letters fill bytes 8 to 20 of the record, so the three bytes before the state word at
  // 24 show whether the rest of the name is zeroed. The session id then occupies bytes 28 to 35
  // (0x1C to 0x23), directly before the title id at 36.
  qnet::Client::Friend f;
  f.xuid = 0x0009000000000181ull;
  f.gamertag = "ThirteenChars";
  f.relation = 1;
  f.presence.state = 2;
  f.presence.title_id = QnetGlue_TitleId();
  f.presence.session_id = 0x8000000000000ABCull;
  f.presence.joinable = true;
  f.presence.rich_text = "Sixteen letters!";
  uint8_t* r = record.host();
  WriteFriend(r, f);
  SOCIAL_CHECK(LoadBe64(r) == f.xuid);
  SOCIAL_CHECK(std::memcmp(r + 8, "ThirteenChars", 13) == 0);
  SOCIAL_CHECK(r[21] == 0 && r[22] == 0 && r[23] == 0);
  SOCIAL_CHECK(LoadBe32(r + 24) == (kFriendOnline | kFriendPlaying | kFriendJoinable));
  SOCIAL_CHECK(r[0x1C] == 0x80 && r[0x23] == 0xBC);
  SOCIAL_CHECK(LoadBe32(r + 36) == QnetGlue_TitleId());
  SOCIAL_CHECK(LoadBe32(r + 64) == 16);
  SOCIAL_CHECK(r[0x44] == 0 && r[0x45] == 'S' && r[0x46] == 0 && r[0x47] == 'i');
  // The second write goes over the filled record, so it passes only if the title id and text
  // length of the first are cleared: with relation 3 the state word holds the received-request
  // flag alone and no presence is given.
  f.relation = 3;
  WriteFriend(r, f);
  SOCIAL_CHECK(LoadBe32(r + 24) == kFriendReceivedRequest);
  SOCIAL_CHECK(LoadBe32(r + 36) == 0 && LoadBe32(r + 64) == 0);
}

void TestEnumerate() {
  std::vector<qnet::Client::Friend> three(3);
  for (int i = 0; i < 3; ++i) {
    three[i].xuid = 0x0009000000000100ull + i;
    three[i].gamertag = "Friend" + std::to_string(i);
    three[i].relation = 1;
  }
  auto* e = CreateKernelObject<FriendsEnumerator>(std::move(three));
  GuestScratch page(2 * kGuestFriendBytes), overlapped(28);
  if (e == nullptr || !page.ok() || !overlapped.ok()) {
    SOCIAL_CHECK(!"guest scratch");
    return;
  }
  const uint32_t handle = KernelHandleOf(e);
  struct Expect {
    uint32_t code, items;
    uint64_t first;
  };
  // Three friends read through a page of two give 2 items, then 1, then the end code; the
  // enumerator keeps its position between calls.
  const Expect expect[3] = {{kErrorSuccess, 2, 0x0009000000000100ull},
                            {kErrorSuccess, 1, 0x0009000000000102ull},
                            {kErrorNoMoreFiles, 0, 0}};
  for (const Expect& x : expect) {
    // Each round puts the pending code back, so a call that never completes the overlapped cannot
    // pass on the previous round's result. The return code is pending even when the read has
    // already finished; the real outcome is in the first two words of the overlapped.
    StoreBe32(overlapped.host(), kErrorIoPending);
    uint32_t answer = 0;
    SOCIAL_CHECK(QnetSocial_Enumerate(handle, page.guest(), 2 * kGuestFriendBytes, nullptr,
                                      overlapped.guest(), &answer));
    SOCIAL_CHECK(answer == kErrorIoPending);
    SOCIAL_CHECK(LoadBe32(overlapped.host()) == x.code);
    SOCIAL_CHECK(LoadBe32(overlapped.host() + 4) == x.items);
    if (x.items > 0) SOCIAL_CHECK(LoadBe64(page.host()) == x.first);
    if (x.items == 2) SOCIAL_CHECK(LoadBe64(page.host() + kGuestFriendBytes) == x.first + 1);
  }
  DestroyKernelObject(handle);
}

void PutSpec(uint8_t* spec, uint32_t view, std::initializer_list<uint16_t> columns) {
  // The spec is a view id, a column count and then 16-bit column ids from offset 8; the caller
  // must keep the list within kStatsSpecBytesGlue. An empty list leaves the count at 0.
  std::memset(spec, 0, kStatsSpecBytesGlue);
  StoreBe32(spec, view);
  StoreBe32(spec + 4, uint32_t(columns.size()));
  uint32_t i = 0;
  for (uint16_t c : columns) StoreBe16(spec + 8 + 2 * i++, c);
}

void TestWrapperSizing() {
  std::vector<qnet::Client::StatsReadSpec> specs(1);
  specs[0].view_id = 1;
  // The size is 8 bytes of header, 16 for each view, 52 for each row and 28 for each column of a
  // row. The three expectations come to 5224, 296 and 416 bytes; the second spec of the last one
  // adds no column bytes.
  STATS_CHECK(WrapperBufferSize(100, specs) == 8 + 16 + 5200);
  specs[0].columns = {0, 1, 2};
  STATS_CHECK(WrapperBufferSize(2, specs) == 8 + 16 + 104 + 3 * 2 * 28);
  specs.push_back({2, {}});
  STATS_CHECK(WrapperBufferSize(2, specs) == 8 + 2 * (16 + 104) + 3 * 2 * 28);
}

qnet::Client::StatsColumn Column(uint16_t id, uint8_t type, int64_t integer, std::string text) {
  qnet::Client::StatsColumn c;
  c.id = id;
  c.value.id = id;
  c.value.type = type;
  c.value.integer = integer;
  c.value.text = std::move(text);
  return c;
}

void TestResultLayout() {
  const std::vector<qnet::Client::StatsReadSpec> specs = {{1, {0, 1, 2}}};
  qnet::Client::StatsResult answer;
  answer.ok = true;
  answer.views.resize(1);
  answer.views[0].view_id = 1;
  answer.views[0].total = 40;
  const char* names[2] = {"TenLetters", "TwelveLetter"};
  for (int i = 0; i < 2; ++i) {
    qnet::Client::StatsRow row;
    row.xuid = 0x0009000000000100ull + i;
    row.rank = 7 + i;
    row.rating = 48200 - 100 * i;
    row.gamertag = names[i];
    row.columns = {Column(0, 1, row.rank, ""), Column(1, 4, 0, names[i]),
                   Column(2, 2, row.rating, "")};
    answer.views[0].rows.push_back(row);
  }
  // 296 is the wrapper size for one view, two rows and three columns, as in TestWrapperSizing.
  // Within it the view starts at 8, the rows at 24 in steps of 48, and the first row's columns at
  // 24 + 2 * 48 = 120 in steps of 24.
  GuestScratch buffer(296);
  if (!buffer.ok()) {
    STATS_CHECK(!"guest scratch");
    return;
  }
  const uint8_t* b = buffer.host();
  const uint32_t g = buffer.guest();
  STATS_CHECK(WriteResults(g, 296, specs, answer) == kErrorSuccess);
  STATS_CHECK(LoadBe32(b) == 1);
  const uint8_t* view = b + 8;
  STATS_CHECK(LoadBe32(view) == 1 && LoadBe32(view + 4) == 40 && LoadBe32(view + 8) == 2);
  STATS_CHECK(LoadBe32(view + 12) == g + 24);
  const uint8_t* row0 = b + 24;
  const uint8_t* row1 = row0 + 48;
  STATS_CHECK(LoadBe32(row0 + 8) == 7 && LoadBe32(row1 + 8) == 8);
  STATS_CHECK(LoadBe64(row0 + 16) == 48200);
  STATS_CHECK(LoadBe64(row1) == 0x0009000000000101ull);
  STATS_CHECK(std::memcmp(row1 + 24, "TwelveLetter", 13) == 0);
  STATS_CHECK(LoadBe32(row0 + 40) == 3);
  // Pointers inside the buffer are guest addresses, hence the comparison with g + 120 and, for the
  // text further down, the subtraction of g before the host side is read.
  STATS_CHECK(LoadBe32(row0 + 44) == g + 120);
  const uint8_t* col = b + 120;
  STATS_CHECK(LoadBe16(col) == 0 && col[8] == 1 && LoadBe32(col + 16) == 7);
  STATS_CHECK(col[48 + 8] == 2 && LoadBe64(col + 48 + 16) == 48200);
  // Column 1 is text: its length is in bytes and includes the terminator, so the 10 letters of
  // "TenLetters" give 11 units or 22 bytes. The last letter is then at byte 18 and the zero unit
  // at 20.
  const uint8_t* text = col + 24;
  STATS_CHECK(text[8] == 4 && LoadBe32(text + 16) == 22);
  const uint32_t at = LoadBe32(text + 20);
  STATS_CHECK(at >= g && at + 22 <= g + 296);
  if (at >= g && at + 22 <= g + 296) {
    const uint8_t* units = b + (at - g);
    STATS_CHECK(LoadBe16(units) == 'T' && LoadBe16(units + 18) == 's' && LoadBe16(units + 20) == 0);
  }
  // 119 bytes is one less than the header, view and two rows need before any column is counted,
  // which must be refused.
  STATS_CHECK(WriteResults(g, 8 + 16 + 48 * 2 - 1, specs, answer) == kErrorInsufficientBuffer);
}

void TestEnumeratorCreate() {
  GuestScratch spec(kStatsSpecBytesGlue), words(8), overlapped(28);
  if (!spec.ok() || !words.ok() || !overlapped.ok()) {
    STATS_CHECK(!"guest scratch");
    return;
  }
  PutSpec(spec.host(), 1, {});
  auto* sizeOut = reinterpret_cast<be<uint32_t>*>(words.host());
  auto* handleOut = reinterpret_cast<be<uint32_t>*>(words.host() + 4);
  STATS_CHECK(QnetStats_CreateEnumerator(QnetGlue_TitleId(), kEnumByRank, 1, 20, 1, spec.host(),
                                         sizeOut, handleOut) == kErrorSuccess);
  const uint32_t size = *sizeOut, handle = *handleOut;
  STATS_CHECK(size == 8 + 16 + 20 * 52);
  auto* e = LookupKernelObject<StatsEnumerator>(handle);
  STATS_CHECK(e != nullptr);
  if (e != nullptr) {
    STATS_CHECK(e->request.shape == qnet::Client::StatsReadRequest::ByRank);
    STATS_CHECK(e->request.rank_start == 1 && e->request.row_count == 20);
  }
  GuestScratch page(size > 0 ? size : 8);
  if (!page.ok()) {
    STATS_CHECK(!"guest scratch");
    return;
  }
  // The error of an offline read travels in the overlapped: the call is claimed and returns
  // pending, while the first word already holds the not-logged-on code when it returns.
  StoreBe32(overlapped.host(), 0);
  uint32_t answer = 0;
  STATS_CHECK(
      QnetStats_Enumerate(handle, page.guest(), size, nullptr, overlapped.guest(), &answer));
  STATS_CHECK(answer == kErrorIoPending);
  STATS_CHECK(LoadBe32(overlapped.host()) == kXOnlineNotLoggedOn);
  STATS_CHECK(QnetStats_CreateEnumerator(QnetGlue_TitleId(), kEnumByRating, 1, 20, 1, spec.host(),
                                         sizeOut, handleOut) == kErrorInvalidParameter);
  // A handle that names no statistics enumerator must come back false, which tells the caller that
  // the call was not taken.
  STATS_CHECK(
      !QnetStats_Enumerate(0xDEADBEEFu, page.guest(), size, nullptr, overlapped.guest(), &answer));
}

// A GuestReadStats block for `players` players of one spec.
void PutReadStats(uint8_t* block, uint32_t title, uint32_t players, uint32_t xuids, uint32_t spec,
                  uint32_t size, uint32_t results) {
  StoreBe32(block, title);
  StoreBe32(block + 4, players);
  StoreBe32(block + 8, xuids);
  StoreBe32(block + 12, 1);
  StoreBe32(block + 16, spec);
  StoreBe32(block + 20, size);
  StoreBe32(block + 24, results);
}

void TestReadStatsOffline() {
  GuestScratch block(28), xuids(16), spec(kStatsSpecBytesGlue), results(128);
  if (!block.ok() || !xuids.ok() || !spec.ok() || !results.ok()) {
    STATS_CHECK(!"guest scratch");
    return;
  }
  PutSpec(spec.host(), 1, {});
  PutReadStats(block.host(), QnetGlue_TitleId(), 2, xuids.guest(), spec.guest(), 128,
               results.guest());
  uint32_t answer = 0;
  STATS_CHECK(QnetStats_Dispatch(0x000B0021, block.host(), 28, 0x1000, &answer));
  STATS_CHECK(answer == kXOnlineNotLoggedOn);
  // 76 bytes fit one player only (8 + 16 + 52). The answer changes although the client is still
  // offline, so the size has to be checked before the sign-in state.
  StoreBe32(block.host() + 20, 76);
  STATS_CHECK(QnetStats_Dispatch(0x000B0021, block.host(), 28, 0x1000, &answer));
  STATS_CHECK(answer == kErrorInsufficientBuffer);
}

// Waits in `stepMs` steps for at most `totalMs` while `pending` holds; false when the
// statistics shutdown began meanwhile.
template <typename F>
bool WaitWhile(F pending, int stepMs, int totalMs) {
  for (int waited = 0; pending() && waited < totalMs; waited += stepMs) {
    if (!QnetStats_Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
  }
  // A time-out returns true as well, so callers have to test their condition again afterwards.
  return QnetStats_Running();
}
}  // namespace

GuestScratch::GuestScratch(size_t size) {
  // A failed allocation leaves the object without memory, which callers detect through ok(). Tests
  // rely on the zero fill, for example for user index 0.
  void* p = g_heap.Alloc(size);
  if (p == nullptr) return;
  host_ = static_cast<uint8_t*>(p);
  std::memset(host_, 0, size);
  guest_ = MmGetGuestAddress(host_);
}

GuestScratch::~GuestScratch() {
  if (host_ != nullptr && !kept_) g_heap.Free(host_);
}

void SelfTestFailed(std::atomic<int>& counter, const char* file, int line, const char* condition) {
  const char* slash = std::strrchr(file, '/');
  std::fprintf(stderr, "[qnet] SELF-TEST FAILED %s:%d: %s\n", slash != nullptr ? slash + 1 : file,
               line, condition);
  counter.fetch_add(1);
}

int QnetSocial_SelfTestFailures() { return g_socialFailures.load(); }
int QnetStats_SelfTestFailures() { return g_statsFailures.load(); }

void QnetSocial_SelfTest() {
  if (!SwitchOn("TG_QNET_SOCIAL_TEST")) return;
  // The expected answers are the offline ones, so an online client would fail them; the counter is
  // then left as it was.
  if (QnetPort().online()) {
    std::fprintf(stderr, "[qnet] social self-test skipped: signed in to Live\n");
    return;
  }
  g_socialFailures.store(0);
  TestArgumentListDecode();
  TestOfflineAnswers();
  TestMuteQuery();
  TestFriendEntry();
  TestEnumerate();
  const int failures = g_socialFailures.load();
  if (failures != 0)
    std::fprintf(stderr, "[qnet] social self-test: %d FAILURE(S)\n", failures);
  else
    std::fprintf(stderr, "[qnet] social self-test: the guest ABI is intact\n");
}

void QnetStats_SelfTest() {
  if (!SwitchOn("TG_QNET_STATS_TEST")) return;
  if (!QnetStats_Enabled()) {
    std::fprintf(stderr, "[qnet] stats self-test skipped: TG_QNET_ONLINE is not set\n");
    return;
  }
  if (QnetPort().online()) {
    std::fprintf(stderr, "[qnet] stats self-test skipped: signed in to Live\n");
    return;
  }
  g_statsFailures.store(0);
  TestWrapperSizing();
  TestResultLayout();
  TestEnumeratorCreate();
  TestReadStatsOffline();
  const int failures = g_statsFailures.load();
  if (failures != 0)
    std::fprintf(stderr, "[qnet] stats self-test: %d FAILURE(S)\n", failures);
  else
    std::fprintf(stderr, "[qnet] stats self-test: the guest ABI is intact\n");
  // Started after the summary, whatever the result: the checks above need the client offline, the
  // read test needs it online.
  QnetStats_StartReadTest();
}

void OnlineReadTest() {
  constexpr uint32_t kBoardView = 1;
  if (!WaitWhile([] { return !QnetPort().online(); }, 100, 20000)) return;
  if (!QnetPort().online()) {
    std::fprintf(stderr, "[qnet] stats self-test (online): no gateway within 20s, skipped\n");
    return;
  }
  g_onlineFailures.store(0);
  GuestScratch spec(kStatsSpecBytesGlue), words(8), overlapped(28);
  if (!spec.ok() || !words.ok() || !overlapped.ok()) {
    ONLINE_CHECK(!"guest scratch");
    return;
  }
  // A read that outlasts its wait may still complete into these: they stay allocated.
  spec.Keep();
  words.Keep();
  overlapped.Keep();
  PutSpec(spec.host(), kBoardView, {});
  auto* sizeOut = reinterpret_cast<be<uint32_t>*>(words.host());
  auto* handleOut = reinterpret_cast<be<uint32_t>*>(words.host() + 4);
  const uint32_t created =
      QnetStats_CreateEnumerator(0, kEnumByRank, 1, 20, 1, spec.host(), sizeOut, handleOut);
  ONLINE_CHECK(created == kErrorSuccess);
  const uint32_t size = *sizeOut, handle = *handleOut;
  GuestScratch page(size > 0 ? size : 8);
  page.Keep();
  if (created != kErrorSuccess || !page.ok()) return;
  auto result = [&] { return LoadBe32(overlapped.host()); };
  auto pending = [&] { return result() == kErrorIoPending; };
  uint32_t answer = 0;
  QnetStats_Enumerate(handle, page.guest(), size, nullptr, overlapped.guest(), &answer);
  ONLINE_CHECK(answer == kErrorIoPending);
  if (!WaitWhile(pending, 25, 15000)) return;
  // A read still pending after 15 seconds fails here.
  ONLINE_CHECK(result() == kErrorSuccess);
  const uint8_t* b = page.host();
  ONLINE_CHECK(LoadBe32(b) == 1);
  ONLINE_CHECK(LoadBe32(b + 8) == kBoardView);
  if (result() == kErrorSuccess) {
    const uint32_t total = LoadBe32(b + 12), rows = LoadBe32(b + 16);
    std::fprintf(stderr, "[qnet] stats self-test (online): view %u by rank: %u of %u row(s)\n",
                 kBoardView, rows, total);
    // The row count comes from the answer, so the page size bounds the loop too: with 1064 bytes
    // at most 21 rows are read (24 + 48 * 21 = 1032). The 64-bit factor keeps the sum from
    // wrapping.
    for (uint32_t i = 0; i < rows && 24 + 48ull * (i + 1) <= size; ++i) {
      const uint8_t* row = b + 24 + 48 * i;
      char name[16] = {};
      std::memcpy(name, row + 24, 15);
      ONLINE_CHECK(LoadBe32(row + 8) == i + 1);
      std::fprintf(stderr, "[qnet]   #%u %-16s %lld\n", LoadBe32(row + 8), name,
                   static_cast<long long>(LoadBe64(row + 16)));
    }
  }
  // After its one page the enumerator has to report the end, and without a wait: the code must be
  // in the overlapped when the call returns.
  StoreBe32(overlapped.host(), kErrorIoPending);
  QnetStats_Enumerate(handle, page.guest(), size, nullptr, overlapped.guest(), &answer);
  ONLINE_CHECK(result() == kErrorNoMoreFiles);

  const uint64_t me = TgQnet_Xuid(0);
  GuestScratch block(28), xuid(8), results(76);
  block.Keep();
  xuid.Keep();
  results.Keep();
  if (!block.ok() || !xuid.ok() || !results.ok()) {
    ONLINE_CHECK(!"guest scratch");
    return;
  }
  StoreBe64(xuid.host(), me);
  PutReadStats(block.host(), 0, 1, xuid.guest(), spec.guest(), 76, results.guest());
  // Clearing the word keeps the end code of the last call from being read as this one's result.
  // The message answers success once the read is accepted, unlike the enumerator's pending code.
  StoreBe32(overlapped.host(), 0);
  QnetStats_Dispatch(0x000B0021, block.host(), 28, overlapped.guest(), &answer);
  ONLINE_CHECK(answer == kErrorSuccess);
  if (answer == kErrorSuccess && !WaitWhile(pending, 25, 15000)) return;
  ONLINE_CHECK(result() == kErrorSuccess);
  const uint8_t* r = results.host();
  ONLINE_CHECK(LoadBe32(r + 16) == 1);
  ONLINE_CHECK(LoadBe64(r + 24) == me);
  if (result() == kErrorSuccess && LoadBe32(r + 16) == 1) {
    char name[16] = {};
    std::memcpy(name, r + 24 + 24, 15);
    std::fprintf(stderr, "[qnet] stats self-test (online): my row: rank %u, %s, %lld\n",
                 LoadBe32(r + 24 + 8), name, static_cast<long long>(LoadBe64(r + 24 + 16)));
  }
  const int failures = g_onlineFailures.load();
  if (failures != 0)
    std::fprintf(stderr, "[qnet] stats self-test (online): %d FAILURE(S)\n", failures);
  else
    std::fprintf(stderr, "[qnet] stats self-test (online): the read path answers\n");
  // Reached only when the test runs to its summary, with or without failures; a skip, a shutdown
  // or a failed set-up leaves the flag false, so a waiting caller needs a limit of its own.
  g_onlineFinished.store(true);
}

bool QnetStats_OnlineReadTestFinished() { return g_onlineFinished.load(); }
