// A silent voice endpoint: chat registration succeeds and no audio is carried.
#include <atomic>
#include <cstdio>

#include "runtime/cpu/core/imports.h"

namespace {
// Gives the title one fixed voice handle and answers each later voice call with 0, keeping no
// state per endpoint.
constexpr uint32_t kVoiceHandle = 0xF0000001u;
}  // namespace

TG_IMPORT(XamVoiceCreate) {
  GuestArgs a{ctx, base};
  // A null out pointer is tolerated: the call still returns 0.
  if (auto* out = a.Ptr<be<uint32_t>>(3, 4)) *out = kVoiceHandle;
  static std::atomic<bool> reported{false};
  // The atomic exchange lets exactly one caller print, even when two threads create endpoints at
  // once.
  if (!reported.exchange(true))
    std::fprintf(stderr,
                 "[kernel] [voice] XamVoiceCreate -> a SILENT no-op voice endpoint (handle %08X): "
                 "co-op chat registration succeeds, no audio is carried — use Discord/party chat\n",
                 kVoiceHandle);
  GuestResult(ctx, 0);
}

TG_IMPORT(XamVoiceClose) { GuestResult(ctx, 0); }
TG_IMPORT(XamVoiceSubmitPacket) { GuestResult(ctx, 0); }
TG_IMPORT(XamVoiceHeadsetPresent) { GuestResult(ctx, 0); }
