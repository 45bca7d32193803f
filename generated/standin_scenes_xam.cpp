// Scenes of the XAM services for one offline player: users and profile settings,
// notifications and sessions, application messages, tasks, voice, the network library and
// the storage devices.
#include <cstring>

#include "standin.h"

namespace {
// Guest stack each scene reserves, while the task callback takes only 0x100. Scenes place their
// locals from r1 + 0x100 up, which keeps them clear of the argument slot at r1 + 0x54.
constexpr uint32_t kFrame = 0x1000;
// Guest address of sub_829B75F0 below. XamTaskSchedule gets the callback as this number, so the
// two must change together.
constexpr uint32_t kTaskCallback = 0x829B75F0;
constexpr uint32_t kStringSetting = 0x4064000A;

// Uses `ctx` and `base` from the caller's scope, so a function that calls it must have parameters
// with those names. All these calls pass the same return address.
#define K(name, ...) Kcall(ctx, base, STANDIN_THUNK(name), {__VA_ARGS__}, 0x829B7404)

// The bound is `<=` so that the terminating zero is copied too.
void PutText(uint8_t* base, uint32_t at, const char* text) {
  for (size_t i = 0; i <= std::strlen(text); ++i) PPC_STORE_U8(at + uint32_t(i), uint8_t(text[i]));
}

// A cleared overlapped record naming `event`.
uint32_t Overlapped(uint8_t* base, uint32_t at, uint32_t event) {
  // The messages scene below shows the fields: status at 0, length at 4, event at 12 and extended
  // error at 24. An `event` of 0 names none.
  StandinFill(base, at, 28, 0);
  PPC_STORE_U32(at + 12, event);
  return at;
}

// Returns the handle, or 0 on failure. Type 1 is an auto-reset event and it starts unsignaled, so
// a later successful wait proves that something set it.
uint32_t NewEvent(PPCContext& ctx, uint8_t* base, uint32_t out) {
  return K(NtCreateEvent, out, 0, 1, 0) == 0 ? PPC_LOAD_U32(out) : 0;
}

// Creates a file of a few bytes at a guest path; false when that fails.
bool WriteMarker(PPCContext& ctx, uint8_t* base, uint32_t scratch, const char* path) {
  // The text has 0x60 bytes before `out` begins, so a path can be at most 95 characters long.
  const uint32_t attributes = scratch, name = scratch + 0x10, text = scratch + 0x20,
                 out = scratch + 0x80, iosb = scratch + 0x88;
  PutText(base, text, path);
  PPC_STORE_U32(attributes, 0);
  PPC_STORE_U32(attributes + 4, name);
  PPC_STORE_U32(attributes + 8, 0);
  // The length leaves out the terminator and the maximum length includes it: "xmsg:\marker.bin"
  // gives 16 and 17.
  PPC_STORE_U16(name, uint16_t(std::strlen(path)));
  PPC_STORE_U16(name + 2, uint16_t(std::strlen(path) + 1));
  PPC_STORE_U32(name + 4, text);
  // The first eight arguments travel in r3 to r10; the ninth is read from the stack at r1 + 0x54,
  // so it must be stored before the call.
  PPC_STORE_U32(ctx.r1.u32 + 0x54, 0x40);  // options: a file, not a directory
  // Disposition 5 creates the file or overwrites an old one, so a marker left by an earlier run
  // does no harm.
  if (K(NtCreateFile, out, 0x40000000u, attributes, iosb, 0, 0, 1, 5) != 0) return false;
  const uint32_t h = PPC_LOAD_U32(out);
  // The content is just the first four characters of the path. The handle is closed whether or not
  // the write succeeds.
  const bool wrote = K(NtWriteFile, h, 0, 0, 0, iosb, text, 4, 0) == 0;
  K(NtClose, h);
  return wrote;
}

// Waits up to a second for a handle.
uint32_t WaitSecond(PPCContext& ctx, uint8_t* base, uint32_t handle, uint32_t scratch) {
  // A negative timeout is relative and counts 100 ns units, so 10,000,000 of them make one second.
  // The 8 bytes at `scratch` are overwritten.
  PPC_STORE_U64(scratch, uint64_t(-10'000'000ll));
  return K(NtWaitForSingleObjectEx, handle, 1, 0, scratch);
}
}  // namespace

// User 0 signed in locally, no one else; profile settings by size, defaults and overlapped.
PPC_FUNC_IMPL(sub_829B7400) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t sp = ctx.r1.u32, out = sp + 0x100, ids = sp + 0x110, size = sp + 0x120,
                 ov = sp + 0x140, evOut = sp + 0x160, results = sp + 0x200;
  STANDIN_CHECK(K(XamUserGetSigninState, 0) == 1 && K(XamUserGetSigninState, 1) == 0, 1);
  StandinFill(base, out, 8, 0xEE);
  STANDIN_CHECK(K(XamUserGetName, 0, out, 4) == 0, 2);
  // With room for 4 bytes the name is cut to "Pla" and a zero. The fifth byte must keep its 0xEE
  // fill, which shows that the call stayed within the size.
  STANDIN_CHECK(PPC_LOAD_U32(out) == 0x506C6100 && PPC_LOAD_U8(out + 4) == 0xEE, 3);
  // 1317 is ERROR_NO_SUCH_USER.
  STANDIN_CHECK(K(XamUserGetName, 1, out, 4) == 1317, 4);
  STANDIN_CHECK(K(XamUserGetXUID, 0, 0, out) == 0 && PPC_LOAD_U64(out) == 0xE000000000000001ull, 5);
  STANDIN_CHECK(K(XamUserGetSigninInfo, 0, 1, out) == 0 && PPC_LOAD_U64(out) == 0, 6);
  PPC_STORE_U32(out, 0xEEEEEEEE);
  STANDIN_CHECK(K(XamUserCheckPrivilege, 0, 0xFC, out) == 0 && PPC_LOAD_U32(out) == 0, 7);
  STANDIN_CHECK(K(XamUserCreateStatsEnumerator, 0, 1, 0, 1, 1, ids, size, out) == 0xC0000002u, 8);
  PPC_STORE_U32(ids, 0x1004000E);
  PPC_STORE_U32(ids + 4, kStringSetting);
  // 80 bytes are too few: an 8-byte header and two 40-byte entries need 88. The call must answer
  // 122 (ERROR_INSUFFICIENT_BUFFER) and store 88 in `size`, which the next read then uses.
  PPC_STORE_U32(size, 80);
  // Ninth argument, the overlapped record. Zero makes the reads below answer directly, and the
  // slot keeps its value for both of them.
  PPC_STORE_U32(sp + 0x54, 0);
  STANDIN_CHECK(K(XamUserReadProfileSettings, 0, 0, 0, 0, 2, ids, size, results) == 122, 9);
  STANDIN_CHECK(PPC_LOAD_U32(size) == 88, 10);
  StandinFill(base, results, 88, 0xEE);
  STANDIN_CHECK(K(XamUserReadProfileSettings, 0, 0, 0, 0, 2, ids, size, results) == 0, 11);
  STANDIN_CHECK(PPC_LOAD_U32(results) == 2 && PPC_LOAD_U32(results + 8 + 32) == 100, 12);
  // The second entry starts at 8 + 40 = 48. Its value bytes at 32 must be zero, since the string
  // setting has no text by default.
  STANDIN_CHECK(PPC_LOAD_U32(results + 48 + 16) == kStringSetting, 13);
  STANDIN_CHECK(StandinAllBytes(base, results + 48 + 32, 8, 0), 14);
  const uint32_t ev = NewEvent(ctx, base, evOut);
  STANDIN_CHECK(ev != 0, 15);
  PPC_STORE_U32(sp + 0x54, Overlapped(base, ov, ev));
  // With an overlapped record the same read returns 997 (ERROR_IO_PENDING), yet status and length
  // must already be in the record when it returns.
  STANDIN_CHECK(K(XamUserReadProfileSettings, 0, 0, 0, 0, 2, ids, size, results) == 997, 16);
  STANDIN_CHECK(PPC_LOAD_U32(ov) == 0 && PPC_LOAD_U32(ov + 4) == 88, 17);
  STANDIN_CHECK(WaitSecond(ctx, base, ev, out) == 0, 18);
  STANDIN_CHECK(K(XamGetOverlappedResult, ov, out, 1) == 0 && PPC_LOAD_U32(out) == 88, 19);
  K(NtClose, ev);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B7400);

// A listener drained empty, handles that are not listeners, a session handle found again.
PPC_FUNC_IMPL(sub_829B7480) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t sp = ctx.r1.u32, out = sp + 0x100, evOut = sp + 0x110;
  const uint32_t listener = K(XamNotifyCreateListener, 2);
  STANDIN_CHECK(listener != 0, 1);
  // Nonzero fill, so the zeros in check 3 must have been written by the call.
  PPC_STORE_U32(out, 0xEEEEEEEE);
  PPC_STORE_U32(out + 4, 0xEEEEEEEE);
  STANDIN_CHECK(K(XNotifyGetNext, listener, 0, out, out + 4) == 0, 2);
  STANDIN_CHECK(PPC_LOAD_U32(out) == 0 && PPC_LOAD_U32(out + 4) == 0, 3);
  const uint32_t ev = NewEvent(ctx, base, evOut);
  // An event is a valid handle of the wrong kind; it must read as having no notification.
  STANDIN_CHECK(ev != 0 && K(XNotifyGetNext, ev, 0, out, out + 4) == 0, 4);
  K(NtClose, ev);
  STANDIN_CHECK(K(XamSessionCreateHandle, out) == 0, 5);
  const uint32_t session = PPC_LOAD_U32(out);
  STANDIN_CHECK(K(XamSessionRefObjByHandle, session, out + 4) == 0, 6);
  STANDIN_CHECK(PPC_LOAD_U32(out + 4) == session, 7);
  // The listener is still open here, so STATUS_INVALID_HANDLE comes from its kind and not from a
  // closed handle.
  STANDIN_CHECK(K(XamSessionRefObjByHandle, listener, out + 4) == 0xC0000008u, 8);
  K(NtClose, session);
  K(NtClose, listener);
  STANDIN_CHECK(K(XNotifyGetNext, listener, 0, out, out + 4) == 0, 9);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B7480);

// Application messages: an achievement, a statistics write, a user context, a refusal, the
// content enumeration message and the completion imports.
PPC_FUNC_IMPL(sub_829B7500) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t sp = ctx.r1.u32, request = sp + 0x100, array = sp + 0x120, ov = sp + 0x140,
                 evOut = sp + 0x160, view = sp + 0x170, props = sp + 0x180, text = sp + 0x1C0,
                 buffer = sp + 0x400;
  // Two identical entries of user 0 and id 7, so a repeated achievement must be accepted as well.
  PPC_STORE_U32(array, 0);
  PPC_STORE_U32(array + 4, 7);
  PPC_STORE_U32(array + 8, 0);
  PPC_STORE_U32(array + 12, 7);
  PPC_STORE_U32(request, 2);
  PPC_STORE_U32(request + 4, array);
  Overlapped(base, ov, 0);
  STANDIN_CHECK(K(XMsgStartIORequest, 0xFB, 0x000B0008, ov, request, 8) == 0, 1);
  STANDIN_CHECK(PPC_LOAD_U32(ov) == 0 && PPC_LOAD_U32(ov + 4) == 8, 2);
  // One view: an int32 and a UTF-16 text.
  StandinFill(base, props, 48, 0);
  // Each property takes 24 bytes: id at 0, type at 8, value at 16. The text's value is a byte
  // length and a pointer; "ok" is two UTF-16 units, hence 4, without a terminator.
  PPC_STORE_U32(props, 1);
  PPC_STORE_U8(props + 8, 1);
  PPC_STORE_U32(props + 16, 42);
  PPC_STORE_U32(props + 24, 2);
  PPC_STORE_U8(props + 32, 4);
  PPC_STORE_U32(props + 40, 4);
  PPC_STORE_U32(props + 44, text);
  PPC_STORE_U16(text, 'o');
  PPC_STORE_U16(text + 2, 'k');
  PPC_STORE_U32(view, 3);
  PPC_STORE_U32(view + 4, 2);
  PPC_STORE_U32(view + 8, props);
  StandinFill(base, request, 24, 0);
  PPC_STORE_U32(request + 16, 1);
  PPC_STORE_U32(request + 20, view);
  STANDIN_CHECK(K(XMsgStartIORequest, 0xFB, 0x000B0025, 0, request, 24) == 0, 3);
  StandinFill(base, request, 24, 0);
  PPC_STORE_U32(request + 16, 0x8001);
  PPC_STORE_U32(request + 20, 3);
  STANDIN_CHECK(K(XMsgStartIORequest, 0xFB, 0x000B0006, 0, request, 24) == 0, 4);
  STANDIN_CHECK(K(XMsgInProcessCall, 0xFE, 0x00012345, request, 0) == 0x80004005u, 5);
  // The refused message again, now with an overlapped record: the call itself returns 0 and the
  // failure goes into the record's status.
  STANDIN_CHECK(K(XMsgStartIORequest, 0xFE, 0x00012345, ov, request, 24) == 0, 6);
  STANDIN_CHECK(PPC_LOAD_U32(ov) == 0x80004005u, 7);
  // The content application's enumeration message lists a container this scene made.
  const uint32_t rootText = buffer + 0x200, data = buffer;
  StandinFill(base, data, 308, 0);
  PPC_STORE_U32(data, 1);
  PPC_STORE_U32(data + 4, 1);
  PutText(base, data + 264, "TG_STANDIN_MSG");
  PutText(base, rootText, "xmsg");
  PPC_STORE_U32(sp + 0x54, 0);
  STANDIN_CHECK(K(XamContentCreateEx, 0, rootText, data, 4, evOut, 0, 0, 0) == 0, 8);
  // This puts 0x40 into the slot at r1 + 0x54, so a nine-argument call added after it must store
  // its own value there first.
  STANDIN_CHECK(WriteMarker(ctx, base, buffer + 0x400, "xmsg:\\marker.bin"), 8);
  PutText(base, rootText, "xmsg");
  STANDIN_CHECK(K(XamContentClose, rootText, 0) == 0, 9);
  const uint32_t exec = K(RtlImageXexHeaderField, 0, 0x00040006);
  // An image without XEX headers has no such field; the title id compared below is then 0.
  const uint32_t titleId = exec == 0 ? 0 : PPC_LOAD_U32(exec + 12);
  STANDIN_CHECK(K(XamContentCreateEnumerator, 0, 1, 1, 0, 0, evOut) == 0, 10);
  // `evOut` is reused for the private structure next and for an event later, so the enumerator
  // handle must be read out now.
  const uint32_t e = PPC_LOAD_U32(evOut);
  STANDIN_CHECK(K(XamGetPrivateEnumStructureFromHandle, e, evOut) == 0, 11);
  const uint32_t params = request;
  StandinFill(base, params, 32, 0);
  PPC_STORE_U32(params, PPC_LOAD_U32(evOut));
  PPC_STORE_U32(params + 12, buffer);
  PPC_STORE_U32(params + 16, 0x200);
  PPC_STORE_U32(params + 24, evOut + 4);
  uint32_t status, records = 0;
  bool found = false;
  // Each successful call leaves one record in `buffer`. The loop ends on the first nonzero status,
  // which must be 0x80070012, the HRESULT form of ERROR_NO_MORE_FILES. The record cap stops an
  // enumeration that never ends.
  while ((status = K(XMsgInProcessCall, 0xFE, 0x2000E, params, 0)) == 0) {
    STANDIN_CHECK(++records < 4096, 12);
    bool same = true;
    // The name has 14 characters; index 14 compares the terminator, so a longer name with the same
    // start does not match.
    for (uint32_t i = 0; i <= 14; ++i)
      same = same && PPC_LOAD_U8(buffer + 264 + i) == uint8_t("TG_STANDIN_MSG"[i]);
    if (same) found = PPC_LOAD_U32(buffer + 320) == titleId;
  }
  STANDIN_CHECK(status == 0x80070012u && found, 13);
  K(NtClose, e);
  const uint32_t ev = NewEvent(ctx, base, evOut);
  STANDIN_CHECK(ev != 0, 14);
  Overlapped(base, ov, ev);
  // The arguments after the record are status, extended error and length; they must land at 0, 24
  // and 4, and the event must be set.
  K(XMsgCompleteIORequest, ov, 5, 0x1234, 9);
  STANDIN_CHECK(PPC_LOAD_U32(ov) == 5 && PPC_LOAD_U32(ov + 4) == 9, 15);
  STANDIN_CHECK(PPC_LOAD_U32(ov + 24) == 0x1234 && WaitSecond(ctx, base, ev, evOut) == 0, 16);
  K(NtClose, ev);
  // A pending status set by hand: asked not to wait, the call must report 997 at once.
  PPC_STORE_U32(ov, 997);
  STANDIN_CHECK(K(XamGetOverlappedResult, ov, 0, 0) == 997, 17);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B7500);

// The task's callback: stores its r3 (the context) and sets the event named after it.
PPC_FUNC_IMPL(sub_829B75F0) {
  StandinEnterFrame(ctx, base, 0x100);
  // Kept in a local because the kernel call below reuses r3.
  const uint32_t record = ctx.r3.u32;
  // Stored before the event is set, so the scene that wakes on the event finds the word already
  // changed from 0.
  PPC_STORE_U32(record, record);
  K(NtSetEvent, PPC_LOAD_U32(record + 4), 0);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B75F0);

// A task, the silent voice endpoint, the network library offline, and the one hard disk.
PPC_FUNC_IMPL(sub_829B7580) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t sp = ctx.r1.u32, out = sp + 0x100, record = sp + 0x110, ov = sp + 0x120,
                 scratch = sp + 0x140, buffer = sp + 0x200;
  const uint32_t ev = NewEvent(ctx, base, out);
  STANDIN_CHECK(ev != 0, 1);
  PPC_STORE_U32(record, 0);
  PPC_STORE_U32(record + 4, ev);
  // `record` lies in this scene's stack frame, so the task must be done with it before the frame
  // is left; the wait below covers that.
  STANDIN_CHECK(K(XamTaskSchedule, kTaskCallback, record, 0, out) == 0, 2);
  const uint32_t task = PPC_LOAD_U32(out);
  STANDIN_CHECK(WaitSecond(ctx, base, ev, scratch) == 0 && PPC_LOAD_U32(record) == record, 3);
  K(XamTaskCloseHandle, task);
  K(NtClose, ev);
  PPC_STORE_U32(out, 0xEEEEEEEE);
  // A null callback must be refused, and the task handle cleared as well.
  STANDIN_CHECK(K(XamTaskSchedule, 0, record, 0, out) == 0x80004005u && PPC_LOAD_U32(out) == 0, 4);
  STANDIN_CHECK(K(XamVoiceCreate, 0, 0, out) == 0 && PPC_LOAD_U32(out) == 0xF0000001u, 5);
  STANDIN_CHECK(K(XamVoiceHeadsetPresent, PPC_LOAD_U32(out)) == 0, 6);
  STANDIN_CHECK(K(NetDll_XNetStartup, 0, 0) == 0, 7);
  STANDIN_CHECK(K(NetDll_WSAStartup, 0, 0x0202, buffer) == 0, 8);
  STANDIN_CHECK(PPC_LOAD_U16(buffer) == 0x0202 && PPC_LOAD_U16(buffer + 2) == 0x0202, 9);
  // These fields follow the two version words and the 257- and 129-byte strings of WSADATA: 4 +
  // 257 + 129 = 390.
  STANDIN_CHECK(PPC_LOAD_U16(buffer + 390) == 64 && PPC_LOAD_U16(buffer + 392) == 1024, 10);
  StandinFill(base, buffer, 36, 0xEE);
  STANDIN_CHECK(
      K(NetDll_XNetGetTitleXnAddr, 0, buffer) == 1 && StandinAllBytes(base, buffer, 36, 0), 11);
  StandinFill(base, buffer, 32, 0);
  STANDIN_CHECK(K(NetDll_XNetRandom, 0, buffer, 32) == 0, 12);
  // Compares the buffer with its own first byte, so 32 equal bytes fail, including a buffer left
  // at zero.
  STANDIN_CHECK(!StandinAllBytes(base, buffer, 32, PPC_LOAD_U8(buffer)), 13);
  StandinFill(base, buffer, 80, 0xEE);
  STANDIN_CHECK(K(XamContentGetDeviceData, 1, buffer) == 0, 14);
  const uint8_t hdd[30] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,   4, 0,   0, 0,
                           0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 'H', 0, 'D', 0, 'D'};
  // The 30 expected bytes and these 50 zeros cover all 80, so no byte may keep the 0xEE fill.
  bool same = StandinAllBytes(base, buffer + 30, 50, 0);
  for (uint32_t i = 0; i < 30; ++i) same = same && PPC_LOAD_U8(buffer + i) == hdd[i];
  STANDIN_CHECK(same, 15);
  StandinFill(base, buffer, 80, 0xEE);
  // An unknown device gives 1167 (ERROR_DEVICE_NOT_CONNECTED), and its 80 bytes must still be
  // cleared.
  STANDIN_CHECK(
      K(XamContentGetDeviceData, 2, buffer) == 1167 && StandinAllBytes(base, buffer, 80, 0), 16);
  Overlapped(base, ov, 0);
  // A nonzero status beforehand, so the 0 checked next must come from the call, which still
  // returns 997.
  PPC_STORE_U32(ov, 0xEEEE);
  STANDIN_CHECK(K(XamContentGetDeviceState, 1, ov) == 997 && PPC_LOAD_U32(ov) == 0, 17);
  PPC_STORE_U32(out, 0);
  // With no overlapped record the selector must answer at once and pick device 1, the disk read
  // above.
  STANDIN_CHECK(K(XamShowDeviceSelectorUI, 0, 1, 0, 0x1000, out, 0) == 0, 18);
  STANDIN_CHECK(PPC_LOAD_U32(out) == 1, 19);
  K(NetDll_WSACleanup, 0);
  K(NetDll_XNetCleanup, 0);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B7580);
