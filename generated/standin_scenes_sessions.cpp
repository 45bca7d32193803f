// Scenes of the co-op sessions: the refusals of bad session messages with the service
// offline, and one session hosted by account one and joined by account two, two runtimes
// against the scripted service.
#include "standin.h"
#include "standin_online.h"
#include "standin_session_waits.h"

namespace {
// The largest layout below puts 0x1000 bytes of search results at sp + 0x800, ending at sp +
// 0x1800, so 0x2000 leaves room. A details buffer of 1024 bytes at sp + 0x400 ends exactly where
// those results begin; moving or growing either one needs the other checked.
constexpr uint32_t kFrame = 0x2000;
constexpr uint32_t kSetContext = 0x000B0006;
constexpr uint32_t kSetProperty = 0x000B0007;
constexpr uint32_t kCreate = 0x000B0010;
constexpr uint32_t kDelete = 0x000B0011;
constexpr uint32_t kJoinMembers = 0x000B0012;
constexpr uint32_t kLeaveMembers = 0x000B0013;
constexpr uint32_t kStart = 0x000B0014;
constexpr uint32_t kEnd = 0x000B0015;
constexpr uint32_t kSearchById = 0x000B001B;
constexpr uint32_t kSearch = 0x000B001C;
constexpr uint32_t kDetails = 0x000B001D;
constexpr uint32_t kMigrate = 0x000B001E;
constexpr uint64_t kHarborOne = 0x0009000000000019ull;
constexpr uint64_t kHarborTwo = 0x000900000000001Aull;

// XUserSetContext and XUserSetProperty blocks.
void ContextBlock(uint8_t* base, uint32_t at, uint32_t id, uint32_t value) {
  // The first 16 bytes stay zero; the id and the value itself follow at 16 and 20.
  StandinFill(base, at, 24, 0);
  PPC_STORE_U32(at + 16, id);
  PPC_STORE_U32(at + 20, value);
}
// Unlike ContextBlock, `value` here is the guest address of the number, so the caller must store 4
// or 8 bytes there first and pass the matching `size`.
void PropertyBlock(uint8_t* base, uint32_t at, uint32_t id, uint32_t size, uint32_t value) {
  StandinFill(base, at, 32, 0);
  PPC_STORE_U32(at + 16, id);
  PPC_STORE_U32(at + 20, size);
  PPC_STORE_U32(at + 24, value);
}
}  // namespace

// The last argument is the return address handed to the kernel call, the same number as kRet in
// the scene below. It differs per scene, which is why K is undefined and defined again before each
// one.
#define K(name, ...) Kcall(ctx, base, STANDIN_THUNK(name), {__VA_ARGS__}, 0x829BD504)

// TG_QNET_ONLINE=1 QNET_OFFLINE=1 TG_QNET_COOP=1: what is refused at once, and a host create
// that the offline client fails through its overlapped.
PPC_FUNC_IMPL(sub_829BD500) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t sp = ctx.r1.u32, block = sp + 0x100, ov = sp + 0x160, value = sp + 0x180,
                 info = sp + 0x1A0, nonce = sp + 0x1E0, out = sp + 0x200, interval = sp + 0x210,
                 xn = sp + 0x220, poll = sp + 0x250;
  constexpr uint32_t kRet = 0x829BD504, kObject = 0x0000BEEF;
  // An int32 user property is stored at once.
  PPC_STORE_U32(value, 7);
  PropertyBlock(base, block, 0x10000001, 4, value);
  // Starting from 0xAAAAAAAA means the zero read back from the first word comes from the call and
  // is not left over from the setup.
  StandinOverlapped(base, ov, 0xAAAAAAAA);
  STANDIN_CHECK(StandinXgi(ctx, base, kSetProperty, ov, block, 32, kRet) == 0, 1);
  STANDIN_CHECK(PPC_LOAD_U32(ov) == 0, 2);
  // Implausible slots.
  StandinSessionCreateBlock(base, block, kObject, 1, 0, 0, info, nonce);
  // 87 is ERROR_INVALID_PARAMETER. Zero slots in total and 33 public slots are both refused, while
  // the 4 used further down get past this test.
  STANDIN_CHECK(StandinXgi(ctx, base, kCreate, 0, block, 28, kRet) == 87, 3);
  StandinSessionCreateBlock(base, block, kObject, 1, 33, 0, info, nonce);
  STANDIN_CHECK(StandinXgi(ctx, base, kCreate, 0, block, 28, kRet) == 87, 4);
  // No overlapped: refused rather than waited for.
  StandinSessionCreateBlock(base, block, kObject, 1, 4, 0, info, nonce);
  // 1627 is ERROR_FUNCTION_FAILED. The slot count is plausible this time, so the missing
  // overlapped is what decides the result.
  STANDIN_CHECK(StandinXgi(ctx, base, kCreate, 0, block, 28, kRet) == 1627, 5);
  // Blocks one byte short.
  const uint32_t shortBlocks[][2] = {{kCreate, 27},     {kDelete, 15},     {kJoinMembers, 19},
                                     {kSearchById, 19}, {kSearch, 35},     {kDetails, 23},
                                     {kMigrate, 23},    {kSetProperty, 31}};
  // Each size is one less than the message needs, for example 27 for the 28-byte create. The 64
  // zeroed bytes cover the longest of them, and the shared check number 6 does not tell which
  // message failed.
  for (const auto& s : shortBlocks) {
    StandinFill(base, block, 64, 0);
    STANDIN_CHECK(StandinXgi(ctx, base, s[0], 0, block, s[1], kRet) == 87, 6);
  }
  // A session object nobody created.
  StandinSessionObjectBlock(base, block, 16, 0xDEADBEEF);
  // 1168 is ERROR_NOT_FOUND; the two online scenes expect the same code once their session is
  // gone.
  STANDIN_CHECK(StandinXgi(ctx, base, kStart, 0, block, 16, kRet) == 1168, 7);
  // A host create with an overlapped and an event: pending, then failed by the offline client.
  STANDIN_CHECK(K(NtCreateEvent, out, 0, 0, 0) == 0, 8);
  const uint32_t event = PPC_LOAD_U32(out);
  StandinOverlapped(base, ov);
  // The event handle belongs at offset 12 of the overlapped and has to be there before the message
  // is sent, or completion has nothing to signal.
  PPC_STORE_U32(ov + 12, event);
  StandinSessionCreateBlock(base, block, kObject, 1, 4, 0, info, nonce);
  STANDIN_CHECK(StandinXgi(ctx, base, kCreate, ov, block, 28, kRet) == 0, 9);
  // The send itself returns 0 even though the create will fail. The first word may still be 997
  // (ERROR_IO_PENDING) or already the final 1627, so it is read once and both values are accepted.
  const uint32_t first = PPC_LOAD_U32(ov);
  STANDIN_CHECK(first == 997 || first == 1627, 10);
  STANDIN_CHECK(StandinAwaitOverlapped(ctx, base, ov, interval, 25, 2000, kRet) == 1627, 11);
  // A zero timeout makes the wait a poll: it returns 0 only if the event is already signalled by
  // the time the overlapped shows its result.
  PPC_STORE_U64(poll, 0);
  STANDIN_CHECK(K(NtWaitForSingleObjectEx, event, 1, 0, poll) == 0, 12);
  K(NtClose, event);
  // No online address while offline.
  StandinFill(base, xn, 36, 0xAA);
  STANDIN_CHECK(K(NetDll_XNetGetTitleXnAddr, 1, xn) == 1, 13);
  STANDIN_CHECK(StandinAllBytes(base, xn, 36, 0), 14);
  ctx.r3.u64 = 0;
  StandinLeaveFrame(ctx, base);
}

#undef K
#define K(name, ...) Kcall(ctx, base, STANDIN_THUNK(name), {__VA_ARGS__}, 0x829BD604)

// Account one hosts a session of 4 public slots and waits for account two to join it.
PPC_FUNC_IMPL(sub_829BD600) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t sp = ctx.r1.u32, out = sp + 0x100, interval = sp + 0x110, ov = sp + 0x120,
                 handleOut = sp + 0x140, block = sp + 0x160, info = sp + 0x1A0, nonce = sp + 0x1E0,
                 xn = sp + 0x200, value = sp + 0x240, details = sp + 0x400;
  constexpr uint32_t kRet = 0x829BD604;
  STANDIN_CHECK(StandinAwaitXuid(ctx, base, out, interval, kHarborOne, kRet), 1);
  // The contexts and properties every create carries.
  ContextBlock(base, block, 0x800A, 1);
  STANDIN_CHECK(StandinXgi(ctx, base, kSetContext, 0, block, 24, kRet) == 0, 2);
  ContextBlock(base, block, 0x800B, 0);
  STANDIN_CHECK(StandinXgi(ctx, base, kSetContext, 0, block, 24, kRet) == 0, 2);
  PPC_STORE_U32(value, 5);
  PropertyBlock(base, block, 0x10000003, 4, value);
  STANDIN_CHECK(StandinXgi(ctx, base, kSetProperty, 0, block, 32, kRet) == 0, 3);
  // The same scratch word is reused at once, so the previous call must have taken its 5 before
  // returning; the joiner later checks that 5 arrived.
  PPC_STORE_U64(value, 2000);
  PropertyBlock(base, block, 0x20000002, 8, value);
  STANDIN_CHECK(StandinXgi(ctx, base, kSetProperty, 0, block, 32, kRet) == 0, 3);
  const uint32_t object = StandinSessionHandle(ctx, base, handleOut, kRet);
  STANDIN_CHECK(object != 0, 4);
  // Both outputs start at zero so that the non-zero checks after the create show it filled them
  // in.
  StandinFill(base, info, 60, 0);
  StandinFill(base, nonce, 8, 0);
  StandinSessionCreateBlock(base, block, object, 1, 4, 0, info, nonce);
  STANDIN_CHECK(StandinXgiAwait(ctx, base, kCreate, ov, block, 28, interval, 10000, kRet) == 0, 5);
  STANDIN_CHECK(PPC_LOAD_U64(info) != 0, 6);
  // The host's address starts 8 bytes into the info, after the session id. Only its upper 16 bits
  // are fixed. The account id lies 24 bytes into the address, the same offset read from `xn`
  // below.
  STANDIN_CHECK((PPC_LOAD_U32(info + 8) & 0xFFFF0000u) == 0xC6120000u, 7);
  STANDIN_CHECK(PPC_LOAD_U64(info + 8 + 24) == kHarborOne, 8);
  STANDIN_CHECK(PPC_LOAD_U64(nonce) != 0, 9);
  StandinFill(base, xn, 36, 0);
  STANDIN_CHECK(K(NetDll_XNetGetTitleXnAddr, 1, xn) == 0x8A, 10);
  STANDIN_CHECK(PPC_LOAD_U64(xn + 24) == kHarborOne, 11);
  // Details at exactly the needed size, and one byte less (the joiner may arrive between).
  bool exact = false;
  // The size is 128 bytes plus 16 per member: 144 for one, 160 for two. If account two joins after
  // the count was read, asking for 143 still gives 122 (ERROR_INSUFFICIENT_BUFFER) but reports
  // 160, so the round is repeated. The joiner stays until the match starts, so the count can
  // change just once here.
  for (int tries = 0; !exact && tries < 4; ++tries) {
    StandinSessionDetailsBlock(base, block, object, 1024, details);
    STANDIN_CHECK(StandinXgiAwait(ctx, base, kDetails, ov, block, 24, interval, 10000, kRet) == 0,
                  12);
    const uint32_t needed = 128 + 16 * PPC_LOAD_U32(details + 32);
    StandinSessionDetailsBlock(base, block, object, needed - 1, details);
    STANDIN_CHECK(StandinXgiAwait(ctx, base, kDetails, ov, block, 24, interval, 10000, kRet) == 122,
                  13);
    if (PPC_LOAD_U32(details) != needed) continue;
    StandinSessionDetailsBlock(base, block, object, needed, details);
    exact = StandinXgiAwait(ctx, base, kDetails, ov, block, 24, interval, 10000, kRet) == 0 &&
            128 + 16 * PPC_LOAD_U32(details + 32) == needed;
  }
  STANDIN_CHECK(exact, 14);
  // Account two joins.
  const uint32_t joined = StandinAwaitSessionDetails(ctx, base, block, ov, object, details, 32, 2,
                                                     2, interval, 30000, kRet);
  STANDIN_CHECK(joined != kStandinWaitRefused, 15);
  STANDIN_CHECK(joined == kStandinWaitMet, 16);
  // The member pointer is a guest address right behind the 128-byte header. Records are 16 bytes,
  // so the second is at 144. The word at 8 in a record is 0 for the local user and all ones for
  // the member on the other runtime.
  STANDIN_CHECK(PPC_LOAD_U32(details + 124) == details + 128, 17);
  STANDIN_CHECK(PPC_LOAD_U64(details + 144) == kHarborTwo, 18);
  STANDIN_CHECK(PPC_LOAD_U32(details + 144 + 8) == 0xFFFFFFFFu, 19);
  STANDIN_CHECK(PPC_LOAD_U64(details + 128) == kHarborOne, 20);
  STANDIN_CHECK(PPC_LOAD_U32(details + 128 + 8) == 0, 21);
  // The details wait used `block` for its own request, so it is built again; start and end can
  // then share it.
  StandinSessionObjectBlock(base, block, 16, object);
  STANDIN_CHECK(StandinXgiAwait(ctx, base, kStart, ov, block, 16, interval, 10000, kRet) == 0, 22);
  STANDIN_CHECK(StandinXgiAwait(ctx, base, kEnd, ov, block, 16, interval, 10000, kRet) == 0, 23);
  // The joiner leaves before the session goes.
  const uint32_t left = StandinAwaitSessionDetails(ctx, base, block, ov, object, details, 32, 1, 1,
                                                   interval, 30000, kRet);
  STANDIN_CHECK(left != kStandinWaitRefused, 24);
  STANDIN_CHECK(left == kStandinWaitMet, 25);
  StandinSessionObjectBlock(base, block, 16, object);
  STANDIN_CHECK(StandinXgiAwait(ctx, base, kDelete, ov, block, 16, interval, 10000, kRet) == 0, 26);
  // The handle is still open at this point, so 1168 shows that the delete removed the session
  // behind it.
  STANDIN_CHECK(StandinXgi(ctx, base, kStart, 0, block, 16, kRet) == 1168, 27);
  K(NtClose, object);
  ctx.r3.u64 = 0;
  StandinLeaveFrame(ctx, base);
}

#undef K
#define K(name, ...) Kcall(ctx, base, STANDIN_THUNK(name), {__VA_ARGS__}, 0x829BD704)

// Account two searches until account one's session shows, joins it and leaves again.
PPC_FUNC_IMPL(sub_829BD700) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t sp = ctx.r1.u32, out = sp + 0x100, interval = sp + 0x110, ov = sp + 0x120,
                 handleOut = sp + 0x140, block = sp + 0x160, info = sp + 0x1A0, nonce = sp + 0x1E0,
                 privateFlag = sp + 0x1F0, details = sp + 0x400, results = sp + 0x800;
  constexpr uint32_t kRet = 0x829BD704, kResultsBytes = 0x1000;
  STANDIN_CHECK(StandinAwaitXuid(ctx, base, out, interval, kHarborTwo, kRet), 1);
  // Receives the guest address of the matching entry, and is read through only after the three
  // checks on `found` have passed.
  uint32_t entry = 0;
  const uint32_t found = StandinAwaitHostedSession(ctx, base, block, ov, results, kResultsBytes,
                                                   kHarborOne, true, interval, 20000, kRet, &entry);
  STANDIN_CHECK(found != kStandinWaitRefused, 2);
  STANDIN_CHECK(found != kStandinWaitBadResults, 3);
  STANDIN_CHECK(found == kStandinWaitMet, 4);
  // The entry's counts and pointers: open slots, then its contexts and properties.
  STANDIN_CHECK(PPC_LOAD_U32(entry + 64) == 0, 5);  // no private slots open
  const uint32_t properties = PPC_LOAD_U32(entry + 76), contexts = PPC_LOAD_U32(entry + 80);
  STANDIN_CHECK(contexts == 2 && properties == 2, 6);
  const uint32_t contextsAt = PPC_LOAD_U32(entry + 88), propertiesAt = PPC_LOAD_U32(entry + 84);
  // Two contexts of 8 bytes each take 16 bytes, and the properties begin directly after them.
  STANDIN_CHECK(contextsAt > entry && contextsAt + 16 == propertiesAt, 7);
  STANDIN_CHECK(PPC_LOAD_U32(contextsAt) == 0x800A && PPC_LOAD_U32(contextsAt + 4) == 1, 8);
  STANDIN_CHECK(PPC_LOAD_U32(contextsAt + 8) == 0x800B, 9);
  // A property record is 24 bytes: id at 0, type byte at 8 (1 for int32), value at 16. The second
  // record's value is therefore at 24 + 16.
  STANDIN_CHECK(PPC_LOAD_U32(propertiesAt) == 0x10000003 && PPC_LOAD_U8(propertiesAt + 8) == 1, 10);
  STANDIN_CHECK(PPC_LOAD_U32(propertiesAt + 16) == 5, 11);
  STANDIN_CHECK(PPC_LOAD_U32(propertiesAt + 24) == 0x20000002, 12);
  STANDIN_CHECK(PPC_LOAD_U64(propertiesAt + 24 + 16) == 2000, 13);
  // Join with the entry's session info.
  for (uint32_t i = 0; i < 60; ++i) PPC_STORE_U8(info + i, PPC_LOAD_U8(entry + i));
  const uint64_t session = PPC_LOAD_U64(info);
  const uint32_t object = StandinSessionHandle(ctx, base, handleOut, kRet);
  STANDIN_CHECK(object != 0 && session != 0, 14);
  // The fourth argument is 0 where the host passes 1, so `info` is input here and its session id
  // must come back unchanged.
  StandinSessionCreateBlock(base, block, object, 0, 4, 0, info, nonce);
  STANDIN_CHECK(StandinXgiAwait(ctx, base, kCreate, ov, block, 28, interval, 10000, kRet) == 0, 15);
  STANDIN_CHECK(PPC_LOAD_U64(info) == session, 16);
  // The join block carries the address of this flag. Zero fits a session created with 4 public and
  // no private slots.
  PPC_STORE_U8(privateFlag, 0);
  StandinSessionObjectBlock(base, block, 20, object, privateFlag);
  STANDIN_CHECK(StandinXgiAwait(ctx, base, kJoinMembers, ov, block, 20, interval, 10000, kRet) == 0,
                17);
  StandinSessionDetailsBlock(base, block, object, 1024, details);
  STANDIN_CHECK(StandinXgiAwait(ctx, base, kDetails, ov, block, 24, interval, 10000, kRet) == 0,
                18);
  STANDIN_CHECK(PPC_LOAD_U32(details + 32) == 2, 19);
  // Stay until the host has seen both members and started the match.
  const uint32_t started = StandinAwaitSessionDetails(ctx, base, block, ov, object, details, 40, 2,
                                                      0xFFFFFFFFu, interval, 30000, kRet);
  STANDIN_CHECK(started != kStandinWaitRefused, 22);
  STANDIN_CHECK(started == kStandinWaitMet, 23);
  // Leaving brings the host's member count back to 1, which it waits for before deleting the
  // session.
  StandinSessionObjectBlock(base, block, 20, object);
  STANDIN_CHECK(
      StandinXgiAwait(ctx, base, kLeaveMembers, ov, block, 20, interval, 10000, kRet) == 0, 20);
  StandinSessionObjectBlock(base, block, 16, object);
  // Leaving was enough to detach this side's object: without any delete, a start on the still open
  // handle finds no session.
  STANDIN_CHECK(StandinXgi(ctx, base, kStart, 0, block, 16, kRet) == 1168, 21);
  K(NtClose, object);
  ctx.r3.u64 = 0;
  StandinLeaveFrame(ctx, base);
}

PPC_WEAK_FUNC(sub_829BD500);
PPC_WEAK_FUNC(sub_829BD600);
PPC_WEAK_FUNC(sub_829BD700);
