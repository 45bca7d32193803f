// The vertex-shader recipes file: disc templates patched word by word into the shaders the
// title binds, each checked against the identity it promises before it is translated.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unordered_map>

#include "runtime/shader/disc_shaders.h"

// Rebuilds runtime vertex shaders by copying a template's microcode, overwriting chosen 32-bit
// words and keeping the result when its hash equals the one the recipe records. ApplyRecipes loads
// the file and ApplyRecipesBytes walks its 12-byte header and variable-length records. Accepted
// shaders join the caller's job list and own their code. Truncation ends the walk, while a missing
// template, a wrong size, a bad index or a hash mismatch drops just that recipe.
const BankKind kPixel{".po", 0x102A1100u, "ps_", "pixel-shader"};
const BankKind kVertex{".vo", 0x102A1101u, "vs_", "vertex-shader"};

// The hash is padded to 16 hex digits, so names have a fixed length. BuildFromDisc uses the name
// as the stem of the cache files.
std::string DiscShader::name() const {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s%016llx", prefix, static_cast<unsigned long long>(hash));
  return buf;
}

// FNV-1a: the xor comes before the multiply, and swapping them would change the hashes that
// recipes and cache names depend on.
uint64_t ShaderFnv1a64(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

namespace {
// Assembled byte by byte, so neither alignment nor the host's byte order matters; the caller
// checks that 4 bytes are there.
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint64_t Le64(const uint8_t* p) { return Le32(p) | (uint64_t{Le32(p + 4)} << 32); }
}  // namespace

// Returns the number of shaders appended, or -1 for a bad header. The refused count is added to,
// not reset.
int32_t ApplyRecipesBytes(const std::string& path, const std::vector<uint8_t>& file,
                          const std::vector<DiscShader>& templates, std::vector<DiscShader>& jobs,
                          uint32_t& refused, uint32_t& recipeCount) {
  if (file.size() <= 11 || std::memcmp(file.data(), "VRVR", 4) != 0 || Le32(&file[4]) != 1) {
    std::fprintf(stderr, "[prebuild] %s is not a v%u recipe file \xe2\x80\x94 ignoring\n",
                 path.c_str(), 1u);
    return -1;
  }
  recipeCount = Le32(&file[8]);
  std::unordered_map<uint64_t, const DiscShader*> byHash;
  // With equal hashes the first template stays. The map points into templates, which must not
  // change meanwhile.
  for (const DiscShader& t : templates) byHash.emplace(t.hash, &t);
  int32_t reproduced = 0;
  size_t at = 12;
  for (uint32_t k = 0; k < recipeCount; ++k) {
    // The position never passes the file's end, so this subtraction cannot wrap.
    if (file.size() - at < 24) {
      std::fprintf(stderr, "[prebuild] %s: truncated at recipe %u\n", path.c_str(), k);
      ++refused;
      break;
    }
    const uint8_t* r = &file[at];
    const uint64_t templateHash = Le64(r), runtimeHash = Le64(r + 8);
    const uint32_t words = Le32(r + 16), patches = Le32(r + 20);
    // Dividing avoids an overflowing product: 40 bytes left hold 5 patches, and a count of 6 is
    // refused.
    if ((file.size() - at - 24) / 8 < patches) {
      std::fprintf(stderr, "[prebuild] %s: truncated inside recipe %u\n", path.c_str(), k);
      ++refused;
      break;
    }
    const uint8_t* patch = r + 24;
    // Advanced before the checks below, so a refused recipe still leaves the position at the next
    // record.
    at += 24 + size_t{8} * patches;
    char name[40];
    std::snprintf(name, sizeof name, "vs_%016llx", static_cast<unsigned long long>(runtimeHash));
    const auto it = byHash.find(templateHash);
    if (it == byHash.end()) {
      std::fprintf(stderr, "[prebuild] %s: template vs_%016llx is not on this disc\n", name,
                   static_cast<unsigned long long>(templateHash));
      ++refused;
      continue;
    }
    const DiscShader& t = *it->second;
    // Compared at full width: a word count whose 32-bit byte count wraps onto the template's
    // size would otherwise let patches land past the copy.
    if (uint64_t{t.size()} != uint64_t{words} * 4) {
      std::fprintf(stderr, "[prebuild] %s: template is %u dwords, recipe expects %u\n", name,
                   static_cast<uint32_t>(t.size() / 4), words);
      ++refused;
      continue;
    }
    std::vector<uint8_t> code(t.bytes(), t.bytes() + t.size());
    bool ok = true;
    for (uint32_t p = 0; p < patches; ++p, patch += 8) {
      const uint32_t index = Le32(patch);
      if (index >= words) {
        std::fprintf(stderr, "[prebuild] %s: patch index %u past %u dwords\n", name, index, words);
        ++refused;
        ok = false;
        break;
      }
      std::memcpy(&code[size_t{index} * 4], patch + 4, 4);  // already in the microcode's order
    }
    if (!ok) continue;
    const uint64_t got = ShaderFnv1a64(code.data(), code.size());
    if (got != runtimeHash) {
      std::fprintf(
          stderr,
          "[prebuild] %s: REFUSED \xe2\x80\x94 the patched template hashes to %016llx, not the "
          "runtime shader the recipe claims (this disc's template differs from the one the "
          "recipe was built on)\n",
          name, static_cast<unsigned long long>(got));
      ++refused;
      continue;
    }
    DiscShader s;
    s.prefix = kVertex.prefix;
    s.hash = runtimeHash;
    s.object = std::string("recipe ") + name;
    s.owned = std::move(code);
    // Taken from s.owned, because code has been moved from.
    s.ucodeSize = static_cast<uint32_t>(s.owned.size());
    jobs.push_back(std::move(s));
    ++reproduced;
  }
  return reproduced;
}

int32_t ApplyRecipes(const std::filesystem::path& path, const std::vector<DiscShader>& templates,
                     std::vector<DiscShader>& jobs, uint32_t& refused, uint32_t& recipeCount) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return -1;
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  return ApplyRecipesBytes(path.string(), file, templates, jobs, refused, recipeCount);
}
