// The kernel's printf family: one engine over the guest argument convention, and the
// imports that format into guest buffers.
#include <algorithm>
#include <cstring>

#include "runtime/cpu/core/imports.h"
#include "runtime/kernel/rtl.h"

namespace {
constexpr uint64_t kGuestSpace = 1ull << 32;

// Appends to a bounded buffer while counting everything produced.
struct Sink {
  char* out;
  size_t size;
  size_t count = 0;

  void Put(char c) {
    if (count + 1 < size) out[count] = c;
    ++count;
  }
  void Put(std::string_view text) {
    if (count + 1 < size) {
      size_t room = size - 1 - count;
      std::memcpy(out + count, text.data(), std::min(room, text.size()));
    }
    count += text.size();
  }
  void Pad(char c, size_t n) {
    if (count + 1 < size) {
      size_t room = size - 1 - count;
      std::memset(out + count, c, std::min(room, n));
    }
    count += n;
  }
};

// Reads the format, never past the end of guest memory when it lives there.
struct FormatReader {
  const char* p;
  const char* end;  // null: a host string, read to its NUL

  char Peek(size_t ahead = 0) const {
    // Past the end counts as the end: a conversion cut off there may have stepped over it.
    if (end != nullptr && (p >= end || size_t(end - p) <= ahead)) return '\0';
    return p[ahead];
  }
};

// Format argument n is import argument n + 1.
uint32_t ArgumentWord(PPCContext& ctx, uint8_t* base, size_t n) {
  return GuestArgs{ctx, base}.U32(int(std::min<size_t>(n, 1u << 20) + 1));
}

size_t Digits(char* buf, uint32_t v, unsigned radix, bool upper) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char tmp[16];
  size_t n = 0;
  do {
    tmp[n++] = set[v % radix];
    v /= radix;
  } while (v != 0);
  for (size_t i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
  return n;
}
}  // namespace

size_t GuestFormat(char* out, size_t size, const char* format, PPCContext& ctx, uint8_t* base,
                   size_t firstArg) {
  Sink sink{out, size};
  const char* guestEnd = nullptr;
  if (base != nullptr && reinterpret_cast<const uint8_t*>(format) >= base &&
      reinterpret_cast<const uint8_t*>(format) < base + kGuestSpace)
    guestEnd = reinterpret_cast<const char*>(base + kGuestSpace);
  FormatReader f{format, guestEnd};
  size_t n = firstArg;
  while (true) {
    char c = f.Peek();
    if (c == '\0') break;
    if (c != '%') {
      sink.Put(c);
      ++f.p;
      continue;
    }
    if (f.Peek(1) == '%') {
      sink.Put('%');
      f.p += 2;
      continue;
    }
    // A conversion: [0][width][h|l]* and then its letter.
    const char* spec = f.p;
    size_t i = 1;
    bool zero = false;
    size_t width = 0;
    if (f.Peek(i) == '0') {
      zero = true;
      ++i;
    }
    while (f.Peek(i) >= '0' && f.Peek(i) <= '9') {
      // Saturate: a huge width pads by arithmetic, never by looping per character.
      if (width < (SIZE_MAX >> 8)) width = width * 10 + size_t(f.Peek(i) - '0');
      ++i;
    }
    while (f.Peek(i) == 'h' || f.Peek(i) == 'l') ++i;
    char conv = f.Peek(i);
    if (conv == '\0') {
      // Cut off by the end of the format: produced as it stands, and the walk ends.
      sink.Put(std::string_view(spec, i));
      break;
    }
    char buf[16];
    std::string_view text;
    bool converted = true;
    switch (conv) {
      case 'd':
      case 'i': {
        int32_t v = int32_t(ArgumentWord(ctx, base, n));
        size_t len = 0;
        if (v < 0) buf[len++] = '-';
        len += Digits(buf + len, v < 0 ? 0u - uint32_t(v) : uint32_t(v), 10, false);
        text = {buf, len};
        break;
      }
      case 'u':
        text = {buf, Digits(buf, ArgumentWord(ctx, base, n), 10, false)};
        break;
      case 'x':
      case 'X':
        text = {buf, Digits(buf, ArgumentWord(ctx, base, n), 16, conv == 'X')};
        break;
      case 'p': {
        uint32_t v = ArgumentWord(ctx, base, n);
        for (int k = 0; k < 8; ++k) buf[k] = "0123456789ABCDEF"[(v >> (28 - 4 * k)) & 0xF];
        text = {buf, 8};
        break;
      }
      case 'c':
        buf[0] = char(ArgumentWord(ctx, base, n) & 0xFF);
        text = {buf, 1};
        break;
      case 's': {
        uint32_t address = ArgumentWord(ctx, base, n);
        text = address < kNullPageBytes ? std::string_view("(null)") : GuestString(base, address);
        break;
      }
      default:
        converted = false;
        break;
    }
    f.p += i + 1;
    if (!converted) {
      // Not a conversion of this engine: copied as it stands, no argument used.
      sink.Put(std::string_view(spec, i + 1));
      continue;
    }
    ++n;
    if (text.size() < width) sink.Pad(zero ? '0' : ' ', width - text.size());
    sink.Put(text);
  }
  if (size > 0) out[std::min(sink.count, size - 1)] = '\0';
  return sink.count;
}

namespace {
// A guest destination of up to `bound` bytes, cut where guest memory ends.
size_t DestinationRoom(uint8_t* base, uint32_t dest, uint64_t bound) {
  const uint64_t room = std::min<uint64_t>(bound, kGuestSpace - dest);
  return MmGetHostRange(dest, room, base) == nullptr ? 0 : size_t(room);
}

const char* FormatOf(uint8_t* base, uint32_t address) {
  const uint8_t* format = MmGetHostRange(address, 1, base);
  return format == nullptr ? "" : reinterpret_cast<const char*>(format);
}
}  // namespace

TG_IMPORT_NO_CONTEXT(sprintf) {
  GuestArgs a{ctx, base};
  uint32_t dest = a.U32(1);
  size_t room = DestinationRoom(base, dest, 65536);
  size_t len = GuestFormat(room == 0 ? nullptr : reinterpret_cast<char*>(base + dest), room,
                           FormatOf(base, a.U32(2)), ctx, base, 2);
  GuestResult(ctx, uint32_t(len));
}

TG_IMPORT_NO_CONTEXT(_snprintf) {
  GuestArgs a{ctx, base};
  uint32_t dest = a.U32(1);
  uint32_t size = a.U32(2);
  size_t room = DestinationRoom(base, dest, size);
  size_t len = GuestFormat(room == 0 ? nullptr : reinterpret_cast<char*>(base + dest), room,
                           FormatOf(base, a.U32(3)), ctx, base, 3);
  GuestResult(ctx, len < size ? uint32_t(len) : 0xFFFFFFFFu);
}

// The guest's argument list is not walked, so nothing is formatted; the destination is
// still left a terminated (empty) string, never the unterminated bytes it held.
TG_IMPORT_NO_CONTEXT(_vsnprintf) {
  GuestArgs a{ctx, base};
  uint32_t dest = a.U32(1);
  if (DestinationRoom(base, dest, a.U32(2)) > 0) PPC_STORE_U8(dest, 0);
  GuestResult(ctx, 0xFFFFFFFFu);
}
