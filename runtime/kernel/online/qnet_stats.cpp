// Leaderboard reads: XUserReadStats and the stats enumerator become one client read each,
// which a completion thread polls every 25 ms and writes into the title's buffer in the
// console's result layout before completing the title's overlapped.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "runtime/cpu/core/memory.h"
#include "runtime/kernel/online/client_port.h"
#include "runtime/kernel/online/online_internal.h"
#include "runtime/kernel/online/qnet_glue.h"
#include "runtime/kernel/xam/kbm/input.h"

namespace {
// These two message numbers are the ones QnetStats_Dispatch claims. It returns false for every
// other message and leaves it to its caller.
constexpr uint32_t kMsgReadStats = 0x000B0021;
constexpr uint32_t kMsgFlushStats = 0x000B0026;
// The request block is seven big-endian 32-bit words, which ReadStatsMessage loads at offsets 0 to
// 24, so a shorter block is refused before the first load.
constexpr uint32_t kReadStatsBytes = 28;
constexpr uint32_t kMaxPlayers = 101;
constexpr uint32_t kMaxSpecs = 64;

// One read on its way from Begin to CompletionRound. It keeps everything needed after the guest
// call has returned: the guest addresses of the overlapped and the buffer, and the column specs,
// because the answer is laid out in the order in which the title asked for its views. The items
// field becomes the overlapped's length on success: 0 for XUserReadStats, 1 for the enumerator.
struct PendingRead {
  uint64_t ticket = 0;
  uint32_t overlapped = 0;
  uint32_t buffer = 0;
  uint32_t size = 0;
  std::vector<qnet::Client::StatsReadSpec> specs;
  uint32_t items = 0;
  const char* label = "";
};

// Opens Dispatch to messages. It is kept apart from g_running so that tests can accept requests
// without a completion thread and run the rounds themselves.
bool g_enabled = false;
std::atomic<bool> g_running{false};
// Never destroyed: a process that ends without the shutdown must not trip over a
// joinable thread object at exit.
std::thread* g_thread = new std::thread;
std::thread* g_readTest = new std::thread;
// Guards g_pending only. It is released while the client is polled and while overlappeds are
// completed, so a guest thread that issues a read never waits for those steps.
std::mutex g_mutex;
std::vector<PendingRead> g_pending;

void CompleteWith(uint32_t overlapped, uint32_t code, uint32_t length) {
  if (overlapped != 0) Xam_CompleteOverlapped(overlapped, code, length);
}

// Sends the request and queues it for the completion thread. A return of 0 means the overlapped
// will be completed later by a round. On any other code nothing was queued and the overlapped's
// record was not written.
uint32_t Begin(PendingRead read, const qnet::Client::StatsReadRequest& request) {
  if (read.overlapped == 0) {
    std::fprintf(stderr,
                 "[kernel] [qnet] %s was sent without an overlapped; refusing rather than blocking "
                 "a guest thread\n",
                 read.label);
    return kErrorFunctionFailed;
  }
  uint8_t* record = GuestRange(read.overlapped, sizeof(GuestOverlapped));
  if (record == nullptr) return kErrorInvalidParameter;
  const uint64_t ticket = QnetPort().ReadStats(request);
  if (ticket == 0) return kErrorFunctionFailed;
  read.ticket = ticket;
  // The record is marked pending before the read is queued. In the other order the completion
  // thread could finish the read first, and this store would then overwrite the final status.
  StoreBe32(record, kErrorIoPending);
  std::lock_guard lock(g_mutex);
  g_pending.push_back(std::move(read));
  return 0;
}

// Polls each pending ticket once and completes those that have ended. A state of 1 leaves the read
// for the next round, 2 delivers the answer, 3 carries an error text, and any other value fails
// the request, so a lost ticket cannot leave the title waiting.
void CompletionRound() {
  std::vector<PendingRead> copy;
  {
    std::lock_guard lock(g_mutex);
    // Working on a copy allows Begin to append reads while this round polls and completes.
    copy = g_pending;
  }
  std::vector<uint64_t> done;
  QnetClientPort& port = QnetPort();
  for (const PendingRead& read : copy) {
    qnet::Client::StatsResult answer;
    const int state = port.Poll(read.ticket, answer);
    if (state == 1) continue;
    done.push_back(read.ticket);
    if (state == 2) {
      const uint32_t code = WriteResults(read.buffer, read.size, read.specs, answer);
      if (code == 0) {
        size_t rows = 0;
        for (const auto& v : answer.views) rows += v.rows.size();
        std::fprintf(stderr, "[kernel] [qnet] %s: %zu view(s), %zu row(s) into %u bytes\n",
                     read.label, answer.views.size(), rows, read.size);
        // The length is the item count set by the issuer, not the number of rows. The title finds
        // the row counts in the result buffer itself.
        CompleteWith(read.overlapped, 0, read.items);
      } else {
        CompleteWith(read.overlapped, code, 0);
      }
    } else if (state == 3) {
      std::fprintf(stderr, "[kernel] [qnet] %s failed: %s\n", read.label, answer.error.c_str());
      CompleteWith(read.overlapped, StatsErrorCode(answer.error), 0);
    } else {
      std::fprintf(stderr, "[kernel] [qnet] %s: ticket %llu vanished; failing the request\n",
                   read.label, static_cast<unsigned long long>(read.ticket));
      CompleteWith(read.overlapped, kErrorFunctionFailed, 0);
    }
  }
  if (done.empty()) return;
  std::lock_guard lock(g_mutex);
  // Entries are removed by ticket and not by position, because Begin may have appended to the list
  // since the copy was taken.
  std::erase_if(g_pending, [&](const PendingRead& r) {
    return std::find(done.begin(), done.end(), r.ticket) != done.end();
  });
}

// The flag is tested once per round, so a stop takes effect after the current round and its 25 ms
// sleep.
void CompletionThread() {
  while (g_running.load(std::memory_order_acquire)) {
    CompletionRound();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

uint64_t RequiredSize(uint32_t rows, const std::vector<qnet::Client::StatsReadSpec>& specs) {
  return WrapperBufferSize(rows, specs);
}

// Turns the title's request block into a read by XUID. The checks run from shape to state: counts,
// guest ranges, specs, buffer size, then whether the client is online. An undersized buffer is
// therefore reported even when signed out.
uint32_t ReadStatsMessage(const uint8_t* block, uint32_t size, uint32_t overlapped) {
  if (block == nullptr || size < kReadStatsBytes) return kErrorInvalidParameter;
  const uint32_t title = LoadBe32(block), players = LoadBe32(block + 4),
                 xuidsAt = LoadBe32(block + 8), specCount = LoadBe32(block + 12),
                 specsAt = LoadBe32(block + 16), bufferSize = LoadBe32(block + 20),
                 bufferAt = LoadBe32(block + 24);
  // The counts are bounded before they size any range or loop. The products below are also
  // computed in 64 bits, so they cannot wrap to a small range.
  if (players < 1 || players > kMaxPlayers || specCount < 1 || specCount > kMaxSpecs)
    return kErrorInvalidParameter;
  const uint8_t* xuids = GuestRange(xuidsAt, uint64_t(8) * players);
  const uint8_t* specs = GuestRange(specsAt, uint64_t(kStatsSpecBytesGlue) * specCount);
  if (xuids == nullptr || specs == nullptr || GuestRange(bufferAt, bufferSize) == nullptr)
    return kErrorInvalidParameter;
  qnet::Client::StatsReadRequest request;
  if (!ReadSpecs(specs, specCount, request.specs)) return kErrorInvalidParameter;
  request.title_id = title;
  request.shape = qnet::Client::StatsReadRequest::ByXuid;
  for (uint32_t i = 0; i < players; ++i) request.xuids.push_back(LoadBe64(xuids + 8 * i));
  request.rank_start = 1;
  request.row_count = 25;
  if (bufferSize < RequiredSize(players, request.specs)) return kErrorInsufficientBuffer;
  if (!QnetPort().online()) return kXOnlineNotLoggedOn;
  std::fprintf(stderr, "[kernel] [qnet] XUserReadStats: %u player(s), %u view(s), %u-byte buffer\n",
               players, specCount, bufferSize);
  PendingRead read;
  read.overlapped = overlapped;
  read.buffer = bufferAt;
  read.size = bufferSize;
  // The pending read takes its own copy of the specs, since the request lives only until this call
  // returns while the results are written later.
  read.specs = request.specs;
  read.items = 0;
  read.label = "XUserReadStats";
  return Begin(std::move(read), request);
}
}  // namespace

// Decodes fixed-size spec records: the view id at offset 0, the column count at 4 and 16-bit
// column ids from 8. The caller must pass a pointer to count whole records, because no range is
// checked here. One record with too many columns fails the whole list, and out may then hold the
// specs decoded before it.
bool ReadSpecs(const uint8_t* specs, uint32_t count,
               std::vector<qnet::Client::StatsReadSpec>& out) {
  out.clear();
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* s = specs + size_t(i) * kStatsSpecBytesGlue;
    const uint32_t columns = LoadBe32(s + 4);
    if (columns > kMaxStatsColumns) return false;
    qnet::Client::StatsReadSpec spec;
    spec.view_id = LoadBe32(s);
    for (uint32_t c = 0; c < columns; ++c) spec.columns.push_back(LoadBe16(s + 8 + 2 * c));
    out.push_back(std::move(spec));
  }
  return true;
}

// Computes the buffer size demanded of a title. It allows 52 bytes a row and 28 a cell, while
// WriteResults lays down 48 and 24; the rest is room for text and binary values. For 10 rows and
// one view of 2 columns it gives 8 + 16 + 520 + 560 = 1104 bytes, of which the fixed part takes
// 984 and leaves 120.
uint64_t WrapperBufferSize(uint32_t rows, const std::vector<qnet::Client::StatsReadSpec>& specs) {
  uint64_t size = 8;
  for (const auto& s : specs) size += 16 + 52ull * rows + 28ull * rows * s.columns.size();
  return size;
}

// Maps the client's error words to guest codes: no session or server, a request that cannot be
// served, and a general failure for any other text, including an empty one.
uint32_t StatsErrorCode(const std::string& error) {
  if (error == "signed_out" || error == "offline" || error == "no_server")
    return kXOnlineNotLoggedOn;
  if (error == "bad_request" || error == "unknown_view" || error == "no_title")
    return kErrorInvalidParameter;
  return kErrorFunctionFailed;
}

// Lays the answer out as an 8-byte header, 16 bytes per view, 48 per row, 24 per cell, then text
// and binary data. A first pass counts rows and cells to place the regions; a second fills them.
// One view with 2 rows of 3 cells puts rows at 24, cells at 120 and data at 264. Pointers stored
// in the buffer are guest addresses, hence buffer plus offset.
uint32_t WriteResults(uint32_t buffer, uint32_t size,
                      const std::vector<qnet::Client::StatsReadSpec>& specs,
                      const qnet::Client::StatsResult& answer) {
  uint8_t* out = GuestRange(buffer, size);
  if (size < 8 || out == nullptr) return kErrorInsufficientBuffer;
  // Runs parallel to specs, with null where the answer lacks a view. A view requested twice is
  // counted twice here and written twice below, so the two passes agree.
  std::vector<const qnet::Client::StatsView*> matched;
  uint64_t rows = 0, columns = 0;
  for (const auto& spec : specs) {
    const qnet::Client::StatsView* found = nullptr;
    for (const auto& v : answer.views)
      if (v.view_id == spec.view_id) {
        found = &v;
        break;
      }
    matched.push_back(found);
    if (found == nullptr) continue;
    rows += found->rows.size();
    for (const auto& r : found->rows) columns += r.columns.size();
  }
  const uint64_t rowsAt = 8 + 16ull * specs.size();
  const uint64_t columnsAt = rowsAt + 48 * rows;
  const uint64_t dataAt = columnsAt + 24 * columns;
  // Only the fixed part must fit. Text and binary values are tested one by one as they are
  // written.
  if (dataAt > size) {
    std::fprintf(stderr, "[kernel] [qnet] stats: %u bytes of results will not fit the title's %u\n",
                 uint32_t(dataAt), size);
    return kErrorInsufficientBuffer;
  }
  // Later steps rely on this zero fill: it supplies null pointers, padding, the end of each
  // gamertag and the terminator of each string.
  std::memset(out, 0, size);
  StoreBe32(out, uint32_t(specs.size()));
  StoreBe32(out + 4, buffer + 8);
  // The three cursors run on across all views, so each view's rows, and each row's cells, form one
  // unbroken block.
  uint64_t row = rowsAt, column = columnsAt, data = dataAt;
  for (size_t i = 0; i < specs.size(); ++i) {
    uint8_t* v = out + 8 + 16 * i;
    StoreBe32(v, specs[i].view_id);
    const qnet::Client::StatsView* view = matched[i];
    // A view missing from the answer keeps its id, with zero rows and a null row pointer.
    if (view == nullptr) continue;
    StoreBe32(v + 4, view->total);
    StoreBe32(v + 8, uint32_t(view->rows.size()));
    if (!view->rows.empty()) StoreBe32(v + 12, buffer + uint32_t(row));
    for (const auto& r : view->rows) {
      uint8_t* rr = out + row;
      StoreBe64(rr, r.xuid);
      StoreBe32(rr + 8, r.rank);
      StoreBe64(rr + 16, uint64_t(r.rating));
      // At most 15 of the field's 16 bytes are copied, so the last one stays zero and ends the
      // name.
      std::memcpy(rr + 24, r.gamertag.data(), r.gamertag.size() < 15 ? r.gamertag.size() : 15);
      StoreBe32(rr + 40, uint32_t(r.columns.size()));
      if (!r.columns.empty()) StoreBe32(rr + 44, buffer + uint32_t(column));
      row += 48;
      for (const auto& c : r.columns) {
        uint8_t* cc = out + column;
        column += 24;
        StoreBe16(cc, c.id);
        cc[8] = c.value.type;
        // The type decides the width written at offset 16: 32 bits for 0, 1 and 5, 64 bits for 2,
        // 3 and 7, and a length with a pointer for 4 and 6. An unlisted type keeps its type byte
        // and a zero value.
        switch (c.value.type) {
          case 0:
          case 1:
            StoreBe32(cc + 16, uint32_t(c.value.integer));
            break;
          case 2:
          case 7:
            StoreBe64(cc + 16, uint64_t(c.value.integer));
            break;
          case 3: {
            uint64_t bits;
            std::memcpy(&bits, &c.value.real, 8);
            StoreBe64(cc + 16, bits);
            break;
          }
          case 5: {
            const float f = float(c.value.real);
            uint32_t bits;
            std::memcpy(&bits, &f, 4);
            StoreBe32(cc + 16, bits);
            break;
          }
          case 4: {
            // Two bytes per character plus a terminator, so "abc" takes 8. If that does not fit,
            // the break leaves only the switch: this cell keeps length 0 and a null pointer, and a
            // later, shorter value may still be placed.
            const uint64_t bytes = 2 * (uint64_t(c.value.text.size()) + 1);
            if (data + bytes > size) break;
            for (size_t k = 0; k < c.value.text.size(); ++k) {
              const uint8_t b = uint8_t(c.value.text[k]);
              // Each byte from 0x80 up becomes one question mark, so a character encoded in two
              // such bytes shows as two.
              StoreBe16(out + data + 2 * k, b >= 0x80 ? uint16_t('?') : uint16_t(b));
            }
            StoreBe32(cc + 16, uint32_t(bytes));
            StoreBe32(cc + 20, buffer + uint32_t(data));
            data += bytes;
            break;
          }
          case 6: {
            const uint64_t bytes = c.value.text.size();
            if (bytes == 0 || data + bytes > size) break;
            std::memcpy(out + data, c.value.text.data(), bytes);
            StoreBe32(cc + 16, uint32_t(bytes));
            StoreBe32(cc + 20, buffer + uint32_t(data));
            data += bytes;
            break;
          }
          default:
            break;
        }
      }
    }
  }
  return 0;
}

bool QnetStats_Enabled() { return g_enabled; }
bool QnetStats_Running() { return g_running.load(std::memory_order_acquire); }

// Needs a variable value that begins with 1, and does nothing when already enabled. The running
// flag is raised before the thread starts, since CompletionThread would otherwise leave its loop
// at once.
void QnetStats_Start() {
  const char* online = std::getenv("TG_QNET_ONLINE");
  if (g_enabled || online == nullptr || online[0] != '1') return;
  g_enabled = true;
  g_running.store(true, std::memory_order_release);
  *g_thread = std::thread(CompletionThread);
  std::fprintf(stderr,
               "[kernel] [qnet] leaderboards enabled: XUserReadStats and the stats enumerator are "
               "handled\n");
}

void QnetStats_StartReadTest() {
  if (!g_readTest->joinable()) *g_readTest = std::thread(OnlineReadTest);
}

// Lowers the flag first so that both threads can end, then joins them. The join also prepares for
// another Start: assigning to a std::thread that is still joinable ends the process.
void QnetStats_Shutdown() {
  if (!g_enabled) return;
  g_running.store(false, std::memory_order_release);
  if (g_thread->joinable()) g_thread->join();
  // The read test sees the flag at its next wait step and never calls the client again.
  if (g_readTest->joinable()) g_readTest->join();
  g_enabled = false;
}

// Forgets the queued reads without completing their overlappeds.
void QnetStats_ResetForTest() {
  std::lock_guard lock(g_mutex);
  g_pending.clear();
}

void QnetStats_RoundForTest() { CompletionRound(); }
void QnetStats_EnableForTest(bool on) { g_enabled = on; }

// Returns whether the message was handled; result is written only then. For a read, a result of 0
// means queued, with the outcome to follow in the overlapped. A flush has nothing to send and
// completes at once.
bool QnetStats_Dispatch(uint32_t message, uint8_t* buffer, uint32_t size, uint32_t overlapped,
                        uint32_t* result) {
  if (!g_enabled) return false;
  if (message == kMsgReadStats) {
    *result = ReadStatsMessage(buffer, size, overlapped);
    return true;
  }
  if (message == kMsgFlushStats) {
    CompleteWith(overlapped, 0, 0);
    *result = 0;
    return true;
  }
  return false;
}

// Validates the request and stores it in a new kernel object; nothing is sent until
// QnetStats_Enumerate. Both outputs are zeroed early, so a refused call leaves no stale handle or
// size behind.
uint32_t QnetStats_CreateEnumerator(uint32_t titleId, uint32_t kind, uint64_t pivot, uint32_t rows,
                                    uint32_t specCount, const uint8_t* specs, be<uint32_t>* sizeOut,
                                    be<uint32_t>* handleOut) {
  if (handleOut != nullptr) *handleOut = 0u;
  if (sizeOut == nullptr) return kErrorInvalidParameter;
  *sizeOut = 0u;
  if (specs == nullptr || handleOut == nullptr) return kErrorInvalidParameter;
  if (rows < 1 || rows > 100 || specCount < 1 || specCount > kMaxSpecs)
    return kErrorInvalidParameter;
  qnet::Client::StatsReadRequest request;
  if (!ReadSpecs(specs, specCount, request.specs)) return kErrorInvalidParameter;
  request.title_id = titleId;
  if (kind == 1 || kind == 2) {
    request.shape = qnet::Client::StatsReadRequest::ByRank;
    // Only the low 32 bits of the pivot are a rank. Ranks start at 1, so 0 is read as the top.
    request.rank_start = uint32_t(pivot) != 0 ? uint32_t(pivot) : 1;
  } else if (kind == 0) {
    // The player's own XUID asks for the rows around that player, while another XUID asks for that
    // one player. The zero test keeps a zero pivot from matching if TgQnet_Xuid also returns zero.
    if (pivot != 0 && pivot == TgQnet_Xuid(0)) {
      request.shape = qnet::Client::StatsReadRequest::AroundMe;
    } else {
      request.shape = qnet::Client::StatsReadRequest::ByXuid;
      request.xuids.push_back(pivot);
    }
  } else {
    std::fprintf(stderr, "[kernel] [qnet] stats enumerator kind %u is not supported\n", kind);
    return kErrorInvalidParameter;
  }
  request.row_count = rows;
  auto* e = CreateKernelObject<StatsEnumerator>();
  if (e == nullptr) return kErrorFunctionFailed;
  // Computed before the request is moved into the object, because the specs are no longer usable
  // here afterwards.
  const uint32_t required = uint32_t(WrapperBufferSize(rows, request.specs));
  e->request = std::move(request);
  e->requiredSize = required;
  const uint32_t handle = KernelHandleOf(e);
  *sizeOut = required;
  *handleOut = handle;
  std::fprintf(stderr,
               "[kernel] [qnet] stats enumerator %08X: kind %u from %llu, %u row(s), %u view(s), "
               "%u-byte buffer\n",
               handle, kind, static_cast<unsigned long long>(pivot), rows, specCount, required);
  return 0;
}

// Returns false, with result untouched, when the handle is not a stats enumerator. Otherwise the
// call is handled, and with an overlapped the result is always kErrorIoPending, the real outcome
// going into the overlapped.
bool QnetStats_Enumerate(uint32_t handle, uint32_t buffer, uint32_t bufferSize,
                         be<uint32_t>* itemsReturned, uint32_t overlapped, uint32_t* result) {
  if (!IsKernelHandleValue(handle)) return false;
  if (LookupKernelObject<StatsEnumerator>(handle) == nullptr || !ReferenceKernelObject(handle))
    return false;
  // Looked up again now that a reference is held, since the handle may have been closed between
  // the first lookup and the reference. The DestroyKernelObject calls in this function give that
  // reference back.
  auto* e = LookupKernelObject<StatsEnumerator>(handle);
  if (e == nullptr) {
    DestroyKernelObject(handle);
    return false;
  }
  if (itemsReturned != nullptr) *itemsReturned = 0u;
  // The outcome, completed into the overlapped when there is one.
  auto refuse = [&](uint32_t code) {
    if (overlapped != 0) {
      CompleteWith(overlapped, code, 0);
      *result = kErrorIoPending;
    } else {
      *result = code;
    }
  };
  if (buffer == 0 || bufferSize < e->requiredSize) {
    refuse(kErrorInsufficientBuffer);
  } else if (GuestRange(buffer, bufferSize) == nullptr) {
    refuse(kErrorInvalidParameter);
  } else if (e->issued.load()) {
    refuse(kErrorNoMoreFiles);
  } else if (!QnetPort().online()) {
    refuse(kXOnlineNotLoggedOn);
  } else if (overlapped == 0) {
    *result = kErrorFunctionFailed;
  } else {
    // An enumerator yields one batch. The next call finds this flag set and gets
    // kErrorNoMoreFiles.
    e->issued.store(true);
    PendingRead read;
    read.overlapped = overlapped;
    read.buffer = buffer;
    read.size = bufferSize;
    read.specs = e->request.specs;
    read.items = 1;
    read.label = "XEnumerate(stats)";
    const uint32_t code = Begin(std::move(read), e->request);
    // A read that Begin refused is not in the queue, so no round would ever complete it.
    if (code != 0) CompleteWith(overlapped, code, 0);
    *result = kErrorIoPending;
  }
  DestroyKernelObject(handle);
  return true;
}
