// The title tweaks over test guest memory with the stand-in's shaped bodies, one fresh
// program per environment case (each tweak reads its switches once): the stock values
// changed, other values left alone with the refusal line, and each switch's values.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "generated/ppc_recomp_shared.h"
#include "runtime/cpu/hooks/hooks_internal.h"
#include "runtime/host/host.h"
#include "runtime/kernel/memory/heap.h"
#include "tests/runtime/cpu/hooks/hooks_sandbox.h"
#include "tests/support/capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace {
using namespace standin_hooks;
constexpr uint32_t kMiB = 1u << 20;
// The size the zombie heap sites ask for. Grown by the default 16 MiB (16777216) it is 46954496,
// the number in the expected lines.
constexpr uint32_t kZombieHeap = 30'177'280;
// Guest address of the float that holds the leaderboard flush time in seconds. It is changed in
// place, so a test reads the result back from here.
constexpr uint32_t kFlush = 0x820757BC;

// One guest program with its settings, and a helper for each tweak that fills registers and guest
// records, runs the override and returns what the body was given. The overrides keep state between
// calls, such as lines already printed or a block already grown, so the order of calls inside a
// case matters.
struct Tweaks {
  HooksSandbox s;
  TempDir dir;
  // Initialised from `s`, so it has to stay declared after it.
  uint8_t* base = s.g.base;
  // The path lies in this object's own folder, where the fixture writes no file, so a case that
  // needs another setting sets it itself.
  Tweaks() { Settings_Load(dir / "tg_settings.txt"); }

  // Copies the bits of the guest word instead of converting its value: 0x40000000 comes back as
  // 2.0f, not as 1073741824.
  float Float(uint32_t at) const {
    const uint32_t bits = s.g.U32(at);
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
  }
  // The reverse of Float: the float's bits go through Put32, so they are stored the same way as
  // any other guest word.
  void PutFloat(uint32_t at, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    s.g.Put32(at, bits);
  }
  // Calls an override with r3, r4 and lr; r3 afterwards.
  uint32_t Call(PPCFunc* fn, uint32_t r3, uint32_t r4 = 0, uint32_t lr = 0x82000400) {
    s.g.ctx.r3.u64 = r3;
    s.g.ctx.r4.u64 = r4;
    // The heap overrides tell their call sites apart by the return address. The default value is
    // neither of the two zombie heap sites, so a plain call never counts as one.
    s.g.ctx.lr = lr;
    fn(s.g.ctx, base);
    return s.g.ctx.r3.u32;
  }
  // The pool and queue records as the title fills them; what the creation bodies saw.
  std::string Physics(uint32_t* pool, uint32_t* poolAt20, uint32_t* queue) {
    // Two records share one block: the pool record at +0 and the queue record at +0x20. The worker
    // count is the first word of the pool and the thread count is at +8 in the queue.
    const uint32_t at = s.g.Alloc(0x40);
    s.g.Put32(at, 2);
    // A marker at +20: it must arrive as 7 when the pool is stock and as 0 when TG_HAVOK_WORKERS
    // sets the count.
    s.g.Put32(at + 20, 7);
    s.g.Put32(at + 0x20 + 8, 3);
    // The pool goes first, as the expected text has the pool line before the queue line.
    const std::string err = CaptureStderr([&] {
      Call(sub_828B9E70, 0, at);
      Call(sub_828B1CD0, 0, at + 0x20);
    });
    *pool = s.g.U32(kPoolSeen);
    *poolAt20 = s.g.U32(kPoolSeen + 20);
    *queue = s.g.U32(kQueueSeen + 8);
    return err;
  }
  // The texture heap of `textureBytes`, then the zombie block and heap from their sites.
  std::string Heaps(uint32_t textureBytes, uint32_t* texture, uint32_t* block, uint32_t* heap) {
    s.g.Put32(kTextureHeapSize, textureBytes);
    // The order matters: the texture heap has to give up its memory before the zombie block may
    // grow, and the heap grows only after a grown block. A refusal in the first call therefore
    // shows in all three results.
    const std::string err = CaptureStderr([&] {
      *texture = Call(sub_82484BF8, 0);
      // The block request carries its size in r3, while the heap request below carries it in r4.
      Call(sub_82792530, kZombieHeap, 0, 0x82588994);
      *block = s.g.U32(kBlockSeen);
      Call(sub_82790278, 0, kZombieHeap, 0x825889AC);
      *heap = s.g.U32(kHeapSeen);
    });
    return err;
  }
  // The name as the classification saw it; the guest bytes afterwards must be the same.
  std::string Classify(const std::string& name, std::string* err = nullptr) {
    // Room for the longest name in the table, 63 characters, with its terminator and the guard
    // byte after it.
    const uint32_t at = s.g.Alloc(80);
    std::memcpy(base + at, name.c_str(), name.size() + 1);
    // A guard behind the terminator: a rewrite that runs past the end of the name would change it.
    base[at + name.size() + 1] = 0x5A;
    s.g.ctx.r5.u64 = at;
    // Called directly, because the name travels in r5, which Call does not set.
    const std::string text = CaptureStderr([&] { sub_8273B160(s.g.ctx, base); });
    if (err != nullptr) *err = text;
    // The rewritten name may exist only while the classification runs; the guest's own string has
    // to be back once the override returns.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(base + at)), name) << "restored";
    EXPECT_EQ(base[at + name.size() + 1], 0x5A);
    return std::string(reinterpret_cast<char*>(base + kNameSeen));
  }
  // The crowd scale group 2 reads, and where.
  float Crowd(uint32_t* at, std::string* err = nullptr) {
    // The override returns an address, not a scale: for group 2 either the title's table entry at
    // +8 or a slot of the tweak's own.
    const std::string text = CaptureStderr([&] { *at = Call(sub_82732290, 0, 2); });
    if (err != nullptr) *err = text;
    return Float(*at);
  }
  double World(PPCFunc* getter, float distance) {
    PutFloat(kWorldDistance, distance);
    // Cleared first, so a getter that left f1 alone would show up as 0 and not as an earlier
    // result.
    s.g.ctx.f1.f64 = 0;
    getter(s.g.ctx, base);
    return s.g.ctx.f1.f64;
  }
};

// Builds an expected line printf-style. Text beyond 399 characters is cut off, and strings must be
// passed as c_str() because the arguments go through C varargs.
std::string Line(const char* format, auto... args) {
  char line[400];
  std::snprintf(line, sizeof line, format, args...);
  return line;
}

// Each tweak over the stock title data.
void Stock(Tweaks& t) {
  uint32_t pool, at20, queue;
  std::string err = t.Physics(&pool, &at20, &queue);
  EXPECT_EQ(pool, 2u);
  EXPECT_EQ(at20, 7u);
  EXPECT_EQ(queue, 3u);
  EXPECT_EQ(err, "[havok] thread pool: 2 workers (stock)\n");

  // Two functions can apply the flush change. This case enters by sub_82549838 first, and the
  // second call below has to find the work done; the other-values case enters by sub_82537660.
  err = CaptureStderr([&] { t.Call(sub_82549838, 0); });
  EXPECT_EQ(t.Float(kFlush), 2.0f);
  EXPECT_EQ(err,
            "[leaderboard] PP board flush timer 360 s -> 2 s (TG_LEADERBOARD_FLUSH_S=360 restores "
            "the title's cadence)\n");
  err = CaptureStderr([&] { t.Call(sub_82537660, t.s.g.Alloc(0x200)); });
  EXPECT_EQ(err, "") << "once per process, by whichever runs first";

  err = CaptureStderr([&] { t.Call(sub_8275A168, 0); });
  // These are the three sizes recorded by the body, so the constants must have been raised before
  // it ran.
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(t.s.g.U32(kShaderPoolsSeen + 4 * i), 4096u);
  EXPECT_EQ(err,
            "[shaderpool] shader constant sets (read at 0x8275AA94, renderer +3504): 1340 -> 4096 "
            "(mods can bring pixel shaders; TG_NO_SHADER_POOL_GROWTH=1 keeps 1340)\n"
            "[shaderpool] the pool read at 0x8275A9F8 (renderer +3492): 1340 -> 4096 (mods can "
            "bring pixel shaders; TG_NO_SHADER_POOL_GROWTH=1 keeps 1340)\n"
            "[shaderpool] shader descriptions (read at 0x8275A990, renderer +3484): 231 -> 4096 "
            "(mods can bring pixel shaders; TG_NO_SHADER_POOL_GROWTH=1 keeps 231)\n");
  err = CaptureStderr([&] { t.Call(sub_8275A168, 0); });
  EXPECT_EQ(err, "") << "the first call only";

  uint32_t texture, block, heap;
  // 96 MiB is 100663296 bytes; less 16 MiB it is 83886080, and the zombie block and heap each gain
  // those same 16 MiB.
  err = t.Heaps(96 * kMiB, &texture, &block, &heap);
  EXPECT_EQ(texture, 80 * kMiB);
  EXPECT_EQ(block, kZombieHeap + 16 * kMiB);
  EXPECT_EQ(heap, kZombieHeap + 16 * kMiB);
  EXPECT_EQ(err,
            "[zombieheap] SW Texture heap: 100663296 -> 83886080 bytes (16 MiB to the Zombie "
            "heap; TG_NO_ZOMBIE_HEAP_GROWTH=1 keeps both)\n"
            "[zombieheap] Zombie heap: 30177280 -> 46954496 bytes (mods can load more zombie "
            "types at once)\n");
  // The same request from any other site, and another size from the block's site, pass.
  t.Call(sub_82792530, kZombieHeap, 0, 0x82588998);
  EXPECT_EQ(t.s.g.U32(kBlockSeen), kZombieHeap);
  // Four bytes less at the right site: both the return address and the stock size have to match
  // before a block grows.
  t.Call(sub_82792530, kZombieHeap - 4, 0, 0x82588994);
  EXPECT_EQ(t.s.g.U32(kBlockSeen), kZombieHeap - 4);
  // The heap's site and size are the same as in the grown run above, so only the block requests in
  // between can make the difference. A heap larger than its block would overrun it.
  t.Call(sub_82790278, 0, kZombieHeap, 0x825889AC);
  EXPECT_EQ(t.s.g.U32(kHeapSeen), kZombieHeap) << "the block was not grown this time";
  // A grown block that does not fit.
  t.s.g.Put32(kBlockLimit, kZombieHeap);
  err = CaptureStderr([&] { EXPECT_EQ(t.Call(sub_82792530, kZombieHeap, 0, 0x82588994), 0u); });
  EXPECT_EQ(err,
            "[zombieheap] the grown Zombie heap block (46954496 bytes) did not fit in heap 0\n");

  struct Name {
    std::string in, seen;
  };
  const std::string tail40(40, 'x');
  // The digit moves in front of "Shape" and anything after "Deformed" is kept. The prefix must
  // match in case, a digit must follow "Shape", and "Deformed" must be complete. The two long
  // names mark the length limit: 22 + 40 = 62 characters are rewritten, 63 are left alone. "torso"
  // is not one of the prefixes handled.
  const Name names[] = {
      {"headwearShape3DeformedA", "headwear3ShapeDeformedA"},
      {"headwearShape3Deformed", "headwear3ShapeDeformed"},
      {"chestupper_neckShape1Deformed", "chestupper_neck1ShapeDeformed"},
      {"chestupper_neckShape9Deformed_B", "chestupper_neck9ShapeDeformed_B"},
      {"headwearShape3Deformed" + tail40, "headwear3ShapeDeformed" + tail40},
      {"headwearShape3Deformed" + tail40 + "y", "headwearShape3Deformed" + tail40 + "y"},
      {"headwearShapeXDeformed", "headwearShapeXDeformed"},
      {"HeadwearShape3Deformed", "HeadwearShape3Deformed"},
      {"headwearShape3Deforme", "headwearShape3Deforme"},
      {"chestupper_neckShape1Deforme", "chestupper_neckShape1Deforme"},
      {"torsoShape3DeformedAAAAA", "torsoShape3DeformedAAAAA"},
  };
  std::string lines;
  for (const Name& n : names) {
    std::string one;
    EXPECT_EQ(t.Classify(n.in, &one), n.seen) << n.in;
    // Only a changed name may print a line; an untouched one stays silent.
    if (n.in != n.seen)
      EXPECT_EQ(one, Line("[zvariant] classifying '%s' as '%s' (TG_ZOMBIE_NAME_FIX=0 restores "
                          "the shipped classification)\n",
                          n.in.c_str(), n.seen.c_str()));
    else
      EXPECT_EQ(one, "") << n.in;
    lines += one;
  }
  // The table made five rewrites, so these four bring the total to nine. The ninth is still
  // rewritten but prints nothing, which is why the count below is eight.
  for (int i = 0; i < 4; ++i) {
    std::string one;
    EXPECT_EQ(t.Classify("headwearShape5Deformed", &one), "headwear5ShapeDeformed");
    lines += one;
  }
  EXPECT_EQ(CountOf(lines, "[zvariant]"), 8u) << "the first eight rewrites";

  uint32_t at = 0;
  EXPECT_EQ(t.Crowd(&at, &err), 1.0f);
  // The scale comes from a separate slot, so the title's own entry for group 2 is never written.
  EXPECT_NE(at, kCrowdScales + 8);
  EXPECT_EQ(err,
            "[crowdlod] the title's own crowd LOD scale (group 2) reads 1.00\n"
            "[crowdlod] crowd LOD scale 1.0 (title default 1.0): close models for up to 30 "
            "zombies, 1.0x the distance\n");
  EXPECT_EQ(t.Float(kCrowdScales + 8), 1.0f) << "the title's table stays";
  // The setting is in tenths, so 25 means 2.5. The slot keeps its address and only its value
  // changes, and the lines of the first call are not printed again.
  Settings_SetCrowdLodX10(25);
  uint32_t again = 0;
  EXPECT_EQ(t.Crowd(&again, &err), 2.5f) << "the setting is read on every call";
  EXPECT_EQ(again, at);
  EXPECT_EQ(err, "");
  // Other groups go to the title's table: group 1 is its second float, at +4.
  EXPECT_EQ(t.Call(sub_82732290, 0, 1), kCrowdScales + 4);

  // At scale 1.0 both getters return the distance unchanged, and the two calls share a single
  // line.
  err = CaptureStderr([&] {
    EXPECT_EQ(t.World(sub_8236DB18, 5000.0f), 5000.0);
    EXPECT_EQ(t.World(sub_8236DB58, 5000.0f), 5000.0);
  });
  EXPECT_EQ(err,
            "[worldlod] world LOD scale 1.0 (title default 1.0): static geometry switches to its "
            "detailed version at 1.0x the distance\n");
}

// Every title value other than the stock one, set before the first call.
void OtherValues(Tweaks& t) {
  // The values go in before the first override call, because that is when each constant is
  // compared with its stock value.
  t.PutFloat(kFlush, 300.0f);
  t.s.g.Put32(0x82A00D34, 1000);
  // Already the size the tweak would write, so it is neither changed nor reported; only the other
  // two constants get a refusal line.
  t.s.g.Put32(0x82A00D2C, 4096);
  t.s.g.Put32(0x82A00D24, 5);
  std::string err = CaptureStderr([&] { t.Call(sub_82537660, t.s.g.Alloc(0x200)); });
  EXPECT_EQ(t.Float(kFlush), 300.0f);
  EXPECT_EQ(err, "[leaderboard] flush-timer constant reads 300, not 360 — left alone\n");
  err = CaptureStderr([&] { t.Call(sub_8275A168, 0); });
  EXPECT_EQ(t.s.g.U32(0x82A00D34), 1000u);
  EXPECT_EQ(t.s.g.U32(0x82A00D2C), 4096u);
  EXPECT_EQ(t.s.g.U32(0x82A00D24), 5u);
  EXPECT_EQ(err,
            "[shaderpool] NOT growing shader constant sets (read at 0x8275AA94, renderer +3504): "
            "0x82A00D34 holds 1000, expected 1340 (image moved?)\n"
            "[shaderpool] NOT growing shader descriptions (read at 0x8275A990, renderer +3484): "
            "0x82A00D24 holds 5, expected 231 (image moved?)\n");
  uint32_t texture, block, heap;
  // 70 MiB is 73400320 bytes. The texture heap refuses to shrink, so the zombie block and heap
  // must stay stock as well: there is no freed memory for them to use.
  err = t.Heaps(70 * kMiB, &texture, &block, &heap);
  EXPECT_EQ(texture, 70 * kMiB);
  EXPECT_EQ(block, kZombieHeap);
  EXPECT_EQ(heap, kZombieHeap);
  EXPECT_EQ(err,
            "[zombieheap] NOT shrinking the SW Texture heap: 73400320 bytes is too small (image "
            "moved?); the Zombie heap keeps its size\n");
  uint32_t pool, at20, queue;
  // Cleared so that the 3 expected below can only come from the call that follows.
  t.s.g.Put32(kPoolSeen, 0);
  // Laid out as in Physics, but with 3 workers and 4 threads. No switch is set, so the title's
  // counts pass through and the line still says stock.
  const uint32_t records = t.s.g.Alloc(0x40);
  t.s.g.Put32(records, 3);
  t.s.g.Put32(records + 0x20 + 8, 4);
  err = CaptureStderr([&] {
    t.Call(sub_828B9E70, 0, records);
    t.Call(sub_828B1CD0, 0, records + 0x20);
  });
  (void)pool, (void)at20, (void)queue;
  EXPECT_EQ(t.s.g.U32(kPoolSeen), 3u);
  EXPECT_EQ(t.s.g.U32(kQueueSeen + 8), 4u);
  EXPECT_EQ(err, "[havok] thread pool: 3 workers (stock)\n");
}

// `workers` is the count after clamping, not the switch's text: 9 becomes 6 and -3 becomes 0. The
// queue gets one thread more than the pool has workers, so 6 workers go with 7 threads.
void Havok(Tweaks& t, uint32_t workers) {
  uint32_t pool, at20, queue;
  const std::string err = t.Physics(&pool, &at20, &queue);
  EXPECT_EQ(pool, workers);
  EXPECT_EQ(at20, 0u);
  EXPECT_EQ(queue, workers + 1);
  EXPECT_EQ(err, Line("[havok] thread pool: %u workers (stock 2), TG_HAVOK_WORKERS\n"
                      "[havok] job queue: %u cpu threads (stock 3)\n",
                      workers, workers + 1));
}

// The zombie heaps under a growth of `mb` MiB, after the line `said` (or none).
void Growth(Tweaks& t, uint32_t mb, const std::string& said) {
  uint32_t texture, block, heap;
  const std::string err = t.Heaps(96 * kMiB, &texture, &block, &heap);
  // Only the start is compared, since the usual shrink and growth lines follow a complaint about
  // the switch.
  EXPECT_TRUE(err.starts_with(said)) << err;
  // What the texture heap loses is exactly what the block and the heap gain; with 8 MiB, 96
  // becomes 88.
  EXPECT_EQ(texture, 96 * kMiB - mb * kMiB);
  EXPECT_EQ(block, kZombieHeap + mb * kMiB);
  EXPECT_EQ(heap, kZombieHeap + mb * kMiB);
}

// Nanoseconds on the fake clock. It moves only when a test adds to it, so 30 s intervals pass
// without waiting.
uint64_t g_nowNs = 0;
std::chrono::steady_clock::time_point FakeNow() {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(g_nowNs));
}

// The body of each case by name. The names must match those in the environment table of the parent
// test, which holds the switches each body expects.
const std::map<std::string, std::function<void(Tweaks&)>>& Cases() {
  static const std::map<std::string, std::function<void(Tweaks&)>> cases = {
      {"stock", Stock},
      {"other-values", OtherValues},
      {"havok-4", [](Tweaks& t) { Havok(t, 4); }},
      {"havok-9", [](Tweaks& t) { Havok(t, 6); }},
      {"havok-negative", [](Tweaks& t) { Havok(t, 0); }},
      {"flush-0",
       [](Tweaks& t) {
         // A flush time of 0 is refused with its own line, and the default of 2 s is then applied
         // as if the switch were not set.
         const std::string err = CaptureStderr([&] { t.Call(sub_82549838, 0); });
         EXPECT_TRUE(err.starts_with(
             "[leaderboard] TG_LEADERBOARD_FLUSH_S=0 is not > 0 — ignored\n[leaderboard] PP "
             "board flush timer 360 s -> 2 s"))
             << err;
         EXPECT_EQ(t.Float(kFlush), 2.0f);
       }},
      {"flush-360",
       [](Tweaks& t) {
         // Asking for the stock value still goes through the change and prints its line, from 360
         // to 360.
         const std::string err = CaptureStderr([&] { t.Call(sub_82549838, 0); });
         EXPECT_TRUE(Has(err, "PP board flush timer 360 s -> 360 s")) << err;
         EXPECT_EQ(t.Float(kFlush), 360.0f);
       }},
      {"growth-0",
       [](Tweaks& t) {
         Growth(t, 16, "[zombieheap] TG_ZOMBIE_HEAP_GROWTH_MB=0 ignored (1..64)\n");
       }},
      {"growth-65",
       [](Tweaks& t) {
         Growth(t, 16, "[zombieheap] TG_ZOMBIE_HEAP_GROWTH_MB=65 ignored (1..64)\n");
       }},
      {"growth-x",
       [](Tweaks& t) {
         Growth(t, 16, "[zombieheap] TG_ZOMBIE_HEAP_GROWTH_MB=x ignored (1..64)\n");
       }},
      {"growth-8", [](Tweaks& t) { Growth(t, 8, "[zombieheap] SW Texture heap: "); }},
      {"growth-64",
       [](Tweaks& t) {
         // 64 MiB would need a texture heap of at least 128 MiB.
         uint32_t texture, block, heap;
         t.Heaps(96 * kMiB, &texture, &block, &heap);
         EXPECT_EQ(texture, 96 * kMiB);
         EXPECT_EQ(block, kZombieHeap);
         EXPECT_EQ(heap, kZombieHeap);
       }},
      {"no-growth",
       [](Tweaks& t) {
         uint32_t texture, block, heap;
         // With growth switched off the three sizes pass through and nothing is printed.
         EXPECT_EQ(t.Heaps(96 * kMiB, &texture, &block, &heap), "");
         EXPECT_EQ(texture, 96 * kMiB);
         EXPECT_EQ(block, kZombieHeap);
         EXPECT_EQ(heap, kZombieHeap);
       }},
      {"shader-1339",
       [](Tweaks& t) {
         // One below the smallest accepted size: the switch is ignored and the default of 4096 is
         // used.
         std::string err = CaptureStderr([&] { t.Call(sub_8275A168, 0); });
         EXPECT_TRUE(err.starts_with("[shaderpool] TG_SHADER_POOL=1339 ignored (1340..65535)\n"))
             << err;
         EXPECT_EQ(t.s.g.U32(0x82A00D34), 4096u);
         // The switch is read again on each call, so its complaint repeats, but the growth lines
         // do not, as the constants already hold 4096.
         err = CaptureStderr([&] { t.Call(sub_8275A168, 0); });
         EXPECT_EQ(err, "[shaderpool] TG_SHADER_POOL=1339 ignored (1340..65535)\n")
             << "on every call";
       }},
      {"shader-65535",
       [](Tweaks& t) {
         CaptureStderr([&] { t.Call(sub_8275A168, 0); });
         // The upper end of the range is accepted and goes into all three constants, including the
         // one whose stock value is 231.
         for (uint32_t at : {0x82A00D34u, 0x82A00D2Cu, 0x82A00D24u})
           EXPECT_EQ(t.s.g.U32(at), 65535u);
       }},
      {"shader-no-growth",
       [](Tweaks& t) {
         EXPECT_EQ(CaptureStderr([&] { t.Call(sub_8275A168, 0); }), "");
         EXPECT_EQ(t.s.g.U32(0x82A00D34), 1340u);
         EXPECT_EQ(t.s.g.U32(0x82A00D24), 231u);
       }},
      {"names-off",
       [](Tweaks& t) {
         std::string err;
         EXPECT_EQ(t.Classify("headwearShape3DeformedA", &err), "headwearShape3DeformedA");
         EXPECT_EQ(err, "");
       }},
      {"crowd-15",
       [](Tweaks& t) {
         // 15 tenths is 1.5, and the zombie count in the line scales with it: 30 x 1.5 = 45.
         Settings_SetCrowdLodX10(15);
         uint32_t at = 0;
         std::string err;
         EXPECT_EQ(t.Crowd(&at, &err), 1.5f);
         EXPECT_TRUE(Has(err,
                         "[crowdlod] crowd LOD scale 1.5 (title default 1.0): close models for "
                         "up to 45 zombies, 1.5x the distance\n"))
             << err;
       }},
      {"crowd-env-0",
       [](Tweaks& t) {
         uint32_t at = 0;
         std::string err;
         EXPECT_EQ(t.Crowd(&at, &err), 1.0f);
         EXPECT_EQ(at, kCrowdScales + 8) << "the title's own address";
         EXPECT_EQ(err,
                   "[crowdlod] the title's own crowd LOD scale (group 2) reads 1.00\n"
                   "[crowdlod] TG_CROWD_LOD=0 — the title's own crowd LOD scale (1.0), the "
                   "control\n");
         t.Crowd(&at, &err);
         EXPECT_EQ(at, kCrowdScales + 8);
         EXPECT_EQ(err, "");
       }},
      {"crowd-env-2.5",
       [](Tweaks& t) {
         // The setting alone would give 4.0; the result of 2.5 shows that the environment wins. 30
         // x 2.5 gives the 75 zombies in the line.
         Settings_SetCrowdLodX10(40);
         uint32_t at = 0;
         std::string err;
         EXPECT_EQ(t.Crowd(&at, &err), 2.5f);
         EXPECT_TRUE(Has(err, "[crowdlod] TG_CROWD_LOD=2.50 overrides the ZOMBIE DETAIL setting\n"))
             << err;
         EXPECT_TRUE(Has(err, "close models for up to 75 zombies, 2.5x the distance\n")) << err;
       }},
      {"crowd-no-heap",
       [](Tweaks& t) {
         // With the user heap used up there is no slot: the title keeps its own scale and
         // address, and later calls stay quiet.
         Settings_SetCrowdLodX10(20);
         // Takes blocks of one size until that fails, then halves the size, from 1 GiB down to
         // single bytes; halving 1 gives 0 and ends the loop. Nothing is freed, so even the
         // 16-byte slot cannot be had afterwards.
         for (size_t size = size_t(1) << 30; size > 0;)
           if (g_heap.Alloc(size) == nullptr) size /= 2;
         uint32_t at = 0;
         std::string err;
         EXPECT_EQ(t.Crowd(&at, &err), 1.0f);
         EXPECT_EQ(at, kCrowdScales + 8) << "the title's own address";
         EXPECT_EQ(err,
                   "[crowdlod] the title's own crowd LOD scale (group 2) reads 1.00\n"
                   "[heap] user heap exhausted allocating 16 bytes\n"
                   "[crowdlod] could not allocate the scale slot — the title's own value stays "
                   "in force\n");
         t.Crowd(&at, &err);
         EXPECT_EQ(at, kCrowdScales + 8);
         EXPECT_EQ(err, "");
         for (uint32_t i = 0; i < 4; ++i)
           EXPECT_EQ(t.Float(kCrowdScales + 4 * i), 1.0f) << "the title's table, scale " << i;
       }},
      {"world-2",
       [](Tweaks& t) {
         const std::string err = CaptureStderr([&] {
           EXPECT_EQ(t.World(sub_8236DB58, 5000.0f), 10000.0);
           // The scaled distance is rounded to a float before it goes into f1, so the expected
           // value takes the same route; a plain 0.6 would not compare equal.
           EXPECT_EQ(t.World(sub_8236DB58, 0.3f), double(float(0.3f * 2.0)));
           // This getter caps a scaled distance at 9999, so 5000 x 2 = 10000 is cut. A distance
           // already above the cap is returned as it is: 12000 is neither doubled nor lowered.
           EXPECT_EQ(t.World(sub_8236DB18, 5000.0f), 9999.0);
           EXPECT_EQ(t.World(sub_8236DB18, 12000.0f), 12000.0);
         });
         EXPECT_EQ(err,
                   "[worldlod] TG_WORLD_LOD=2.00 overrides the WORLD DETAIL setting\n"
                   "[worldlod] world LOD scale 2.0 (title default 1.0): static geometry switches "
                   "to its detailed version at 2.0x the distance\n");
       }},
      {"world-0",
       [](Tweaks& t) {
         const std::string err = CaptureStderr([&] {
           EXPECT_EQ(t.World(sub_8236DB58, 5000.0f), 5000.0);
           EXPECT_EQ(t.World(sub_8236DB18, 5000.0f), 5000.0);
         });
         EXPECT_EQ(err,
                   "[worldlod] TG_WORLD_LOD=0 — the title's own LOD switch distances (1.0), the "
                   "control\n");
       }},
      {"lbtrace",
       [](Tweaks& t) {
         // Installed before the first update, so that no traced time comes from the real clock.
         TitleTweaks_SetClockForTest(FakeNow);
         const uint32_t board = t.s.g.Alloc(0x200);
         const uint32_t session = t.s.g.Alloc(0x300);
         // The session fields that the WriteStats line prints: state 4, live state 2 and 9
         // pending.
         t.s.g.Put32(session + 0x1E8, 4);
         t.s.g.Put32(session + 0x118, 2);
         t.s.g.Put32(session + 0x2E8, 9);
         // The time step travels in f1, which Call leaves alone.
         auto update = [&](double dt) {
           t.s.g.ctx.f1.f64 = dt;
           t.Call(sub_82537660, board);
         };
         std::string err = CaptureStderr([&] {
           // The timer adds up the steps: 0.5, 1.0 and 1.25 s after these three calls, still short
           // of 2 s. TG_LEADERBOARD_FORCE_WRITE=3 picks the third call.
           update(0.5);  // the flush constant becomes 2 s
           update(0.5);
           update(0.25);  // the forced dirty call
           t.Call(sub_825375E8, 0, 7);
           t.Call(sub_8259FD90, session);
           t.Call(sub_825374C8, 0, 7);
         });
         EXPECT_TRUE(Has(err,
                         "[lbtrace] FORCED dirty at update call 3\n"
                         "[lbtrace] WriteBoard(7) -> 1\n"
                         "[lbtrace] cMsGameSession::WriteStats: session state 4, live state 2, 9 "
                         "pending -> 1\n"
                         "[lbtrace] CacheStat(board 7)\n"))
             << err;
         EXPECT_FALSE(Has(err, "[lbtrace] update:")) << "the dirty byte stayed 1";
         // The body marks the board dirty when its timer reaches the flush time.
         t.base[board + 0x80] = 0;
         err = CaptureStderr([&] {
           // The timer reaches 1.5 s here and nothing is printed. The next step takes it to 2.5 s,
           // past the flush time; the line gives the timer as it stood before that call.
           update(0.25);
           update(1.0);
         });
         EXPECT_EQ(err, "[lbtrace] update: 5 calls, timer 1.5 s, dirty 0 -> 1, dt 1.0000\n");
         // 31 s later a line is due even though dirty does not change; its timer of 0.0 shows that
         // the flush restarted the count.
         g_nowNs += 31'000'000'000ull;
         err = CaptureStderr([&] { update(0.1); });
         EXPECT_EQ(err, "[lbtrace] update: 6 calls, timer 0.0 s, dirty 1 -> 1, dt 0.1000\n");
         // 29 s after the last line is too soon for another, although 60 s have passed since the
         // clock's start.
         g_nowNs += 29'000'000'000ull;
         EXPECT_EQ(CaptureStderr([&] { update(0.1); }), "") << "the 30 s clock restarted";
         TitleTweaks_SetClockForTest(nullptr);
       }},
  };
  return cases;
}

// Runs one case in a process of its own, as the switches are read once and cannot be changed
// afterwards. Without the case variable it skips, so a plain run of the test program does not fail
// here.
TEST(TitleTweaksChild, Case) {
  const char* name = std::getenv("TG_TEST_HOOK_CASE");
  if (name == nullptr) GTEST_SKIP() << "run by TitleTweaksEnvironment";
  Tweaks t;
  // at() throws for an unknown name, so a misspelt case fails instead of passing unrun.
  Cases().at(name)(t);
}

// Starts the child test once for each row, with that row's switches.
TEST(TitleTweaksEnvironment, EachCaseUnderItsOwnSwitches) {
  const HookEnvCases env = {
      {"stock", {}},
      {"other-values", {}},
      {"havok-4", {{"TG_HAVOK_WORKERS", "4"}}},
      {"havok-9", {{"TG_HAVOK_WORKERS", "9"}}},
      {"havok-negative", {{"TG_HAVOK_WORKERS", "-3"}}},
      {"flush-0", {{"TG_LEADERBOARD_FLUSH_S", "0"}}},
      {"flush-360", {{"TG_LEADERBOARD_FLUSH_S", "360"}}},
      {"growth-0", {{"TG_ZOMBIE_HEAP_GROWTH_MB", "0"}}},
      {"growth-65", {{"TG_ZOMBIE_HEAP_GROWTH_MB", "65"}}},
      {"growth-x", {{"TG_ZOMBIE_HEAP_GROWTH_MB", "x"}}},
      {"growth-8", {{"TG_ZOMBIE_HEAP_GROWTH_MB", "8"}}},
      {"growth-64", {{"TG_ZOMBIE_HEAP_GROWTH_MB", "64"}}},
      {"no-growth", {{"TG_NO_ZOMBIE_HEAP_GROWTH", "1"}}},
      {"shader-1339", {{"TG_SHADER_POOL", "1339"}}},
      {"shader-65535", {{"TG_SHADER_POOL", "65535"}}},
      {"shader-no-growth", {{"TG_NO_SHADER_POOL_GROWTH", "1"}}},
      {"names-off", {{"TG_ZOMBIE_NAME_FIX", "0"}}},
      {"crowd-15", {}},
      {"crowd-env-0", {{"TG_CROWD_LOD", "0"}}},
      {"crowd-env-2.5", {{"TG_CROWD_LOD", "2.5"}}},
      {"crowd-no-heap", {}},
      {"world-2", {{"TG_WORLD_LOD", "2"}}},
      {"world-0", {{"TG_WORLD_LOD", "0"}}},
      {"lbtrace", {{"TG_LEADERBOARD_TRACE", "1"}, {"TG_LEADERBOARD_FORCE_WRITE", "3"}}},
  };
  // Catches a case added to only one of the two tables; a name that differs between them fails in
  // the child's lookup.
  ASSERT_EQ(env.size(), Cases().size());
  // The last list names each switch used in the table above. A new switch belongs there too, since
  // the stock case relies on none being set.
  ExpectEachCaseInAChild(
      "TitleTweaksChild.Case", env,
      {"TG_HAVOK_WORKERS", "TG_LEADERBOARD_FLUSH_S", "TG_LEADERBOARD_TRACE",
       "TG_LEADERBOARD_FORCE_WRITE", "TG_SHADER_POOL", "TG_NO_SHADER_POOL_GROWTH",
       "TG_ZOMBIE_HEAP_GROWTH_MB", "TG_NO_ZOMBIE_HEAP_GROWTH", "TG_ZOMBIE_NAME_FIX", "TG_CROWD_LOD",
       "TG_WORLD_LOD"});
}
}  // namespace
