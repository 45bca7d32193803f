// Application-message routing through a recording glue, the overlapped imports and the
// completion of a request.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu/core/imports.h"
#include "runtime/kernel/objects/kernel_objects.h"
#include "runtime/kernel/xam/kbm/input.h"
#include "runtime/kernel/xam/xam_internal.h"
#include "tests/support/capture.h"
#include "tests/support/guest_call.h"
#include "tests/support/text.h"

namespace {
// What the glue was handed, in order.
struct Recorded {
  // One line per dispatch, with the message in decimal: 0x000B0008 appears as "session 720904".
  // Context changes go into the same list as "context id=value".
  std::vector<std::string> calls;
  // One inner list per call of the glue, so its outer size counts the calls and not the ids. stats
  // is built the same way.
  std::vector<std::vector<uint16_t>> achievements;
  std::vector<std::vector<TgQnetStatView>> stats;
  std::vector<uint32_t> presence;
  // While false, the session handler notes a message and declines it. When true it claims the
  // message and answers sessionResult.
  bool sessionHandles = false;
  uint32_t sessionResult = 0;
  // Runs inside the session dispatch, before the result is stored, and not at all while
  // sessionHandles is false. Tests use it to change the overlapped record before the import gets
  // control back.
  std::function<void(uint32_t overlapped)> onSession;
};
// The glue's lambdas capture nothing and find the recorder through this pointer. It is valid while
// a RecordingGlue lives, and a second instance would take it over.
Recorded* g_rec = nullptr;

// Installs a glue table that notes what it is handed, and removes it on destruction. Tests read
// and steer it through rec.
class RecordingGlue {
 public:
  RecordingGlue() {
    g_rec = &rec;
    XamGlue glue;
    // The call is noted before the decision to decline, so calls also lists messages that went on
    // to a later handler. On the declining path the result is left untouched.
    glue.sessionDispatch = [](uint32_t message, uint8_t*, uint32_t, uint32_t overlapped,
                              uint32_t* result) {
      g_rec->calls.push_back("session " + std::to_string(message));
      if (!g_rec->sessionHandles) return false;
      if (g_rec->onSession) g_rec->onSession(overlapped);
      *result = g_rec->sessionResult;
      return true;
    };
    // Declines each message, so a statistics write goes on to the built-in handler, which reports
    // through recordStats.
    glue.statsDispatch = [](uint32_t message, uint8_t*, uint32_t, uint32_t, uint32_t*) {
      g_rec->calls.push_back("stats " + std::to_string(message));
      return false;
    };
    // Claims one message and answers its parameter plus one, so a test can tell that the parameter
    // arrived: 41 comes back as 42.
    glue.socialDispatch = [](uint32_t message, uint8_t*, uint32_t parameter, uint32_t* result) {
      g_rec->calls.push_back("social " + std::to_string(message));
      if (message != 0x00058004) return false;
      *result = parameter + 1;
      return true;
    };
    glue.recordAchievements = [](const std::vector<uint16_t>& ids) {
      g_rec->achievements.push_back(ids);
    };
    glue.recordStats = [](const std::vector<TgQnetStatView>& v) { g_rec->stats.push_back(v); };
    glue.setPresence = [](uint32_t value) { g_rec->presence.push_back(value); };
    glue.sessionSetContext = [](uint32_t id, uint32_t value) {
      g_rec->calls.push_back("context " + std::to_string(id) + "=" + std::to_string(value));
    };
    Xam_Glue() = glue;
  }
  // The table is reset before the pointer is cleared, so no lambda in force can find g_rec null.
  ~RecordingGlue() {
    Xam_Glue() = XamGlue{};
    g_rec = nullptr;
  }
  Recorded rec;
};

// Keeps the import's argument order in one place. The overlapped address comes before the buffer,
// and 0 means a call without a record.
uint32_t Start(GuestCall& g, uint32_t app, uint32_t message, uint32_t ov, uint32_t buffer,
               uint32_t size) {
  return g.Call(__imp__XMsgStartIORequest, {app, message, ov, buffer, size});
}

// Builds a request of two words, the count and the array address, over an array of 8-byte pairs of
// user and id. The 8 spare bytes keep the allocation above zero for an empty list.
uint32_t Achievements(GuestCall& g, std::vector<std::pair<uint32_t, uint32_t>> entries) {
  const uint32_t array = g.Alloc(8 * entries.size() + 8), request = g.Alloc(8);
  for (size_t i = 0; i < entries.size(); ++i) {
    g.Put32(array + 8 * uint32_t(i), entries[i].first);
    g.Put32(array + 8 * uint32_t(i) + 4, entries[i].second);
  }
  g.Put32(request, uint32_t(entries.size()));
  g.Put32(request + 4, array);
  return request;
}

// Stores the high byte of each unit first, as guest memory is big-endian. No terminator is
// written.
void PutUtf16(GuestCall& g, uint32_t at, std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    g.base[at + 2 * i] = uint8_t(text[i] >> 8);
    g.base[at + 2 * i + 1] = uint8_t(text[i]);
  }
}

// A statistics write of one view with `count` properties, the first an int32 and the second
// a UTF-16 text.
uint32_t StatsRequest(GuestCall& g, uint32_t count) {
  // The request holds the number of views at +16 and their address at +20. A view is 12 bytes: id,
  // property count, property address. A property is 24 bytes, with its type byte at +8 and its
  // value from +16 on.
  const uint32_t props = g.Alloc(24 * count), view = g.Alloc(12), request = g.Alloc(24);
  const uint32_t text = g.Alloc(16);
  PutUtf16(g, text, u"Ha\u00e9r!");
  // Each property starts out as an int32 of -5. The second is turned into a text afterwards.
  for (uint32_t i = 0; i < count; ++i) {
    g.Put32(props + 24 * i, 0x10000000 + i);
    g.base[props + 24 * i + 8] = 1;
    g.Put32(props + 24 * i + 16, uint32_t(-5));
  }
  if (count >= 2) {
    g.base[props + 24 + 8] = 4;
    // For a text the value is a length in bytes and then an address. The five characters take 10
    // bytes, and 12 leaves room for one more unit.
    g.Put32(props + 24 + 16, 12);
    g.Put32(props + 24 + 20, text);
  }
  g.Put32(view, 9);
  g.Put32(view + 4, count);
  g.Put32(view + 8, props);
  g.Put32(request + 16, 1);
  g.Put32(request + 20, view);
  return request;
}
}  // namespace

TEST(XMsg, RoutingOrderAndAchievements) {
  RecordingGlue glue;
  GuestCall g;
  // 0x7F01 is 32513 and is sent twice. 0x12345 is 74565, too large for the 16-bit ids that the
  // glue takes.
  const uint32_t request = Achievements(g, {{0, 0x7F01}, {0, 0x7F01}, {0, 0x12345}});
  std::string err =
      CaptureStderr([&] { EXPECT_EQ(Start(g, 0xFB, 0x000B0008, 0, request, 8), 0u); });
  // Both handlers declined, session before stats, and that is what lets the built-in achievement
  // handler run.
  EXPECT_EQ(glue.rec.calls, (std::vector<std::string>{"session 720904", "stats 720904"}));
  ASSERT_EQ(glue.rec.achievements.size(), 1u);
  EXPECT_EQ(glue.rec.achievements[0], (std::vector<uint16_t>{0x7F01, 0x7F01}))
      << "repeats forwarded, ids above 16 bits not";
  size_t lines = 0;
  for (size_t at = 0;
       (at = err.find("achievement unlocked: user 0 id 32513", at)) != std::string::npos; ++at)
    ++lines;
  // The repeated id is logged once although it was forwarded twice.
  EXPECT_EQ(lines, 1u);
  EXPECT_TRUE(Has(err, "id 74565"));
  // A handling glue decides the result before any built-in handler.
  glue.rec.sessionHandles = true;
  glue.rec.sessionResult = 0x1234;
  // The count of achievement calls stays at 1 afterwards, which shows that the built-in handler
  // was skipped.
  EXPECT_EQ(Start(g, 0xFB, 0x000B0008, 0, request, 8), 0x1234u);
  EXPECT_EQ(glue.rec.achievements.size(), 1u);
}

TEST(XMsg, StatisticsWrite) {
  RecordingGlue glue;
  GuestCall g;
  std::string err =
      CaptureStderr([&] { EXPECT_EQ(Start(g, 0xFB, 0x000B0025, 0, StatsRequest(g, 2), 24), 0u); });
  ASSERT_EQ(glue.rec.stats.size(), 1u);
  ASSERT_EQ(glue.rec.stats[0].size(), 1u);
  const TgQnetStatView& view = glue.rec.stats[0][0];
  EXPECT_EQ(view.viewId, 9u);
  ASSERT_EQ(view.properties.size(), 2u);
  EXPECT_EQ(view.properties[0].intValue, -5);
  EXPECT_EQ(view.properties[1].type, 4u);
  // The accented letter is left out of the text, not replaced by another character.
  EXPECT_EQ(view.properties[1].text, "Har!");
  EXPECT_TRUE(Has(err, "[kernel] stats: view 9, 2 properties"));
  // 65 properties: nothing recorded.
  err = CaptureStderr(
      [&] { EXPECT_EQ(Start(g, 0xFB, 0x000B0025, 0, StatsRequest(g, 65), 24), 0x80004005u); });
  // Still the entry of the first request, so the refused one added nothing.
  EXPECT_EQ(glue.rec.stats.size(), 1u);
  EXPECT_TRUE(Has(err, "view 9 has an implausible property list (count=65"));
}

// The edge cases of the handlers, one row each: a block shorter than its handler reads, or
// one off the end of guest memory, is refused with the handler's code before anything is
// dispatched (the glue's handlers included, while that glue is on).
TEST(XMsg, RefusalsAndEdges) {
  RecordingGlue glue;
  // Set after RecordingGlue has installed its table, since its constructor replaces the table as a
  // whole.
  Xam_Glue().sessionEnabled = [] { return true; };
  Xam_Glue().statsEnabled = [] { return true; };
  GuestCall g;
  const uint32_t manyViews = g.Alloc(24);
  // 65 views are refused for the number alone, as the array address beside it is a real one.
  g.Put32(manyViews + 16, 65);
  g.Put32(manyViews + 20, g.Alloc(4));
  // Nothing is stored in this block: the rows expect its count and array address to read as 0.
  const uint32_t noArray = g.Alloc(24);
  const uint32_t offEnd = Achievements(g, {{0, 1}});
  // Two entries of 8 bytes from 0xFFFFFFF8 run 8 bytes past the end of guest memory. A single
  // entry would just fit, which is why the count is raised to 2 as well.
  g.Put32(offEnd + 4, 0xFFFFFFF8u);
  g.Put32(offEnd, 2);
  const uint32_t context = g.Alloc(24);
  // The context id sits at +16 and its value at +20. A size of 20 therefore cuts off the value,
  // and 24 is the smallest that covers it.
  g.Put32(context + 16, 0x8001);
  g.Put32(context + 20, 3);
  const uint32_t block = g.Alloc(64);
  const uint32_t late = 0xFFFFFFF0u;  // 16 bytes before the end of guest memory
  std::memset(g.base + late, 0, 16);
  constexpr bool kStart = false, kInProcess = true;
  // The size applies to the Start rows, as an in-process call passes none. A null line means that
  // no "implausible" message may appear.
  struct {
    bool inProcess;
    uint32_t app, message, buffer, size, result;
    bool offered;  // to the glue, which sees every message of apps FB and FC that is dispatched
    const char* line;
  } rows[] = {
      {kStart, 0xFB, 0x000B0025, manyViews, 24, 0x80004005, true, "implausible request (views=65"},
      {kStart, 0xFB, 0x000B0025, noArray, 24, 0x80004005, true,
       "implausible request (views=0 array=00000000)"},
      {kStart, 0xFB, 0x000B0025, noArray, 23, 0x80004005, false, nullptr},
      {kStart, 0xFB, 0x000B0008, 0, 8, 0x80004005, true, nullptr},
      {kStart, 0xFB, 0x000B0008, offEnd, 8, 0x80004005, true,
       "implausible request (count=2 array=FFFFFFF8)"},
      {kStart, 0xFB, 0x000B0006, context, 20, 0x80004005, false, nullptr},
      {kStart, 0xFB, 0x000B0006, context, 24, 0, true, "[kernel] XGI user 0 context 8001 = 3"},
      {kStart, 0xFE, 0x00012345, 0, 0, 0x80004005, false,
       "[xam] no handler for app FE message 00012345"},
      // The session glue's property message reads 32 bytes, its statistics read 28.
      {kStart, 0xFB, 0x000B0007, block, 31, 87, false, nullptr},
      {kStart, 0xFB, 0x000B0007, block, 0, 87, false, nullptr},
      {kStart, 0xFB, 0x000B0007, 0, 32, 87, false, nullptr},
      {kStart, 0xFB, 0x000B0007, late, 32, 87, false, nullptr},
      {kStart, 0xFB, 0x000B0007, block, 32, 0x80004005, true,
       "no handler for app FB message 000B0007"},
      {kStart, 0xFB, 0x000B0021, block, 27, 87, false, nullptr},
      {kStart, 0xFB, 0x000B0021, late, 28, 87, false, nullptr},
      // The social glue's mute query reads 20 bytes of the in-process record.
      {kInProcess, 0xFC, 0x0005800E, late, 0, 0x80070057u, false, nullptr},
      {kInProcess, 0xFC, 0x0005800E, 0, 0, 0x80070057u, false, nullptr},
      {kInProcess, 0xFC, 0x0005800E, block, 0, 0x80004005, true, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message()
                 << std::hex << r.message << " at " << r.buffer << " size " << std::dec << r.size);
    // Cleared for each row, so that offered is judged on that row alone. The achievement,
    // statistics and presence lists are kept, and the checks after the loop cover all rows
    // together.
    glue.rec.calls.clear();
    std::string err = CaptureStderr([&] {
      const uint32_t result =
          r.inProcess ? g.Call(__imp__XMsgInProcessCall, {r.app, r.message, r.buffer, 0})
                      : Start(g, r.app, r.message, 0, r.buffer, r.size);
      EXPECT_EQ(result, r.result);
    });
    if (r.line != nullptr) EXPECT_TRUE(Has(err, r.line)) << err;
    if (r.line == nullptr) EXPECT_FALSE(Has(err, "implausible")) << err;
    EXPECT_EQ(!glue.rec.calls.empty(), r.offered);
  }
  EXPECT_TRUE(glue.rec.achievements.empty());
  EXPECT_TRUE(glue.rec.stats.empty());
  // Of all the rows, the complete 24-byte context block alone got as far as the presence, with its
  // value 3.
  EXPECT_EQ(glue.rec.presence, (std::vector<uint32_t>{3}));
  // The refusal is reported once per pair.
  std::string again =
      CaptureStderr([&] { EXPECT_EQ(Start(g, 0xFE, 0x00012345, 0, 0, 0), 0x80004005u); });
  EXPECT_FALSE(Has(again, "no handler"));
}

TEST(XMsg, InProcessCallOffersSocialFirst) {
  RecordingGlue glue;
  GuestCall g;
  const uint32_t buffer = g.Alloc(32);
  EXPECT_EQ(g.Call(__imp__XMsgInProcessCall, {0xFC, 0x00058004, buffer, 41}), 42u);
  // 0x00058004 is 360452. The social handler claimed the message, so neither the session nor the
  // stats handler saw it.
  EXPECT_EQ(glue.rec.calls, (std::vector<std::string>{"social 360452"}));
  CaptureStderr([&] {
    // The social handler declines this one and nobody else takes it, so the call ends in the
    // general refusal.
    EXPECT_EQ(g.Call(__imp__XMsgInProcessCall, {0xFC, 0x00058099, buffer, 1}), 0x80004005u);
  });
}

TEST(XMsg, StartWithAnOverlappedCompletesIt) {
  RecordingGlue glue;
  GuestCall g;
  const uint32_t ov = g.Alloc(28);
  const uint32_t request = Achievements(g, {{1, 7}});
  // A non-zero fill, so the 0 read later must come from the completion.
  g.Put32(ov, 0xEEEEEEEE);
  CaptureStderr([&] { EXPECT_EQ(Start(g, 0xFB, 0x000B0008, ov, request, 8), 0u); });
  EXPECT_EQ(g.U32(ov), 0u);
  // The length recorded is the size passed for the request buffer.
  EXPECT_EQ(g.U32(ov + 4), 8u);
  // With a record the call returns 0 even though no handler exists, and the failure is found in
  // the record. Without a record the same code would be the return value.
  CaptureStderr([&] { EXPECT_EQ(Start(g, 0xFE, 0x00054321, ov, request, 8), 0u); });
  EXPECT_EQ(g.U32(ov), 0x80004005u);
  // A glue that left the request pending owns it.
  glue.rec.sessionHandles = true;
  // Marks the record pending during the dispatch. The handler then answers 0, and the import must
  // not write that over the 997.
  glue.rec.onSession = [&](uint32_t overlapped) { g.Put32(overlapped, 997); };
  EXPECT_EQ(Start(g, 0xFB, 0x000B0010, ov, request, 8), 0u);
  EXPECT_EQ(g.U32(ov), 997u);
  // An overlapped record off the end of guest memory is a missing pointer.
  EXPECT_EQ(Start(g, 0xFB, 0x000B0010, 0xFFFFFFF0u, request, 8), 0xC000000Du);
}

// The glue completes the request on its own thread before the import looks at the record:
// the import leaves the glue's result alone.
TEST(XMsg, CompletedByTheGlueBeforeTheImportLooks) {
  RecordingGlue glue;
  GuestCall g;
  const uint32_t ov = g.Alloc(28);
  glue.rec.sessionHandles = true;
  glue.rec.sessionResult = 0;
  glue.rec.onSession = [](uint32_t overlapped) {
    // The join makes sure the completion is done before the dispatch returns. The values differ
    // from the handler's result 0 and the request size 8, so a second completion by the import
    // would show.
    std::thread([overlapped] { Xam_CompleteOverlapped(overlapped, 0x55, 0x66); }).join();
  };
  EXPECT_EQ(Start(g, 0xFB, 0x000B0010, ov, g.Alloc(8), 8), 0u);
  EXPECT_EQ(g.U32(ov), 0x55u);
  EXPECT_EQ(g.U32(ov + 4), 0x66u);
}

TEST(XMsg, CompleteIORequestAndGetOverlappedResult) {
  GuestCall g;
  const uint32_t ov = g.Alloc(28), length = g.Alloc(4);
  const uint32_t event = KernelHandleOf(CreateKernelObject<Event>(true, false));
  g.Put32(ov + 12, event);
  // A null record has to be accepted without effect.
  g.Call(__imp__XMsgCompleteIORequest, {0, 5, 0, 9});
  std::string err = CaptureStderr([&] {
    // The arguments are record, result, extended error and length. They land at +0, +24 and +4: 5,
    // 0x1234 and 9.
    g.Call(__imp__XMsgCompleteIORequest, {ov, 5, 0x1234, 9});
  });
  EXPECT_EQ(g.U32(ov), 5u);
  EXPECT_EQ(g.U32(ov + 4), 9u);
  EXPECT_EQ(g.U32(ov + 24), 0x1234u);
  EXPECT_TRUE(LookupKernelObject<Event>(event)->IsSignalled());
  EXPECT_TRUE(Has(err, "XMsgCompleteIORequest("));
  // The last argument asks to wait, but the record is already complete, so its result is returned
  // as it stands.
  EXPECT_EQ(g.Call(__imp__XamGetOverlappedResult, {ov, length, 1}), 5u);
  EXPECT_EQ(g.U32(length), 9u);
  EXPECT_EQ(g.Call(__imp__XamGetOverlappedResult, {0, length, 1}), 0xC000000Du);
  // Pending without wait: at once.
  g.Put32(ov, 997);
  const auto t0 = std::chrono::steady_clock::now();
  // The length address may be 0, and a pending record is answered with its 997.
  EXPECT_EQ(g.Call(__imp__XamGetOverlappedResult, {ov, 0, 0}), 997u);
  // A tight limit, so that even a short sleep on the path without waiting would be noticed.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5));
  g.Call(__imp__NtClose, {event});
}

TEST(XMsg, GetOverlappedResultWaitsForAnotherThread) {
  GuestCall g;
  const uint32_t ov = g.Alloc(28), length = g.Alloc(4);
  g.Put32(ov, 997);
  std::thread completer([ov] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Xam_CompleteOverlapped(ov, 0, 77);
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(g.Call(__imp__XamGetOverlappedResult, {ov, length, 1}), 0u);
  // The bound is 45 ms and not 50, because the other thread may have begun its sleep before t0 was
  // taken.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(45));
  EXPECT_EQ(g.U32(length), 77u);
  completer.join();
}

TEST(XMsgCompletion, EventsRoutinesAndRecordsOffMemory) {
  GuestCall g;
  const uint32_t ov = g.Alloc(28);
  const uint32_t semaphore = KernelHandleOf(CreateKernelObject<Semaphore>(0, 1));
  // The handle in the event field names another kind of object. The completion must still write
  // the record but leave the semaphore's count at 0.
  g.Put32(ov + 12, semaphore);
  // Planted to show that a completion without an extended error clears this word.
  g.Put32(ov + 24, 0xAAAA);
  Xam_CompleteOverlapped(ov, 3, 4);
  EXPECT_EQ(g.U32(ov), 3u);
  EXPECT_EQ(g.U32(ov + 4), 4u);
  EXPECT_EQ(g.U32(ov + 24), 0u);
  EXPECT_EQ(LookupKernelObject<Semaphore>(semaphore)->count, 0u) << "not an Event: nothing set";
  g.Call(__imp__NtClose, {semaphore});
  // The semaphore is closed by now, so its handle is taken out of the record before the next
  // completions.
  g.Put32(ov + 12, 0);
  g.Put32(ov + 16, 0x82001234);
  std::string err = CaptureStderr([&] {
    // Twelve completions with a routine address in the record give eight log lines, so the message
    // is capped and the last four are silent.
    for (int i = 0; i < 12; ++i) Xam_CompleteOverlapped(ov, 0, 0);
  });
  size_t lines = 0;
  for (size_t at = 0; (at = err.find("NOT dispatched", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 8u);
  Xam_CompleteOverlapped(0xFFFFFFF0u, 1, 1);  // leaves memory: not written
}

// A record 2 bytes off a word boundary is refused as one off memory is: its result word is
// stored atomically, so completing it would be a misaligned atomic store. Nothing is written.
TEST(XMsgCompletion, AMisalignedRecordIsRefusedAndNeverWritten) {
  RecordingGlue glue;
  GuestCall g;
  // A 28-byte record at the largest skew of 3 ends at byte 31, so the 40 bytes also show stray
  // writes on both sides of it.
  const uint32_t block = g.Alloc(40), length = g.Alloc(4);
  const uint32_t request = Achievements(g, {{1, 7}});
  for (uint32_t skew : {1u, 2u, 3u}) {
    SCOPED_TRACE(skew);
    const uint32_t ov = block + skew;
    // Refilled for each skew, so a write made at one offset cannot be mistaken for one at the
    // next.
    for (uint32_t i = 0; i < 40; i += 4) g.Put32(block + i, 0xEEEEEEEE);
    g.Put32(length, 0x11111111);
    CaptureStderr([&] {
      EXPECT_EQ(Start(g, 0xFB, 0x000B0008, ov, request, 8), 0xC000000Du);
      EXPECT_EQ(g.Call(__imp__XamGetOverlappedResult, {ov, length, 1}), 0xC000000Du);
      // This call and the one after it have no result to check here. The fill pattern below shows
      // whether they wrote anything.
      g.Call(__imp__XMsgCompleteIORequest, {ov, 5, 0x1234, 9});
      Xam_CompleteOverlapped(ov, 3, 4);
    });
    for (uint32_t i = 0; i < 40; i += 4) EXPECT_EQ(g.U32(block + i), 0xEEEEEEEEu) << i;
    EXPECT_EQ(g.U32(length), 0x11111111u);
  }
  // The requests were valid apart from the record, so the empty list shows that the refusal came
  // before the dispatch.
  EXPECT_TRUE(glue.rec.achievements.empty());
}
