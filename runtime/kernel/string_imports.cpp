// Counted strings, 8/16-bit character conversion, word fill and compare, and the
// NTSTATUS to Win32 error mapping.
#include <algorithm>

#include "runtime/cpu/core/imports.h"
#include "runtime/kernel/rtl.h"

uint32_t RtlNtStatusToDosError_x(uint32_t status) {
  switch (status) {
    case 0x00000000u:
      return 0;
    case 0x00000102u:
      return 1460;
    case 0x80000006u:
      return 12;
    case 0xC0000008u:
      return 6;
    case 0xC000000Eu:
      return 3;
    case 0xC000000Fu:
    case 0xC0000034u:
      return 2;
    case 0xC0000011u:
      return 38;
    case 0xC0000017u:
      return 14;
    case 0xC0000023u:
      return 122;
    default:
      return 317;
  }
}

TG_IMPORT(RtlInitAnsiString) {
  GuestArgs a{ctx, base};
  auto* str = a.Ptr<_XANSI_STRING>(1);
  if (str == nullptr) return;
  uint32_t source = a.U32(2);
  if (source == 0) {
    str->Length = 0;
    str->MaximumLength = 0;
    str->Buffer = 0;
    return;
  }
  // Kept below 0xFFFF so that the maximum (length + 1) still fits its 16 bits.
  auto length = uint16_t(GuestStringLength(base, source, 0xFFFE));
  str->Length = length;
  str->MaximumLength = uint16_t(length + 1);
  str->Buffer = source;
}

namespace {
// The shared arguments of the two conversions: r3 destination, r4 its size in bytes,
// r5 bytes written out, r6 source, r7 its size in bytes.
struct Conversion {
  uint32_t dest, destBytes, source, sourceBytes;
  be<uint32_t>* written;

  explicit Conversion(const GuestArgs& a)
      : dest(a.U32(1)),
        destBytes(a.U32(2)),
        source(a.U32(4)),
        sourceBytes(a.U32(5)),
        written(a.Ptr<be<uint32_t>>(3)) {}
  // A conversion with characters to move but nowhere to take or put them is refused.
  bool Refused(uint32_t n) const { return n > 0 && (dest == 0 || source == 0); }
  void Finish(PPCContext& ctx, uint32_t bytesWritten) const {
    if (written != nullptr) *written = bytesWritten;
    GuestResult(ctx, 0);
  }
};
}  // namespace

TG_IMPORT(RtlMultiByteToUnicodeN) {
  Conversion c(GuestArgs{ctx, base});
  uint32_t n = std::min(c.destBytes / 2, c.sourceBytes);
  if (c.Refused(n)) return GuestResult(ctx, 0xC000000Du);
  for (uint32_t i = 0; i < n; ++i) PPC_STORE_U16(c.dest + 2 * i, PPC_LOAD_U8(c.source + i));
  c.Finish(ctx, 2 * n);
}

TG_IMPORT(RtlUnicodeToMultiByteN) {
  Conversion c(GuestArgs{ctx, base});
  uint32_t n = std::min(c.sourceBytes / 2, c.destBytes);
  if (c.Refused(n)) return GuestResult(ctx, 0xC000000Du);
  for (uint32_t i = 0; i < n; ++i) {
    uint16_t ch = PPC_LOAD_U16(c.source + 2 * i);
    PPC_STORE_U8(c.dest + i, ch < 256 ? uint8_t(ch) : uint8_t('?'));
  }
  c.Finish(ctx, n);
}

TG_IMPORT(RtlUpcaseUnicodeChar) {
  uint32_t c = GuestArgs{ctx, base}.U32(1);
  GuestResult(ctx, c >= 0x61 && c <= 0x7A ? c - 0x20 : c);
}

TG_IMPORT(RtlCompareMemoryUlong) {
  GuestArgs a{ctx, base};
  uint32_t source = a.U32(1);
  uint32_t words = a.U32(2) / 4;
  uint32_t pattern = a.U32(3);
  uint32_t matched = 0;
  if (source != 0)
    while (matched < words && PPC_LOAD_U32(source + 4 * matched) == pattern) ++matched;
  GuestResult(ctx, 4 * matched);
}

TG_IMPORT(RtlFillMemoryUlong) {
  GuestArgs a{ctx, base};
  uint32_t dest = a.U32(1);
  uint32_t words = a.U32(2) / 4;
  uint32_t pattern = a.U32(3);
  if (dest == 0) return;
  for (uint32_t i = 0; i < words; ++i) PPC_STORE_U32(dest + 4 * i, pattern);
}

TG_IMPORT(RtlNtStatusToDosError) {
  GuestResult(ctx, RtlNtStatusToDosError_x(GuestArgs{ctx, base}.U32(1)));
}
