// Shader microcode binding: each IM_LOAD becomes the stage's binding {address, size,
// FNV-1a-64 hash}; a 256x4 memo answers repeated loads of unchanged microcode without
// hashing, and each new hash is announced once (and dumped on request).
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/pm4/handoff.h"
#include "runtime/gpu/pm4/pm4_internal.h"

namespace {
// A lookup compares the incoming bytes with a stored copy and, on a match, sets the stage's
// binding from the stored hash; its answer then goes to BindShader as `memoAnswer`. BindShader
// checks the microcode, hashes it in full, sets the binding and stores a new memo entry when the
// answer differs from the hash. Both find their set through ShaderMemoSet, whose 8-bit result must
// stay below `kSets`. All of it shares `g_state`, which has no lock.
constexpr uint32_t kSets = 256;
constexpr uint32_t kWays = 4;
constexpr size_t kDumpPathMax = 512;

struct Way {
  uint32_t address = 0;
  uint32_t size = 0;  // dwords; 0 = empty
  uint32_t first = 0;
  uint64_t hash = 0;
  std::vector<uint8_t> bytes;
};

// Heap-held and never freed: the pump may still bind while the process ends.
struct MemoState {
  Way ways[kSets][kWays];
  // Round-robin cursor per set; Remember moves it only when a set is full, so empty ways fill
  // first.
  uint8_t nextWay[kSets] = {};
  uint64_t hits = 0, misses = 0, evictions = 0, collisions = 0, mismatches = 0;
  uint64_t rejections = 0;
  std::vector<uint64_t> announced;
  std::vector<uint64_t> dumped;
  bool dumpDirMade = false;
  bool dumpFailReported = false;
};
MemoState* g_state = new MemoState;

// Read once at start-up.
struct Switches {
  bool poison;
  std::string dumpDir;
};
const Switches& Config() {
  // The static is filled on the first call and kept, so later changes to the environment have no
  // effect.
  static const Switches s{Env_Present("TG_PM4_VERIFY_SHADER_POISON"), Env_Value("TG_SHADER_DUMP")};
  return s;
}

const char* StageName(uint32_t stage) { return stage == 0 ? "VS" : "PS"; }

uint32_t BigEndianAt(const uint8_t* p, uint32_t i) {
  uint32_t w;
  // Copying through memcpy allows any alignment; on a little-endian host the bytes 12 34 56 78
  // then come out as 0x12345678.
  std::memcpy(&w, p + 4 * size_t(i), 4);
  return __builtin_bswap32(w);
}

bool Contains(const std::vector<uint64_t>& list, uint64_t hash) {
  return std::find(list.begin(), list.end(), hash) != list.end();
}

// The control-flow program must open with an exec whose slots lie inside the microcode.
bool LooksLikeMicrocode(const uint8_t* code, uint32_t dwords) {
  if (dwords < 3 || dwords % 3 != 0) return false;
  for (uint32_t g = 0; g + 2 < dwords; g += 3) {
    uint32_t d0 = BigEndianAt(code, g), d1 = BigEndianAt(code, g + 1),
             d2 = BigEndianAt(code, g + 2);
    // Three dwords hold two 48-bit instructions: the middle dword gives its low half to the first
    // and its high half to the second.
    uint64_t instr[2] = {uint64_t(d0) | (uint64_t(d1 & 0xFFFF) << 32),
                         uint64_t(d1 >> 16) | (uint64_t(d2) << 16)};
    for (uint64_t in : instr) {
      uint32_t op = uint32_t(in >> 44) & 0xF;
      uint32_t count = uint32_t(in >> 12) & 7;
      bool exec = (op >= 1 && op <= 6) || op == 13 || op == 14;
      // Instructions that are not an exec, or have no slots, are passed over; the first one left
      // decides the result alone.
      if (!exec || count == 0) continue;
      uint64_t end = (in & 0xFFF) + count;
      // A slot is three dwords: address 1 with count 2 ends at slot 3, so at least 9 dwords are
      // needed.
      return 3 * end <= dwords;
    }
  }
  return false;
}

bool MakeDirectories(const std::string& dir) {
  // Starting at 1 skips a leading slash, which would give an empty name: "/a/b" makes "/a", then
  // "/a/b".
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  // EEXIST also comes back for a plain file, so the final path is checked to be a directory.
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void Dump(uint32_t stage, uint64_t hash, const uint8_t* code, uint32_t dwords) {
  const std::string& dir = Config().dumpDir;
  if (dir.empty() || Contains(g_state->dumped, hash)) return;
  // Marked before the attempt, so a hash whose write fails is not tried again.
  g_state->dumped.push_back(hash);
  char path[kDumpPathMax];
  int n = std::snprintf(path, sizeof path, "%s/%s_%016" PRIx64 ".ucode", dir.c_str(),
                        stage == 0 ? "vs" : "ps", hash);
  const char* why = nullptr;
  // A path that does not fit would name another file: treat it as unwritable.
  if (n < 0 || size_t(n) >= sizeof path) why = std::strerror(ENAMETOOLONG);
  if (why == nullptr && !g_state->dumpDirMade) {
    g_state->dumpDirMade = MakeDirectories(dir);
    // EEXIST left over here means that mkdir found the name taken and stat then showed it was no
    // directory.
    if (!g_state->dumpDirMade) why = std::strerror(errno == EEXIST ? ENOTDIR : errno);
  }
  FILE* f = why == nullptr ? std::fopen(path, "wb") : nullptr;
  if (f == nullptr) {
    if (why == nullptr) why = std::strerror(errno);
    if (!g_state->dumpFailReported) {
      g_state->dumpFailReported = true;
      std::fprintf(stderr,
                   "[imload] TG_SHADER_DUMP cannot write %s — NO microcode will be dumped this "
                   "run (%s)\n",
                   n >= 0 && size_t(n) < sizeof path ? path : dir.c_str(), why);
    }
    return;
  }
  size_t wrote = std::fwrite(code, 4, dwords, f);
  std::fclose(f);
  if (wrote == dwords)
    std::fprintf(stderr, "[imload] dumped %s %016" PRIx64 " (%u dwords) -> %s\n", StageName(stage),
                 hash, dwords, path);
}

void Remember(uint32_t address, uint32_t dwords, const uint8_t* code, uint64_t hash) {
  uint32_t set = ShaderMemoSet(address, dwords);
  Way* victim = nullptr;
  for (Way& w : g_state->ways[set])
    if (w.size == 0) {
      victim = &w;
      break;
    }
  // With no empty way the cursor picks the victim: ways 0, 1, 2, 3, then 0 again. An older entry
  // with the same address and size is not looked for, so it stays until its own turn.
  if (victim == nullptr) {
    victim = &g_state->ways[set][g_state->nextWay[set]];
    g_state->nextWay[set] = uint8_t((g_state->nextWay[set] + 1) % kWays);
    ++g_state->evictions;
  }
  victim->address = address;
  victim->size = dwords;
  victim->first = BigEndianAt(code, 0);
  victim->hash = hash;
  // The memo owns a copy, because guest memory at this address can change and a hit must be proved
  // against the bytes that were hashed.
  victim->bytes.assign(code, code + 4 * size_t(dwords));
}
}  // namespace

uint64_t Pm4_Fnv1a64(const void* data, size_t bytes) {
  auto p = static_cast<const uint8_t*>(data);
  uint64_t h = 0xCBF29CE484222325ull;
  // The XOR comes before the multiply, which wraps modulo 2^64; zero bytes return the starting
  // value.
  for (size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

uint32_t ShaderMemoSet(uint32_t address, uint32_t sizeDwords) {
  uint64_t k = (uint64_t(address) << 32) ^ (uint64_t(sizeDwords) * 0x9E3779B97F4A7C15ull);
  return uint32_t((((k >> 33) ^ k) * 0xD7ED558CCDull) >> 32) & 0xFF;
}

uint64_t ShaderMemoLookup(uint32_t stage, uint32_t address, uint32_t sizeDwords,
                          const uint8_t* microcode) {
  // Zero means no answer, and an empty load touches neither the microcode nor the counters.
  if (sizeDwords == 0) return 0;
  uint32_t first = BigEndianAt(microcode, 0);
  uint32_t occupied = 0;
  for (Way& w : g_state->ways[ShaderMemoSet(address, sizeDwords)]) {
    if (w.size == 0) continue;
    ++occupied;
    // The cheap fields are compared first, so the full memcmp runs only for a likely match. Equal
    // sizes make `w.bytes.size()` exactly the length of the load.
    if (w.size != sizeDwords || w.address != address || w.first != first ||
        std::memcmp(w.bytes.data(), microcode, w.bytes.size()) != 0)
      continue;
    uint64_t n = ++g_state->hits;
    if (stage < 2) Pm4_MutableBoundShaders()[stage] = {address, sizeDwords, w.hash};
    // With poison on, hits 1024, 2048 and so on return a hash with its lowest bit flipped, to
    // exercise BindShader's mismatch path; the binding set above keeps the true hash.
    return Config().poison && n % 1024 == 0 ? w.hash ^ 1 : w.hash;
  }
  ++g_state->misses;
  if (occupied == kWays) ++g_state->collisions;
  return 0;
}

void BindShader(uint32_t stage, uint32_t address, const uint8_t* microcode, uint32_t dwords,
                uint64_t memoAnswer) {
  if (stage > 1) return;
  if (!LooksLikeMicrocode(microcode, dwords)) {
    uint64_t k = ++g_state->rejections;
    if (k <= 8) {
      uint8_t b[4] = {};
      // A zero-size load reads nothing and prints zero bytes.
      std::memcpy(b, microcode, dwords >= 1 ? 4 : 0);
      std::fprintf(stderr,
                   "[pm4] IM_LOAD target is not microcode, keeping the previous %s (va=%08X "
                   "size=%u first=%02X%02X%02X%02X, occurrence %" PRIu64 ")\n",
                   StageName(stage), address, dwords, b[0], b[1], b[2], b[3], k);
    }
    return;
  }
  uint64_t hash = Pm4_Fnv1a64(microcode, 4 * size_t(dwords));
  Pm4_MutableBoundShaders()[stage] = {address, dwords, hash};
  if (memoAnswer != hash) {
    Remember(address, dwords, microcode, hash);
    // A zero answer is an ordinary miss; a nonzero one that differs from the hash is a mismatch.
    if (memoAnswer != 0) {
      uint64_t m = ++g_state->mismatches;
      if (m <= 32)
        std::fprintf(stderr,
                     "[pm4] SHADER MEMO MISMATCH #%" PRIu64
                     ": %s va=%08X size=%u — memo said %016" PRIx64
                     ", the microcode hashes to %016" PRIx64 " (first=%08X last=%08X)\n",
                     m, StageName(stage), address, dwords, memoAnswer, hash,
                     BigEndianAt(microcode, 0), BigEndianAt(microcode, dwords - 1));
    }
  }
  // Keyed by hash alone, so the same microcode at another address or stage is not announced again.
  if (!Contains(g_state->announced, hash)) {
    g_state->announced.push_back(hash);
    std::fprintf(stderr, "[imload] %s va=%08X hash=%016" PRIx64 " size=%u\n", StageName(stage),
                 address, hash, dwords);
    // With the split on, the bind must travel in the stream to stay in order with the draws around
    // it; otherwise it is handed over at once.
    if (split::g_on.load(std::memory_order_relaxed))
      split::EnqueueShaderBind(stage, hash, microcode, dwords);
    else
      Handoff_ShaderBind(stage, hash, reinterpret_cast<const uint32_t*>(microcode), dwords);
  }
  Dump(stage, hash, microcode, dwords);
}

void ShaderMemo_ResetForTesting() {
  // Entries, counters and both lists go together, but the switches held by Config stay as first
  // read.
  delete g_state;
  g_state = new MemoState;
  Pm4_MutableBoundShaders()[0] = Pm4_MutableBoundShaders()[1] = Pm4ShaderBinding{};
}

uint64_t Pm4_ShaderMemoHits() { return g_state->hits; }
uint64_t Pm4_ShaderMemoMisses() { return g_state->misses; }
uint64_t Pm4_ShaderMemoEvictions() { return g_state->evictions; }
uint64_t Pm4_ShaderMemoCollisions() { return g_state->collisions; }
uint64_t Pm4_ShaderMemoMismatches() { return g_state->mismatches; }
