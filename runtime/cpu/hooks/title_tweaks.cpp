// Title settings that suit the console but not a PC with mods: the physics pool, the
// leaderboard flush timer, the shader and zombie pools, two misclassified zombie variant
// names and the crowd and world detail distances. Each override checks the title's stock
// value first and leaves the title alone, saying why, when it is not the expected one.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/guest_code.h"
#include "runtime/cpu/hooks/hooks_internal.h"
#include "runtime/host/host.h"
#include "runtime/kernel/memory/heap.h"

PPC_EXTERN_FUNC(sub_828B9E70);
PPC_EXTERN_FUNC(sub_828B1CD0);
PPC_EXTERN_FUNC(sub_82549838);
PPC_EXTERN_FUNC(sub_82537660);
PPC_EXTERN_FUNC(sub_825375E8);
PPC_EXTERN_FUNC(sub_8259FD90);
PPC_EXTERN_FUNC(sub_825374C8);
PPC_EXTERN_FUNC(sub_8275A168);
PPC_EXTERN_FUNC(sub_82484BF8);
PPC_EXTERN_FUNC(sub_82792530);
PPC_EXTERN_FUNC(sub_82790278);
PPC_EXTERN_FUNC(sub_8273B160);
PPC_EXTERN_FUNC(sub_82732290);
PPC_EXTERN_FUNC(sub_8236DB18);
PPC_EXTERN_FUNC(sub_8236DB58);

// Read as a decimal integer, a sign allowed, and limited to 0..6; the stock 2 when unset or
// unusable.
uint32_t TitleTweaks_HavokWorkersSwitch() {
  return uint32_t(
      std::clamp<int64_t>(Env_Signed("TG_HAVOK_WORKERS", 2, INT64_MIN, INT64_MAX), 0, 6));
}

namespace {
float LoadFloat(uint8_t* base, uint32_t at) {
  const uint32_t bits = PPC_LOAD_U32(at);
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}
void StoreFloat(uint8_t* base, uint32_t at, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  PPC_STORE_U32(at, bits);
}

// A float with nothing after it; NaN is refused.
bool ParseFloat(const std::string& text, float* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const float v = std::strtof(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || std::isnan(v)) return false;
  *out = v;
  return true;
}

// --- physics pool ---

constexpr uint32_t kStockWorkers = 2;

uint32_t HavokWorkers() {
  static const uint32_t n = TitleTweaks_HavokWorkersSwitch();
  return n;
}

// --- leaderboard flush timer and traces ---

constexpr uint32_t kFlushTimer = 0x820757BC;

void ApplyFlushSeconds(uint8_t* base) {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  float seconds = 2.0f;
  if (Env_Present("TG_LEADERBOARD_FLUSH_S")) {
    const std::string text = Env_Value("TG_LEADERBOARD_FLUSH_S");
    float v = 0;
    if (ParseFloat(text, &v) && v > 0)
      seconds = v;
    else
      std::fprintf(stderr, "[leaderboard] TG_LEADERBOARD_FLUSH_S=%s is not > 0 — ignored\n",
                   text.c_str());
  }
  const float found = LoadFloat(base, kFlushTimer);
  if (found != 360.0f) {
    std::fprintf(stderr, "[leaderboard] flush-timer constant reads %g, not 360 — left alone\n",
                 double(found));
    return;
  }
  StoreFloat(base, kFlushTimer, seconds);
  std::fprintf(stderr,
               "[leaderboard] PP board flush timer 360 s -> %g s (TG_LEADERBOARD_FLUSH_S=360 "
               "restores the title's cadence)\n",
               double(seconds));
}

std::atomic<std::chrono::steady_clock::time_point (*)()> g_clock{std::chrono::steady_clock::now};

bool TraceOn() { return TG_ENV_CACHED(Env_Present, "TG_LEADERBOARD_TRACE"); }
uint32_t ForceWriteAt() {
  static const uint32_t n = uint32_t(Env_Number("TG_LEADERBOARD_FORCE_WRITE", 0, 0, UINT32_MAX));
  return n;
}

// --- shader pools ---

struct PoolWord {
  uint32_t address;
  uint32_t stock;
  const char* description;
};
constexpr PoolWord kPoolWords[] = {
    {0x82A00D34, 1340, "shader constant sets (read at 0x8275AA94, renderer +3504)"},
    {0x82A00D2C, 1340, "the pool read at 0x8275A9F8 (renderer +3492)"},
    {0x82A00D24, 231, "shader descriptions (read at 0x8275A990, renderer +3484)"},
};

// --- zombie heap ---

constexpr uint32_t kZombieHeap = 30'177'280;
constexpr uint32_t kBlockSite = 0x82588994;
constexpr uint32_t kHeapSite = 0x825889AC;
constexpr uint32_t kMiB = 1u << 20;

uint32_t Growth() {
  static const uint32_t bytes = [] {
    if (Env_Present("TG_NO_ZOMBIE_HEAP_GROWTH")) return 0u;
    const std::string text = Env_Value("TG_ZOMBIE_HEAP_GROWTH_MB");
    if (text.empty()) return 16 * kMiB;
    uint64_t mb = 0;
    if (Env_ParseNumber(text.c_str(), 1, 64, &mb)) return uint32_t(mb) * kMiB;
    std::fprintf(stderr, "[zombieheap] TG_ZOMBIE_HEAP_GROWTH_MB=%s ignored (1..64)\n",
                 text.c_str());
    return 16 * kMiB;
  }();
  return bytes;
}
bool g_textureHeapShrunk = false;
bool g_blockGrown = false;

// --- variant names ---

// The length of the NUL-terminated name at `at`, or -1 when it is longer than `max` or
// leaves guest memory.
int NameLength(uint8_t* base, uint32_t at, int max) {
  if (MmGetHostRange(at, 1, base) == nullptr) return -1;
  for (int n = 0; n <= max; ++n) {
    if (MmGetHostRange(at + uint32_t(n), 1, base) == nullptr) return -1;
    if (PPC_LOAD_U8(at + uint32_t(n)) == 0) return n;
  }
  return -1;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Moves the digit of stem + "Shape" + digit + "Deformed" in front of "Shape"; false when the
// name is not of that form.
bool RewriteForm(std::string& name, const char* stem) {
  const std::string head = std::string(stem) + "Shape";
  const size_t n = head.size();
  if (name.size() < n + 9 || name.compare(0, n, head) != 0 || !IsDigit(name[n]) ||
      name.compare(n + 1, 8, "Deformed") != 0)
    return false;
  const char digit = name[n];
  name = std::string(stem) + digit + "Shape" + name.substr(n + 1);
  return true;
}

// --- level of detail ---

struct EnvScale {
  bool set = false;  // the variable holds a value
  bool positive = false;
  float value = 0;
};
EnvScale ReadScale(const char* name) {
  EnvScale s;
  const std::string text = Env_Value(name);
  if (text.empty()) return s;
  s.set = true;
  float v = 0;
  if (ParseFloat(text, &v) && v > 0) {
    s.positive = true;
    s.value = v;
  }
  return s;
}

const EnvScale& CrowdOverride() {
  static const EnvScale s = [] {
    EnvScale e = ReadScale("TG_CROWD_LOD");
    if (e.set && !e.positive)
      std::fprintf(stderr,
                   "[crowdlod] TG_CROWD_LOD=0 — the title's own crowd LOD scale (1.0), the "
                   "control\n");
    else if (e.positive)
      std::fprintf(stderr, "[crowdlod] TG_CROWD_LOD=%.2f overrides the ZOMBIE DETAIL setting\n",
                   double(e.value));
    return e;
  }();
  return s;
}

// The guest address of the 16-byte slot the title reads the crowd scale from; 0 when it
// could not be allocated.
uint32_t ScaleSlot(uint8_t* base) {
  static const uint32_t slot = [base] {
    void* p = g_heap.Alloc(16);
    if (p == nullptr) {
      std::fprintf(stderr,
                   "[crowdlod] could not allocate the scale slot — the title's own value stays "
                   "in force\n");
      return 0u;
    }
    std::memset(p, 0, 16);
    return uint32_t(static_cast<uint8_t*>(p) - base);
  }();
  return slot;
}

// The world scale; 0 when the tweak is off.
float WorldScale() {
  static const float scale = [] {
    const EnvScale e = ReadScale("TG_WORLD_LOD");
    if (!e.set) return 1.0f;
    if (!e.positive) {
      std::fprintf(stderr,
                   "[worldlod] TG_WORLD_LOD=0 — the title's own LOD switch distances (1.0), the "
                   "control\n");
      return 0.0f;
    }
    std::fprintf(stderr, "[worldlod] TG_WORLD_LOD=%.2f overrides the WORLD DETAIL setting\n",
                 double(e.value));
    return e.value;
  }();
  return scale;
}
// Both getters may run on different threads: the announcement value is swapped.
std::atomic<int> g_worldAnnounced{-1};
void AnnounceWorld(float scale) {
  const int tenths = int(scale * 10 + 0.5f);
  if (g_worldAnnounced.exchange(tenths) != tenths)
    std::fprintf(stderr,
                 "[worldlod] world LOD scale %.1f (title default 1.0): static geometry switches "
                 "to its detailed version at %.1fx the distance\n",
                 double(scale), double(scale));
}
}  // namespace

void TitleTweaks_SetClockForTest(std::chrono::steady_clock::time_point (*now)()) {
  g_clock.store(now != nullptr ? now : std::chrono::steady_clock::now);
}

// Physics pool creation: r4 = the pool settings record.
PPC_FUNC(sub_828B9E70) {
  const uint32_t record = ctx.r4.u32;
  const uint32_t n = HavokWorkers();
  if (n != kStockWorkers && PPC_LOAD_U32(record) == kStockWorkers) {
    PPC_STORE_U32(record, n);
    PPC_STORE_U32(record + 20, 0);
    std::fprintf(stderr, "[havok] thread pool: %u workers (stock %u), TG_HAVOK_WORKERS\n", n,
                 kStockWorkers);
  } else {
    std::fprintf(stderr, "[havok] thread pool: %u workers (stock)\n", PPC_LOAD_U32(record));
  }
  __imp__sub_828B9E70(ctx, base);
}

// Physics job queue creation: r4 = the queue settings record, processor threads at +8.
PPC_FUNC(sub_828B1CD0) {
  const uint32_t record = ctx.r4.u32;
  const uint32_t n = HavokWorkers();
  if (n != kStockWorkers && PPC_LOAD_U32(record + 8) == 3) {
    PPC_STORE_U32(record + 8, n + 1);
    std::fprintf(stderr, "[havok] job queue: %u cpu threads (stock %u)\n", n + 1, 3u);
  }
  __imp__sub_828B1CD0(ctx, base);
}

PPC_FUNC(sub_82549838) {
  ApplyFlushSeconds(base);
  __imp__sub_82549838(ctx, base);
}

// The leaderboard update: r3 = board object (dirty byte +0x80, timer float +0x168), f1 = dt.
PPC_FUNC(sub_82537660) {
  ApplyFlushSeconds(base);
  if (!TraceOn()) {
    __imp__sub_82537660(ctx, base);
    return;
  }
  static uint32_t calls = 0;
  static bool clockStarted = false;
  static std::chrono::steady_clock::time_point lastLine{};
  const auto now = g_clock.load()();
  if (!clockStarted) {
    clockStarted = true;
    lastLine = now;
  }
  const uint32_t board = ctx.r3.u32;
  const double dt = ctx.f1.f64;
  ++calls;
  if (ForceWriteAt() > 0 && calls == ForceWriteAt()) {
    PPC_STORE_U8(board + 0x80, 1);
    std::fprintf(stderr, "[lbtrace] FORCED dirty at update call %u\n", calls);
  }
  const int before = PPC_LOAD_U8(board + 0x80);
  const float timer = LoadFloat(base, board + 0x168);
  __imp__sub_82537660(ctx, base);
  const int after = PPC_LOAD_U8(board + 0x80);
  if (before != after || now - lastLine > std::chrono::seconds(30)) {
    std::fprintf(stderr, "[lbtrace] update: %u calls, timer %.1f s, dirty %d -> %d, dt %.4f\n",
                 calls, double(timer), before, after, dt);
    lastLine = now;
  }
}

// Write one board: r4 = board.
PPC_FUNC(sub_825375E8) {
  const uint32_t board = ctx.r4.u32;
  __imp__sub_825375E8(ctx, base);
  if (TraceOn()) std::fprintf(stderr, "[lbtrace] WriteBoard(%u) -> %u\n", board, ctx.r3.u32 & 0xFF);
}

// The session statistics write: r3 = session.
PPC_FUNC(sub_8259FD90) {
  const uint32_t session = ctx.r3.u32;
  uint32_t state = 0, live = 0, pending = 0;
  if (TraceOn()) {
    state = PPC_LOAD_U32(session + 0x1E8);
    live = PPC_LOAD_U32(session + 0x118);
    pending = PPC_LOAD_U32(session + 0x2E8);
  }
  __imp__sub_8259FD90(ctx, base);
  if (TraceOn())
    std::fprintf(stderr,
                 "[lbtrace] cMsGameSession::WriteStats: session state %u, live state %u, %u "
                 "pending -> %u\n",
                 state, live, pending, ctx.r3.u32 & 0xFF);
}

// Cache one statistic: r4 = board.
PPC_FUNC(sub_825374C8) {
  const uint32_t board = ctx.r4.u32;
  __imp__sub_825374C8(ctx, base);
  if (TraceOn()) std::fprintf(stderr, "[lbtrace] CacheStat(board %u)\n", board);
}

// The renderer's shader pools, sized from three title words on its first call.
PPC_FUNC(sub_8275A168) {
  // Both variables are read on every call.
  if (!Env_Present("TG_NO_SHADER_POOL_GROWTH")) {
    uint32_t size = 4096;
    if (Env_Present("TG_SHADER_POOL")) {
      const std::string text = Env_Value("TG_SHADER_POOL");
      uint64_t v = 0;
      if (Env_ParseNumber(text.c_str(), 1340, 65535, &v))
        size = uint32_t(v);
      else
        std::fprintf(stderr, "[shaderpool] TG_SHADER_POOL=%s ignored (1340..65535)\n",
                     text.c_str());
    }
    static bool first = true;
    if (first) {
      first = false;
      for (const PoolWord& word : kPoolWords) {
        const uint32_t found = PPC_LOAD_U32(word.address);
        if (found == size) continue;
        if (found == word.stock) {
          PPC_STORE_U32(word.address, size);
          std::fprintf(stderr,
                       "[shaderpool] %s: %u -> %u (mods can bring pixel shaders; "
                       "TG_NO_SHADER_POOL_GROWTH=1 keeps %u)\n",
                       word.description, word.stock, size, word.stock);
        } else {
          std::fprintf(stderr,
                       "[shaderpool] NOT growing %s: 0x%08X holds %u, expected %u (image "
                       "moved?)\n",
                       word.description, word.address, found, word.stock);
        }
      }
    }
  }
  __imp__sub_8275A168(ctx, base);
}

// The software texture heap's size, returned in r3.
PPC_FUNC(sub_82484BF8) {
  __imp__sub_82484BF8(ctx, base);
  const uint32_t growth = Growth();
  if (growth == 0) return;
  const uint32_t size = ctx.r3.u32;
  if (uint64_t(size) < uint64_t(growth) + 64 * kMiB) {
    std::fprintf(stderr,
                 "[zombieheap] NOT shrinking the SW Texture heap: %u bytes is too small (image "
                 "moved?); the Zombie heap keeps its size\n",
                 size);
    return;
  }
  ctx.r3.u64 = size - growth;
  g_textureHeapShrunk = true;
  std::fprintf(stderr,
               "[zombieheap] SW Texture heap: %u -> %u bytes (%u MiB to the Zombie heap; "
               "TG_NO_ZOMBIE_HEAP_GROWTH=1 keeps both)\n",
               size, size - growth, growth / kMiB);
}

// A heap-block allocation: r3 = size. Only the zombie heap's block, from its one site.
PPC_FUNC(sub_82792530) {
  const uint32_t growth = Growth();
  if (growth == 0 || uint32_t(ctx.lr) != kBlockSite) {
    __imp__sub_82792530(ctx, base);
    return;
  }
  g_blockGrown = false;
  if (g_textureHeapShrunk && ctx.r3.u32 == kZombieHeap) {
    ctx.r3.u64 = kZombieHeap + growth;
    g_blockGrown = true;
  }
  __imp__sub_82792530(ctx, base);
  if (g_blockGrown && ctx.r3.u32 == 0)
    std::fprintf(stderr,
                 "[zombieheap] the grown Zombie heap block (%u bytes) did not fit in heap 0\n",
                 kZombieHeap + growth);
}

// A heap creation: r4 = size. Only the zombie heap, over the grown block.
PPC_FUNC(sub_82790278) {
  const uint32_t growth = Growth();
  if (growth != 0 && uint32_t(ctx.lr) == kHeapSite && g_blockGrown && ctx.r4.u32 == kZombieHeap) {
    ctx.r4.u64 = kZombieHeap + growth;
    static bool said = false;
    if (!said) {
      said = true;
      std::fprintf(stderr,
                   "[zombieheap] Zombie heap: %u -> %u bytes (mods can load more zombie types at "
                   "once)\n",
                   kZombieHeap, kZombieHeap + growth);
    }
  }
  __imp__sub_82790278(ctx, base);
}

// Classification of a zombie variant by name: r5 = the name.
PPC_FUNC(sub_8273B160) {
  static const bool on =
      !(Env_Present("TG_ZOMBIE_NAME_FIX") && Env_Value("TG_ZOMBIE_NAME_FIX") == "0");
  const uint32_t at = ctx.r5.u32;
  const int length = on ? NameLength(base, at, 62) : -1;
  if (length < 22) {
    __imp__sub_8273B160(ctx, base);
    return;
  }
  const std::string old(reinterpret_cast<const char*>(base + at), size_t(length));
  std::string name = old;
  if (!RewriteForm(name, "chestupper_neck") && !RewriteForm(name, "headwear")) {
    __imp__sub_8273B160(ctx, base);
    return;
  }
  static int rewrites = 0;
  if (rewrites < 8) {
    ++rewrites;
    std::fprintf(stderr,
                 "[zvariant] classifying '%s' as '%s' (TG_ZOMBIE_NAME_FIX=0 restores the shipped "
                 "classification)\n",
                 old.c_str(), name.c_str());
  }
  std::memcpy(base + at, name.data(), name.size());
  __imp__sub_8273B160(ctx, base);
  std::memcpy(base + at, old.c_str(), old.size() + 1);
}

// The crowd's scale lookup: r4 = group; the body returns the scale float's address in r3.
PPC_FUNC(sub_82732290) {
  const uint32_t group = ctx.r4.u32;
  __imp__sub_82732290(ctx, base);
  if (group != 2) return;
  static bool toldTitle = false;
  if (!toldTitle && MmGetHostRange(ctx.r3.u32, 4, base) != nullptr) {
    toldTitle = true;
    std::fprintf(stderr, "[crowdlod] the title's own crowd LOD scale (group 2) reads %.2f\n",
                 double(LoadFloat(base, ctx.r3.u32)));
  }
  const EnvScale& env = CrowdOverride();
  if (env.set && !env.positive) return;
  const uint32_t slot = ScaleSlot(base);
  if (slot == 0) return;
  const float scale = env.positive ? env.value : float(Settings_CrowdLodX10()) * 0.1f;
  StoreFloat(base, slot, scale);
  ctx.r3.u64 = slot;
  static bool told = false;
  if (!told) {
    told = true;
    std::fprintf(stderr,
                 "[crowdlod] crowd LOD scale %.1f (title default 1.0): close models for up to %d "
                 "zombies, %.1fx the distance\n",
                 double(scale), int(scale * 30 + 0.5f), double(scale));
  }
}

// The static geometry's switch distance getters, f1 = the distance.
PPC_FUNC(sub_8236DB18) {
  __imp__sub_8236DB18(ctx, base);
  const float scale = WorldScale();
  if (scale == 0.0f) return;
  AnnounceWorld(scale);
  if (scale != 1.0f) ctx.f1.f64 = std::max(ctx.f1.f64, 9999.0);
}
PPC_FUNC(sub_8236DB58) {
  __imp__sub_8236DB58(ctx, base);
  const float scale = WorldScale();
  if (scale == 0.0f) return;
  AnnounceWorld(scale);
  if (scale != 1.0f) ctx.f1.f64 = double(float(ctx.f1.f64 * double(scale)));
}
