// Leaderboard reads over a scripted client: sizes, the result layout byte for byte, the
// stats enumerator's states, XUserReadStats' checks and the completion round's error map.
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/cpu/core/imports.h"
#include "runtime/cpu/core/memory.h"
#include "tests/runtime/kernel/online/online_fixture.h"
#include "tests/support/capture.h"
#include "tests/support/guest_call.h"
#include "tests/support/text.h"

namespace {
// Drives the stats glue the way a title does: specs, XUID lists and result pages sit in big-endian
// guest memory, calls go through the enumerator, the message dispatcher or the import, and return
// codes, overlapped words and result bytes are then compared. A fake client stands in for the
// service. An accepted read leaves a ticket with it, the test finishes or forgets that ticket, and
// one explicit completion round then writes the page and the overlapped. The later tests run the
// start-up self-tests in a child process and judge them by what it prints to stderr.
uint8_t* Host(uint32_t guest) { return MmGetHostAddress(guest); }

// Adds a clean, enabled stats module on top of the online fixture. Tests share the inherited fake
// client, whose online flag, identity, recorded reads and tickets decide what the glue sees.
class QnetStats : public OnlineFixture {
 protected:
  // The base fixture comes first because the stats module is set up on top of it. The reset
  // precedes the enable, so each test starts with no state left by an earlier one.
  void SetUp() override {
    OnlineFixture::SetUp();
    QnetGlue_StartedForTest(true);
    QnetStats_ResetForTest();
    QnetStats_EnableForTest(true);
  }
  // Undoes SetUp in reverse: stats are off and reset before the base fixture goes away.
  void TearDown() override {
    QnetStats_EnableForTest(false);
    QnetStats_ResetForTest();
    OnlineFixture::TearDown();
  }
  // One GuestStatsSpec in guest memory.
  static uint32_t Spec(uint32_t view, std::vector<uint16_t> columns) {
    // The guest layout is the view id at 0, the column count at 4 and 16-bit column ids from 8.
    // With room for 64 ids that makes 136 bytes, the stride ReadStatsChecks uses for its array of
    // specs.
    const uint32_t s = TestGuestAlloc(kStatsSpecBytesGlue);
    StoreBe32(Host(s), view);
    StoreBe32(Host(s) + 4, uint32_t(columns.size()));
    // The ids stop at 64 so they stay inside the block, while the count above is stored as given.
    // Tests that need a count of 65 overwrite the word at offset 4 afterwards instead of passing
    // 65 columns.
    for (size_t i = 0; i < columns.size() && i < 64; ++i)
      StoreBe16(Host(s) + 8 + 2 * i, columns[i]);
    return s;
  }
};

// Builds one column for a scripted answer. The type picks which of integer, real or text the
// writer should use, so callers fill just that one and leave the others at their defaults.
qnet::Client::StatsColumn Col(uint16_t id, uint8_t type, int64_t integer, std::string text = {},
                              double real = 0) {
  qnet::Client::StatsColumn c;
  c.id = id;
  c.value.type = type;
  c.value.integer = integer;
  c.value.real = real;
  c.value.text = std::move(text);
  return c;
}

// One view of 40 total rows with two of them present, carrying a 32-bit rank (type 1), a name
// (type 4) and a 64-bit rating (type 2). The name lengths matter: 10 and 12 characters are chosen
// against the 32 bytes of data area that a 296-byte buffer leaves.
qnet::Client::StatsResult TwoRowAnswer() {
  qnet::Client::StatsResult a;
  a.ok = true;
  a.views.resize(1);
  a.views[0].view_id = 1;
  a.views[0].total = 40;
  const char* names[2] = {"TenLetters", "TwelveLetter"};
  for (int i = 0; i < 2; ++i) {
    qnet::Client::StatsRow r;
    r.xuid = 0x0009000000000100ull + i;
    r.rank = 7 + i;
    r.rating = 48200 - 100 * i;
    r.gamertag = names[i];
    r.columns = {Col(0, 1, r.rank), Col(1, 4, 0, names[i]), Col(2, 2, r.rating)};
    a.views[0].rows.push_back(r);
  }
  return a;
}

// All five sizes fit one sum: 8 for the header, 16 per view, and for each row of a view 48, plus
// 24 per column, plus 4 for each column and 4 more. Two rows of three columns give 8 + 16 + 2 *
// (48 + 72 + 16) = 296. Adding a second view without columns costs 16 + 2 * 52 = 120 more, hence
// 416.
TEST_F(QnetStats, BufferSizes) {
  using Specs = std::vector<qnet::Client::StatsReadSpec>;
  const Specs none = {{1, {}}}, three = {{1, {0, 1, 2}}}, both = {{1, {0, 1, 2}}, {2, {}}};
  EXPECT_EQ(WrapperBufferSize(100, none), 5224u);
  EXPECT_EQ(WrapperBufferSize(2, three), 296u);
  EXPECT_EQ(WrapperBufferSize(2, both), 416u);
  EXPECT_EQ(WrapperBufferSize(20, none), 1064u);
  EXPECT_EQ(WrapperBufferSize(2, none), 128u);
}

TEST_F(QnetStats, TheTwoRowAnswerByteForByte) {
  const uint32_t b = TestGuestAlloc(296);
  // A non-zero fill proves that the writer sets every byte itself, padding and unused fields
  // included, since the expected image starts as zeros.
  std::memset(Host(b), 0xEE, 296);
  const std::vector<qnet::Client::StatsReadSpec> specs = {{1, {0, 1, 2}}};
  ASSERT_EQ(WriteResults(b, 296, specs, TwoRowAnswer()), 0u);
  std::vector<uint8_t> g(296, 0);
  auto put32 = [&](size_t at, uint32_t v) { StoreBe32(&g[at], v); };
  auto put64 = [&](size_t at, uint64_t v) { StoreBe64(&g[at], v); };
  // Header and view: the view count and a pointer to the view array at 8, then the view's id,
  // total, row count and a pointer to its rows at 24. The pointers are guest addresses, so they
  // include b.
  put32(0, 1);
  put32(4, b + 8);
  put32(8, 1);
  put32(12, 40);
  put32(16, 2);
  put32(20, b + 24);
  const char* names[2] = {"TenLetters", "TwelveLetter"};
  for (int i = 0; i < 2; ++i) {
    // Rows are 48 bytes apart and all come before the first column, so with two rows the columns
    // begin at 24 + 96 = 120. Each row owns 3 * 24 = 72 bytes there, which puts the second row's
    // columns at 192 and the data area at 264.
    const size_t row = 24 + 48 * i;
    put64(row, 0x0009000000000100ull + i);
    put32(row + 8, 7 + i);
    put64(row + 16, 48200 - 100 * i);
    std::memcpy(&g[row + 24], names[i], std::strlen(names[i]));
    put32(row + 40, 3);
    put32(row + 44, b + 120 + 72 * i);
    const size_t col = 120 + 72 * i;
    // In a 24-byte column the id is at 0, the type at 8 and the value at 16. The first column's id
    // is 0, so nothing is stored for it.
    g[col + 8] = 1;
    put32(col + 16, 7 + i);
    StoreBe16(&g[col + 24], 1);
    g[col + 24 + 8] = 4;
    StoreBe16(&g[col + 48], 2);
    g[col + 48 + 8] = 2;
    put64(col + 48 + 16, 48200 - 100 * i);
  }
  // The data area from 264: the first name's 22 bytes fit, the second's 26 do not.
  put32(120 + 24 + 16, 22);
  put32(120 + 24 + 20, b + 264);
  for (int k = 0; k < 10; ++k) StoreBe16(&g[264 + 2 * k], uint16_t(names[0][k]));
  EXPECT_EQ(0, std::memcmp(Host(b), g.data(), 296));
  // The single memcmp gives the verdict; this loop reports the offset of each byte that differs,
  // which can be looked up in the layout above.
  for (size_t i = 0; i < 296; ++i)
    if (Host(b)[i] != g[i]) {
      ADD_FAILURE() << "byte " << i;
    }

  std::string err;
  // The fixed part, 264 bytes, must fit whole or the write fails with 122. Only string data may be
  // dropped for lack of room, as the second name was.
  err = CaptureStderr([&] { EXPECT_EQ(WriteResults(b, 119, specs, TwoRowAnswer()), 122u); });
  EXPECT_TRUE(Has(err, "stats: 264 bytes of results will not fit the title's 119\n")) << err;
  EXPECT_EQ(WriteResults(b, 7, specs, TwoRowAnswer()), 122u);
  EXPECT_EQ(WriteResults(0, 296, specs, TwoRowAnswer()), 122u);
  // Only 256 bytes remain between this address and the end of the 32-bit guest space, so 296 bytes
  // would run past it. A null address gets the same 122.
  EXPECT_EQ(WriteResults(0xFFFFFF00u, 296, specs, TwoRowAnswer()), 122u);
}

TEST_F(QnetStats, ValueTypesAndAMissingView) {
  qnet::Client::StatsResult a;
  a.ok = true;
  a.views.resize(1);
  a.views[0].view_id = 9;
  qnet::Client::StatsRow r;
  // One column for each way a value is stored: double, float, 64-bit integer, bytes, empty bytes,
  // text that is not valid UTF-8, and a type the writer does not handle.
  r.columns = {
      Col(1, 3, 0, {}, 1.5), Col(2, 5, 0, {}, 0.25), Col(3, 7, -2), Col(4, 6, 0, "\x01\x02"),
      Col(5, 6, 0, ""),      Col(6, 4, 0, "\xC3"),   Col(7, 9, 5)};
  a.views[0].rows.push_back(r);
  const std::vector<qnet::Client::StatsReadSpec> specs = {{3, {}}, {9, {1, 2, 3, 4, 5, 6, 7}}};
  // Header, two views, one row, seven columns and 8 bytes of data. The data area has to hold 2
  // bytes for column 4 and 4 for column 6, so both fit.
  const uint32_t size = 8 + 32 + 48 + 7 * 24 + 8;
  const uint32_t b = TestGuestAlloc(size);
  ASSERT_EQ(WriteResults(b, size, specs, a), 0u);
  const uint8_t* p = Host(b);
  EXPECT_EQ(LoadBe32(p + 8), 3u);  // the missing view: its id, nothing else
  EXPECT_EQ(LoadBe32(p + 12) | LoadBe32(p + 16) | LoadBe32(p + 20), 0u);
  const uint8_t* c = p + 8 + 32 + 48;
  // Type 3 is stored as an eight-byte double, 1.5 here. Type 5 on the next line takes four bytes
  // as a float, 0.25, at the same offset.
  EXPECT_EQ(LoadBe64(c + 16), 0x3FF8000000000000ull);
  EXPECT_EQ(LoadBe32(c + 24 + 16), 0x3E800000u);
  EXPECT_EQ(LoadBe64(c + 48 + 16), uint64_t(-2));
  // Bytes store their exact length with no terminator, and being the first variable data they
  // start at the beginning of the data area, 8 bytes before the end.
  EXPECT_EQ(LoadBe32(c + 72 + 16), 2u);
  const uint32_t bytesAt = LoadBe32(c + 72 + 20);
  EXPECT_EQ(bytesAt, b + size - 8);
  // Empty bytes get a zero length and also a zero pointer, not an address in the data area.
  EXPECT_EQ(LoadBe32(c + 96 + 16) | LoadBe32(c + 96 + 20), 0u);
  // The lone lead byte 0xC3 is an incomplete UTF-8 sequence and becomes one '?', which with its
  // terminator takes 4 bytes.
  EXPECT_EQ(LoadBe32(c + 120 + 16), 4u);
  EXPECT_EQ(LoadBe16(Host(LoadBe32(c + 120 + 20))), '?');
  // An unhandled type keeps its type byte, but its value stays zero: the 5 in the answer is not
  // passed on.
  EXPECT_EQ(c[144 + 8], 9);
  EXPECT_EQ(LoadBe64(c + 144 + 16), 0u);
}

// How kind and pivot choose the request. Kinds 1 and 2 both read by rank from the pivot, and kind
// 0 reads by XUID, which turns into an around-me read when the pivot is the signed-in player's own
// XUID.
TEST_F(QnetStats, EnumeratorKinds) {
  const uint32_t spec = Spec(1, {});
  be<uint32_t> size{0}, handle{0};
  struct Case {
    uint32_t kind;
    uint64_t pivot;
    uint32_t shape, rankStart;
    std::vector<uint64_t> xuids;
  };
  {
    std::lock_guard lock(fake.mutex());
    fake.id.xuid = 0x0009000000000019ull;
  }
  // A rank pivot of 0 is raised to 1, and only the low 32 bits count, so 0x100000005 starts at
  // rank 5. In the by-XUID case the pivot itself becomes the request's one XUID.
  const Case cases[] = {
      {1, 0, qnet::Client::StatsReadRequest::ByRank, 1, {}},
      {1, 0x100000005ull, qnet::Client::StatsReadRequest::ByRank, 5, {}},
      {2, 3, qnet::Client::StatsReadRequest::ByRank, 3, {}},
      {0, 0x0009000000000019ull, qnet::Client::StatsReadRequest::AroundMe, 0, {}},
      {0,
       0x0009000000000077ull,
       qnet::Client::StatsReadRequest::ByXuid,
       0,
       {0x0009000000000077ull}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(QnetStats_CreateEnumerator(0, c.kind, c.pivot, 20, 1, Host(spec), &size, &handle),
              0u);
    // Twenty rows of one view without columns: 8 + 16 + 20 * 52 = 1064. The later enumerator tests
    // allocate their pages with this size.
    EXPECT_EQ(uint32_t(size), 1064u);
    auto* e = LookupKernelObject<StatsEnumerator>(handle);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->request.shape, c.shape) << c.kind;
    if (c.shape == qnet::Client::StatsReadRequest::ByRank) {
      EXPECT_EQ(e->request.rank_start, c.rankStart);
    }
    EXPECT_EQ(e->request.xuids, c.xuids);
    EXPECT_EQ(e->request.row_count, 20u);
    DestroyKernelObject(handle);
  }
  std::string err = CaptureStderr([&] {
    EXPECT_EQ(QnetStats_CreateEnumerator(0, 3, 1, 20, 1, Host(spec), &size, &handle), 87u);
  });
  EXPECT_TRUE(Has(err, "stats enumerator kind 3 is not supported\n"));
  // The handle still held the value from the last successful case, so zero here shows that a
  // refused create clears it.
  EXPECT_EQ(uint32_t(handle), 0u);
  const uint32_t wide = Spec(1, std::vector<uint16_t>(64, 1));
  // Raises only the count to 65, one past the 64 ids a spec has room for. The calls after it each
  // break one other argument: a row count of 0 or 101, a spec count of 0, and each pointer null in
  // turn.
  StoreBe32(Host(wide) + 4, 65);
  EXPECT_EQ(QnetStats_CreateEnumerator(0, 1, 1, 20, 1, Host(wide), &size, &handle), 87u);
  EXPECT_EQ(QnetStats_CreateEnumerator(0, 1, 1, 0, 1, Host(spec), &size, &handle), 87u);
  EXPECT_EQ(QnetStats_CreateEnumerator(0, 1, 1, 101, 1, Host(spec), &size, &handle), 87u);
  EXPECT_EQ(QnetStats_CreateEnumerator(0, 1, 1, 20, 0, Host(spec), &size, &handle), 87u);
  EXPECT_EQ(QnetStats_CreateEnumerator(0, 1, 1, 20, 1, nullptr, &size, &handle), 87u);
  EXPECT_EQ(QnetStats_CreateEnumerator(0, 1, 1, 20, 1, Host(spec), nullptr, &handle), 87u);
  EXPECT_EQ(QnetStats_CreateEnumerator(0, 1, 1, 20, 1, Host(spec), &size, nullptr), 87u);
}

// Follows one enumerator from refused calls to a delivered page. A refused call must leave it
// unissued so that the title can try again; once a read has been issued, a further call gets the
// end code 18.
TEST_F(QnetStats, EnumeratorStates) {
  const uint32_t spec = Spec(1, {});
  be<uint32_t> size{0}, handle{0};
  ASSERT_EQ(QnetStats_CreateEnumerator(0, 1, 1, 20, 1, Host(spec), &size, &handle), 0u);
  const uint32_t page = TestGuestAlloc(1064), ov = TestGuestAlloc(28);
  auto* e = LookupKernelObject<StatsEnumerator>(handle);
  uint32_t answer = 0;
  // Marks the overlapped with 0xAAAA before each call and returns its first word, so an unchanged
  // mark means the glue left it alone. The item count starts at 7 to show that it is set to 0 even
  // when the call fails.
  auto enumerate = [&](uint32_t bytes, uint32_t overlapped) {
    StoreBe32(Host(ov), 0xAAAA);
    be<uint32_t> items{7};
    EXPECT_TRUE(QnetStats_Enumerate(handle, page, bytes, &items, overlapped, &answer));
    EXPECT_EQ(uint32_t(items), 0u);
    return LoadBe32(Host(ov));
  };
  // One byte short of 1064. With an overlapped the call itself answers 997 and the error goes into
  // the overlapped; without one, the error is the direct answer.
  EXPECT_EQ(enumerate(1063, ov), 122u);
  EXPECT_EQ(answer, 997u);
  EXPECT_EQ(enumerate(1063, 0), 0xAAAAu);
  EXPECT_EQ(answer, 122u);
  EXPECT_EQ(enumerate(1064, ov), kXOnlineNotLoggedOn);  // offline
  EXPECT_EQ(answer, 997u);
  EXPECT_FALSE(e->issued.load());
  fake.isOnline = true;
  // Online but without an overlapped: the call is refused, and the enumerator stays unissued, so
  // the next call can still start the read.
  std::string err = CaptureStderr([&] { enumerate(1064, 0); });
  EXPECT_EQ(answer, kErrorFunctionFailed);
  EXPECT_FALSE(e->issued.load());
  EXPECT_EQ(enumerate(1064, ov), 997u);  // pending
  EXPECT_EQ(answer, 997u);
  EXPECT_TRUE(e->issued.load());
  ASSERT_EQ(fake.reads.size(), 1u);
  EXPECT_EQ(fake.reads[0].shape, uint32_t(qnet::Client::StatsReadRequest::ByRank));
  const uint32_t second = TestGuestAlloc(28);
  StoreBe32(Host(second), 0);
  EXPECT_TRUE(QnetStats_Enumerate(handle, page, 1064, nullptr, second, &answer));
  EXPECT_EQ(answer, 997u);
  EXPECT_EQ(LoadBe32(Host(second)), 18u);
  // The answer arrives: one item, the rows in the title's page.
  qnet::Client::StatsResult a = TwoRowAnswer();
  // The spec asked for no columns, so the scripted rows must not carry any either.
  a.views[0].rows[0].columns.clear();
  a.views[0].rows[1].columns.clear();
  fake.FinishStats(fake.readTickets[0], 2, a);
  err = CaptureStderr([] { QnetStats_RoundForTest(); });
  EXPECT_TRUE(Has(err, "XEnumerate(stats): 1 view(s), 2 row(s) into 1064 bytes\n")) << err;
  EXPECT_EQ(LoadBe32(Host(ov)), 0u);
  // The count is of items, not rows: the whole page is one item even though it holds two rows. The
  // row count is in the page itself, at offset 16.
  EXPECT_EQ(LoadBe32(Host(ov) + 4), 1u);
  EXPECT_EQ(LoadBe32(Host(page) + 16), 2u);
  DestroyKernelObject(handle);
  // A false return means the glue does not claim the handle, which no longer names a stats
  // enumerator.
  EXPECT_FALSE(QnetStats_Enumerate(handle, page, 1064, nullptr, ov, &answer));
}

TEST_F(QnetStats, FailedReadsMapToGuestCodes) {
  fake.isOnline = true;
  const uint32_t spec = Spec(1, {});
  struct Case {
    int state;
    const char* error;
    uint32_t code;
  };
  // State 3 is a failed read, whose error text selects the code; text without a mapping of its
  // own, such as http_500, falls back to 1627. State 0 makes the client forget the ticket, which
  // ends in 1627 as well.
  const Case cases[] = {{3, "unknown_view", 87}, {3, "no_server", kXOnlineNotLoggedOn},
                        {3, "bad_request", 87},  {3, "signed_out", kXOnlineNotLoggedOn},
                        {3, "http_500", 1627},   {0, "", 1627}};
  for (const Case& c : cases) {
    be<uint32_t> size{0}, handle{0};
    ASSERT_EQ(QnetStats_CreateEnumerator(0, 1, 1, 20, 1, Host(spec), &size, &handle), 0u);
    const uint32_t page = TestGuestAlloc(1064), ov = TestGuestAlloc(28);
    uint32_t answer = 0;
    ASSERT_TRUE(QnetStats_Enumerate(handle, page, 1064, nullptr, ov, &answer));
    ASSERT_EQ(LoadBe32(Host(ov)), 997u);
    // Reads pile up in the fake across the cases, so the newest ticket is the one this case has
    // just issued.
    const uint64_t ticket = fake.readTickets.back();
    if (c.state == 0) {
      fake.Forget(ticket);
    } else {
      qnet::Client::StatsResult failed;
      failed.error = c.error;
      fake.FinishStats(ticket, c.state, failed);
    }
    const std::string err = CaptureStderr([] { QnetStats_RoundForTest(); });
    EXPECT_EQ(LoadBe32(Host(ov)), c.code) << c.error;
    const std::string line =
        c.state == 0 ? "ticket " + std::to_string(ticket) + " vanished; failing the request"
                     : std::string("XEnumerate(stats) failed: ") + c.error;
    EXPECT_TRUE(Has(err, line)) << err;
    // Completed once: the next round leaves it alone.
    StoreBe32(Host(ov), 0x1234);
    QnetStats_RoundForTest();
    EXPECT_EQ(LoadBe32(Host(ov)), 0x1234u);
    DestroyKernelObject(handle);
  }
  // No ticket from the client: the page is completed with 1627.
  fake.refuseReads = true;
  be<uint32_t> size{0}, handle{0};
  ASSERT_EQ(QnetStats_CreateEnumerator(0, 1, 1, 20, 1, Host(spec), &size, &handle), 0u);
  const uint32_t page = TestGuestAlloc(1064), ov = TestGuestAlloc(28);
  uint32_t answer = 0;
  ASSERT_TRUE(QnetStats_Enumerate(handle, page, 1064, nullptr, ov, &answer));
  EXPECT_EQ(answer, 997u);
  // The failure is already in the overlapped when the call returns, with no completion round in
  // between, because there is no ticket for a round to follow.
  EXPECT_EQ(LoadBe32(Host(ov)), 1627u);
  DestroyKernelObject(handle);
}

// A GuestReadStats block.
uint32_t ReadStatsBlock(uint32_t players, uint32_t xuids, uint32_t specCount, uint32_t specs,
                        uint32_t size, uint32_t results) {
  // Seven words, 28 bytes, which is also the message size the dispatcher insists on: 27 is refused
  // with 87 in the cases below.
  const uint32_t block = TestGuestAlloc(28);
  uint8_t* p = Host(block);
  StoreBe32(p, 0);
  StoreBe32(p + 4, players);
  StoreBe32(p + 8, xuids);
  StoreBe32(p + 12, specCount);
  StoreBe32(p + 16, specs);
  StoreBe32(p + 20, size);
  StoreBe32(p + 24, results);
  return block;
}

TEST_F(QnetStats, ReadStatsChecks) {
  // Room for 102 XUIDs, so the case with 102 players points at real memory and can only be refused
  // for its count.
  const uint32_t xuids = TestGuestAlloc(8 * 102), spec = Spec(1, {}), results = TestGuestAlloc(256),
                 ov = TestGuestAlloc(28);
  const uint32_t specs65 = TestGuestAlloc(136 * 65);
  const uint32_t wide = Spec(1, {});
  StoreBe32(Host(wide) + 4, 65);
  struct Case {
    const char* name;
    uint32_t players, xuids, specCount, specs, size, results;
    uint32_t messageSize;
    uint32_t answer;
  };
  // The limits are checked before the size. 65 specs need at least 8 + 65 * 16 = 1048 bytes and
  // are given 256, yet the answer is 87 and not 122. The off-memory cases start inside the address
  // space and run past its end: two XUIDs need 16 bytes where 8 remain.
  const Case cases[] = {
      {"fits offline", 2, xuids, 1, spec, 128, results, 28, kXOnlineNotLoggedOn},
      {"too small", 2, xuids, 1, spec, 76, results, 28, 122},
      {"short block", 2, xuids, 1, spec, 128, results, 27, 87},
      {"102 players", 102, xuids, 1, spec, 256, results, 28, 87},
      {"no players", 0, xuids, 1, spec, 256, results, 28, 87},
      {"65 specs", 1, xuids, 65, specs65, 256, results, 28, 87},
      {"65 columns", 1, xuids, 1, wide, 256, results, 28, 87},
      {"xuids off memory", 2, 0xFFFFFFF8u, 1, spec, 128, results, 28, 87},
      {"specs off memory", 2, xuids, 1, 0xFFFFFF80u, 128, results, 28, 87},
      {"results off memory", 2, xuids, 1, spec, 128, 0xFFFFFFC0u, 28, 87},
      {"no results", 2, xuids, 1, spec, 128, 0, 28, 87},
  };
  for (const Case& c : cases) {
    const uint32_t block =
        ReadStatsBlock(c.players, c.xuids, c.specCount, c.specs, c.size, c.results);
    uint32_t answer = 0;
    // Dispatch returns true even for a refused block, since that only says the message is one it
    // handles. The verdict is in answer.
    ASSERT_TRUE(QnetStats_Dispatch(0x000B0021, Host(block), c.messageSize, ov, &answer)) << c.name;
    EXPECT_EQ(answer, c.answer) << c.name;
  }
  EXPECT_TRUE(fake.reads.empty());
  uint32_t answer = 0;
  EXPECT_TRUE(QnetStats_Dispatch(0x000B0021, nullptr, 28, ov, &answer));
  EXPECT_EQ(answer, 87u);
  // Online: pending, 997 in the overlapped, the players asked for in order.
  fake.isOnline = true;
  StoreBe64(Host(xuids), 0x11);
  StoreBe64(Host(xuids) + 8, 0x22);
  const uint32_t block = ReadStatsBlock(2, xuids, 1, spec, 128, results);
  EXPECT_TRUE(QnetStats_Dispatch(0x000B0021, Host(block), 28, ov, &answer));
  // Unlike the enumerator, which answers 997 directly, this message answers 0 when the read has
  // started and puts 997 only in the overlapped.
  EXPECT_EQ(answer, 0u);
  EXPECT_EQ(LoadBe32(Host(ov)), 997u);
  ASSERT_EQ(fake.reads.size(), 1u);
  EXPECT_EQ(fake.reads[0].xuids, (std::vector<uint64_t>{0x11, 0x22}));
  EXPECT_EQ(fake.reads[0].shape, 0u);
  EXPECT_EQ(fake.reads[0].row_count, 25u);
  // Without an overlapped it is refused rather than blocking.
  const std::string err = CaptureStderr(
      [&] { EXPECT_TRUE(QnetStats_Dispatch(0x000B0021, Host(block), 28, 0, &answer)); });
  EXPECT_EQ(answer, 1627u);
  EXPECT_TRUE(Has(err,
                  "XUserReadStats was sent without an overlapped; refusing rather than "
                  "blocking a guest thread\n"));
  EXPECT_FALSE(QnetStats_Dispatch(0x000B0022, Host(block), 28, ov, &answer));
}

TEST_F(QnetStats, TheFlushMessageCompletesItsOverlappedOnceThroughTheImport) {
  GuestCall g;
  const uint32_t ov = g.Alloc(28), buffer = g.Alloc(8);
  // Both words start out different from the expected result, so the zeros below prove that the
  // completion wrote them.
  g.Put32(ov, 997);
  g.Put32(ov + 4, 0xAAAA);
  // XMsgStartIORequest(app 0xFB, message, overlapped, buffer, size 8)
  EXPECT_EQ(g.Call(__imp__XMsgStartIORequest, {0xFB, 0x000B0026, ov, buffer, 8}), 0u);
  EXPECT_EQ(g.U32(ov), 0u);
  EXPECT_EQ(g.U32(ov + 4), 0u);  // the glue's length, not the message size
}

// When disabled, even the flush message is left unclaimed, and false tells the caller that stats
// did not handle it.
TEST_F(QnetStats, OffWhileDisabled) {
  QnetStats_EnableForTest(false);
  EXPECT_FALSE(QnetStats_Enabled());
  uint32_t answer = 0;
  EXPECT_FALSE(QnetStats_Dispatch(0x000B0026, nullptr, 0, 0, &answer));
}
}  // namespace

namespace {
// The start-up self-tests in a child, as TG_QNET_ONLINE=1 with an offline client runs them.
ProcessResult RunSelfTests(const std::function<void(FakeQnetClient&)>& whileRunning) {
  return RunInChild([&] {
    // Switches off what the fixture enabled and resets the glue, so that TgQnet_Start brings
    // everything up from the environment set below. Doing this in a child keeps the variables and
    // the started glue out of the other tests.
    QnetStats_EnableForTest(false);
    QnetGlue_ResetForTest();
    unsetenv("TG_NO_QNET");
    setenv("TG_QNET_ONLINE", "1", 1);
    setenv("TG_QNET_SOCIAL_TEST", "1", 1);
    setenv("TG_QNET_STATS_TEST", "1", 1);
    FakeQnetClient fake;
    {
      std::lock_guard lock(fake.mutex());
      fake.id.xuid = 0x0009000000000019ull;
      fake.id.gamertag = "HarborOne";
    }
    TgQnet_Start(0x4D5307A2);
    whileRunning(fake);
    TgQnet_Shutdown(0);
    // The counters live in the child's memory, so they are printed for the parent to find in the
    // captured stderr.
    std::fprintf(stderr, "social failures %d, stats failures %d\n", QnetSocial_SelfTestFailures(),
                 QnetStats_SelfTestFailures());
  });
}

TEST_F(QnetStats, TheSelfTestsFindTheGuestAbiIntact) {
  // The empty callback leaves the client offline and lets the shutdown follow the start at once,
  // which is the situation the last two checks depend on.
  const ProcessResult r = RunSelfTests([](FakeQnetClient&) {});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Has(r.err, "[qnet] social self-test: the guest ABI is intact\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "[qnet] stats self-test: the guest ABI is intact\n")) << r.err;
  EXPECT_FALSE(Has(r.err, "SELF-TEST FAILED")) << r.err;
  EXPECT_TRUE(Has(r.err, "social failures 0, stats failures 0\n")) << r.err;
  // Shut down while the online read test waits for a gateway: it stops at its next wait
  // step instead of waiting out its 20 s, and never asks the client for a read.
  EXPECT_FALSE(Has(r.err, "no gateway within 20s")) << r.err;
  EXPECT_FALSE(Has(r.err, "stats self-test (online)")) << r.err;
}

TEST_F(QnetStats, AFailedCheckNamesItsFileLineAndCondition) {
  std::atomic<int> failures{0};
  qnet::Client::Friend f;
  f.xuid = 0x0009000000000181ull;
  uint8_t record[kGuestFriendBytes];
  WriteFriend(record, f);
  const std::string err = CaptureStderr([&] {
    // The XUID fills the first eight bytes of the record, so a load from offset 4 begins with its
    // low half, 0x00000181, and cannot match. The correct load after it must add neither a failure
    // nor a line.
    QNET_CHECK(failures, LoadBe64(record + 4) == f.xuid);  // a wrong offset
    QNET_CHECK(failures, LoadBe64(record) == f.xuid);
  });
  EXPECT_EQ(failures.load(), 1);
  EXPECT_TRUE(Has(err, "[qnet] SELF-TEST FAILED qnet_stats_test.cpp:")) << err;
  EXPECT_TRUE(Has(err, ": LoadBe64(record + 4) == f.xuid\n")) << err;
  EXPECT_EQ(CountOf(err, "SELF-TEST FAILED"), 1u);
}

// Answers the online read test's two reads as the service would.
void AnswerReads(FakeQnetClient& fake) {
  fake.isOnline = true;
  // The count goes up only after an answer is delivered, so the 5 ms polls do not use up a turn.
  // Tickets are copied under the client's lock because the reads come from another thread, and
  // they are answered in order of issue: the board first, then the player's own row.
  for (size_t answered = 0; answered < 2;) {
    std::vector<uint64_t> tickets;
    {
      std::lock_guard lock(fake.mutex());
      tickets = fake.readTickets;
    }
    if (tickets.size() <= answered) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    qnet::Client::StatsResult a;
    a.ok = true;
    a.views.resize(1);
    a.views[0].view_id = 1;
    a.views[0].total = answered == 0 ? 150 : 1;
    for (uint32_t i = 0; i < (answered == 0 ? 3u : 1u); ++i) {
      qnet::Client::StatsRow row;
      row.xuid = answered == 0 ? 0x0009000000000100ull + i : 0x0009000000000019ull;
      row.rank = i + 1;
      row.rating = 51000 - i;
      row.gamertag = answered == 0 ? "Board" + std::to_string(i) : "HarborOne";
      a.views[0].rows.push_back(row);
    }
    fake.FinishStats(tickets[answered], 2, a);
    ++answered;
  }
  // Returning lets RunSelfTests shut the glue down, which would stop the read test at its next
  // wait. Waiting here lets it print its results first.
  while (!QnetStats_OnlineReadTestFinished())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST_F(QnetStats, TheOnlineReadTestReadsTheBoardAndTheOwnRow) {
  const ProcessResult r = RunSelfTests(AnswerReads);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Has(r.err, "[qnet] stats self-test (online): view 1 by rank: 3 of 150 row(s)\n"))
      << r.err;
  // Row index 1 of the first answer: rank 1 + 1 = 2 and rating 51000 - 1 = 50999.
  EXPECT_TRUE(Has(r.err, "[qnet]   #2 Board1           50999\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "[qnet] stats self-test (online): my row: rank 1, HarborOne, 51000\n"))
      << r.err;
  EXPECT_TRUE(Has(r.err, "[qnet] stats self-test (online): the read path answers\n")) << r.err;
  EXPECT_FALSE(Has(r.err, "SELF-TEST FAILED")) << r.err;
}
}  // namespace
