// The disc's shader archives: console shader objects inside a ".big" archive, each object's
// microcode found through its container header and identified by its FNV-1a-64.
#include "runtime/shader/disc_shaders.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unordered_set>

namespace {
// Builds the value byte by byte, so neither the host's byte order nor the alignment of `p`
// matters; the caller guarantees four readable bytes. The archive index is read this way, the
// shader objects inside it through Be32.
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
bool EndsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}
}  // namespace

bool CollectDiscShadersFromBytes(const std::string& path, const BankKind& kind,
                                 const std::vector<uint8_t>& buffer, std::vector<DiscShader>& out,
                                 uint32_t& refused) {
  const uint8_t* b = buffer.data();
  const size_t size = buffer.size();
  // The size test comes first because the fixed header is 24 bytes and the last field read below
  // ends at offset 23.
  if (size <= 23 || b[0] != 6 || b[1] != 5 || b[2] != 4 || b[3] != 3) {
    std::fprintf(stderr, "[prebuild] %s is not a .big archive (bad magic)\n", path.c_str());
    return false;
  }
  const uint32_t n = Le32(b + 12), names = Le32(b + 20);
  // The names must start right after the 24-byte header and the 28-byte entries: 3 entries put
  // them at 108. The product is taken in 64 bits so that a huge count cannot wrap round to a
  // match. With names inside the file, every entry read in the loop is inside it too.
  if (uint64_t{n} * 28 + 24 != names || names >= size) {
    std::fprintf(stderr, "[prebuild] %s: index self-check failed (%u entries, names at 0x%X)\n",
                 path.c_str(), n, names);
    return false;
  }
  // Lives for one call, so duplicates are dropped within one archive but not against records
  // already in `out`.
  std::unordered_set<uint64_t> seen;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* e = b + 24 + size_t{28} * i;
    const uint32_t nameAt = Le32(e), dataSize = Le32(e + 8), dataAt = Le32(e + 16);
    // The name must end (a NUL) inside the file, or reading it would run past the buffer.
    const void* nul = nameAt < size ? std::memchr(b + nameAt, 0, size - nameAt) : nullptr;
    // The sum is 64-bit because two 32-bit fields could wrap to a small number. A bad entry is
    // counted and skipped, and the rest of the archive is still read.
    if (!nul || uint64_t{dataAt} + dataSize > size) {
      std::fprintf(stderr, "[prebuild] entry %u: bounds outside the archive\n", i);
      ++refused;
      continue;
    }
    const std::string name(reinterpret_cast<const char*>(b + nameAt));
    // An entry of another kind is passed over without counting as refused.
    if (!EndsWith(name, kind.suffix)) continue;
    const uint8_t* d = b + dataAt;
    // Needs 32 bytes, which covers the header words read below at offsets 4, 8 and 24.
    if (dataSize <= 31 || Be32(d) != kind.magic) {
      std::fprintf(stderr, "[prebuild] %s: not a %s object\n", name.c_str(), kind.description);
      ++refused;
      continue;
    }
    const uint32_t header = Be32(d + 4), behind = Be32(d + 8), block = Be32(d + 24);
    // The header and the part behind it must fill the entry exactly, and the word at `block` must
    // lie wholly inside the entry before it is read.
    if (header >= dataSize || uint64_t{behind} + header != dataSize ||
        uint64_t{block} + 4 > dataSize) {
      std::fprintf(stderr, "[prebuild] %s: container bounds refuse to parse\n", name.c_str());
      ++refused;
      continue;
    }
    // The word at `block` counts from the end of the header: header 0x100 and word 0x20 give start
    // 0x120, and a 0x400-byte entry then leaves 0x2E0 bytes of microcode.
    const uint64_t start = uint64_t{header} + Be32(d + block);
    if (start >= dataSize || start % 4 != 0) {
      std::fprintf(stderr, "[prebuild] %s: microcode start %u refuses to parse\n", name.c_str(),
                   static_cast<uint32_t>(start));
      ++refused;
      continue;
    }
    DiscShader s;
    s.object = name;
    s.prefix = kind.prefix;
    // Points into `buffer` without copying, so the buffer must stay alive and unchanged as long as
    // the record is used.
    s.ucode = d + start;
    s.ucodeSize = static_cast<uint32_t>(dataSize - start);
    s.hash = ShaderFnv1a64(s.ucode, s.ucodeSize);
    // The first entry with a given microcode wins and gives the record its name.
    if (!seen.insert(s.hash).second) continue;
    out.push_back(std::move(s));
  }
  return true;
}

bool CollectDiscShaders(const std::filesystem::path& path, const BankKind& kind,
                        std::vector<uint8_t>& buffer, std::vector<DiscShader>& out,
                        uint32_t& refused) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "[prebuild] cannot open %s\n", path.c_str());
    return false;
  }
  // Replaces what the buffer held, so records from an earlier call with the same buffer would be
  // left dangling; use one buffer per archive whose records are kept.
  buffer.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return CollectDiscShadersFromBytes(path.string(), kind, buffer, out, refused);
}
