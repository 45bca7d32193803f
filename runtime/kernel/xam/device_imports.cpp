// The storage devices the title sees: one hard disk, device 1, and no selector interface.
#include <cstring>

#include "runtime/cpu/core/imports.h"
#include "runtime/kernel/xam/kbm/input.h"
#include "runtime/kernel/xam/xam_internal.h"

namespace {
constexpr uint32_t kHardDisk = 1;
constexpr uint32_t kNotConnected = 1167;
// The name starts at byte 24, which leaves 56 bytes, or 28 UTF-16 units including the terminator.
constexpr uint32_t kDeviceRecordBytes = 80;
// 16 GiB in total, of which the next constant reports 8 GiB as free.
constexpr uint64_t kTotalBytes = 0x400000000ull;
constexpr uint64_t kFreeBytes = 0x200000000ull;
}  // namespace

TG_IMPORT(XamContentGetDeviceData) {
  GuestArgs a{ctx, base};
  uint8_t* record = a.Ptr<uint8_t>(2, kDeviceRecordBytes);
  if (record == nullptr) return GuestResult(ctx, kStatusInvalidParameter);
  // Cleared before the device check, so an unknown device leaves a zeroed record. The name below
  // also gets its terminator from this.
  std::memset(record, 0, kDeviceRecordBytes);
  if (a.U32(1) != kHardDisk) return GuestResult(ctx, kNotConnected);
  *reinterpret_cast<be<uint32_t>*>(record) = kHardDisk;
  *reinterpret_cast<be<uint32_t>*>(record + 4) = kHardDisk;
  *reinterpret_cast<be<uint64_t>*>(record + 8) = kTotalBytes;
  *reinterpret_cast<be<uint64_t>*>(record + 16) = kFreeBytes;
  auto* name = reinterpret_cast<be<uint16_t>*>(record + 24);
  for (const char* c = "HDD"; *c != 0; ++c) *name++ = uint16_t(*c);
  GuestResult(ctx, 0);
}

TG_IMPORT(XamContentGetDeviceState) {
  GuestArgs a{ctx, base};
  // With an overlapped record the call itself returns pending, and this status, not-connected
  // included, goes into the record instead.
  const uint32_t status = a.U32(1) == kHardDisk ? 0 : kNotConnected, overlapped = a.U32(2);
  if (!Xam_OverlappedUsable(overlapped)) return GuestResult(ctx, kStatusInvalidParameter);
  if (overlapped == 0) return GuestResult(ctx, status);
  Xam_CompleteOverlapped(overlapped, status, 0);
  GuestResult(ctx, kXamPending);
}

TG_IMPORT(XamShowDeviceSelectorUI) {
  GuestArgs a{ctx, base};
  const uint32_t overlapped = a.U32(6);
  if (!Xam_OverlappedUsable(overlapped)) return GuestResult(ctx, kStatusInvalidParameter);
  // No dialog opens; the disk is chosen at once. The id is stored before the completion, so a
  // title that sees the request finished finds the device already filled in.
  if (auto* device = a.Ptr<be<uint32_t>>(5, 4)) *device = kHardDisk;
  if (overlapped == 0) return GuestResult(ctx, 0);
  Xam_CompleteOverlapped(overlapped, 0, 0);
  GuestResult(ctx, kXamPending);
}
