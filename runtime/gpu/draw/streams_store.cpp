// The cross-frame stream store: a guest stream whose bytes did not change since an earlier
// frame is served from its copy in the store (or the store's video-memory mirror) after one
// content hash, instead of being copied again. The guard plan bounds the hashing; the guard
// pool may have hashed the range ahead. Also the stream, de-duplication, reuse and bind-run
// censuses. Everything here runs on the one thread that records draws.
#include "runtime/gpu/draw/streams_store.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/cache/flat_cache.h"
#include "runtime/gpu/cache/guard_hash.h"
#include "runtime/gpu/draw/draw_internal.h"
#include "runtime/gpu/draw/guard_pool.h"
#include "runtime/gpu/draw_path.h"
#include "runtime/gpu/draw_stats.h"
#include "runtime/gpu/pm4/command_processor.h"
#include "runtime/gpu/vulkan/frame_timing_internal.h"
#include "runtime/gpu/vulkan/profile_internal.h"
#include "runtime/gpu/vulkan/switches_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"

namespace {
using Entry = Renderer::PersistEntry;
// Marks an entry without a spare slot. Zero cannot serve, because it is a real offset in the
// store.
constexpr uint64_t kNone = ~0ull;
constexpr uint64_t kDynamicBudget = 4194304;

// The entry table: the flat table, or the standard map under TG_VK_NO_FLAT_CACHE; both under
// the verifier, which compares every lookup.
FlatCache<Entry> g_entries;
std::unordered_map<uint64_t, Entry> g_entryMap;
uint64_t g_entryDisagree = 0;

// The guard pool is reached through this set of functions, so StreamStore_SetPool can replace it
// as a whole.
StreamStorePool g_pool = StreamStore_DefaultPool();

StreamStoreSwitches ReadSwitches() {
  StreamStoreSwitches s;
  s.noDynamicGuard = Env_Present("TG_VK_NO_DYNAMIC_GUARD");
  s.noGuardBudget = Env_Present("TG_VK_NO_GUARD_BUDGET");
  if (s.noDynamicGuard)
    std::fprintf(stderr,
                 "[vk] TG_VK_NO_DYNAMIC_GUARD=1 — every stream guard is the default check "
                 "(changing streams are not hashed exactly)\n");
  if (s.noGuardBudget)
    std::fprintf(stderr,
                 "[vk] TG_VK_NO_GUARD_BUDGET=1 — changing streams take the exact check without "
                 "the 4 MiB per-frame budget\n");
  return s;
}
StreamStoreSwitches g_switches;
// The environment is read on first use. StreamStore_SetSwitches also sets this flag, which keeps a
// later read from overwriting its values.
bool g_switchesRead = false;
const StreamStoreSwitches& Switches() {
  if (!g_switchesRead) {
    g_switches = ReadSwitches();
    g_switchesRead = true;
  }
  return g_switches;
}

void Add(std::atomic<uint64_t>& a, uint64_t n = 1) { StatAdd(a, n); }
void Prof(int slot, uint64_t n = 1) { StatAdd(g_drawProf[slot], n); }
void ProfState(int slot, uint64_t v) { g_drawProf[slot].store(v, std::memory_order_relaxed); }

// Compares placement and content only. The learning counters are left out, so a difference in them
// is not reported.
bool SameEntry(const Entry& a, const Entry& b) {
  return a.offset == b.offset && a.spareOffset == b.spareOffset && a.hash == b.hash &&
         a.length == b.length;
}

// Returns a pointer into the live table so the caller can edit the entry in place. After an edit
// the caller must run SyncEntry, or the verifier's map falls behind and reports a disagreement.
Entry* FindEntry(uint64_t key) {
  if (g_flatCacheOff) {
    auto it = g_entryMap.find(key);
    return it == g_entryMap.end() ? nullptr : &it->second;
  }
  Entry* flat = g_entries.Find(key);
  if (g_flatCacheVerify) {
    auto it = g_entryMap.find(key);
    const Entry* other = it == g_entryMap.end() ? nullptr : &it->second;
    if ((flat == nullptr) != (other == nullptr) || (flat && !SameEntry(*flat, *other))) {
      ++g_entryDisagree;
      Prof(kFlatVerifyDisagree);
      if (g_entryDisagree <= 8)
        std::fprintf(stderr, "[vk] FLAT CACHE DISAGREEMENT #%llu on key %016llx: flat %s, map %s\n",
                     static_cast<unsigned long long>(g_entryDisagree),
                     static_cast<unsigned long long>(key), flat ? "hit" : "miss",
                     other ? "hit" : "miss");
    }
  }
  return flat;
}

// Under the verifier the map keeps a copy of each flat entry.
void SyncEntry(uint64_t key, const Entry& e) {
  if (!g_flatCacheOff && g_flatCacheVerify) g_entryMap[key] = e;
}

void InsertEntry(uint64_t key, const Entry& e) {
  if (g_flatCacheOff) {
    g_entryMap[key] = e;
    return;
  }
  g_entries.Insert(key, e);
  SyncEntry(key, e);
}

uint32_t EntryCount() { return g_flatCacheOff ? uint32_t(g_entryMap.size()) : g_entries.live(); }

bool HasMirror() { return R->storeMirror.buffer != VK_NULL_HANDLE; }
// The mirror can be smaller than the store, so a range has to be checked before it is copied
// there.
bool MirrorCovers(uint64_t offset, uint64_t length) {
  return HasMirror() && R->storeMirror.size >= offset + length;
}
// A stream has the same offset in the store and in the mirror, so one entry describes both. The
// copy is only queued here, and the mirror holds the old bytes until it runs.
void QueueMirrorCopy(uint64_t offset, uint64_t length) {
  VkBufferCopy c{};
  c.srcOffset = c.dstOffset = offset;
  c.size = length;
  R->mirrorCopies.push_back(c);
}

void CopyIntoStore(uint64_t offset, const uint8_t* src, uint64_t bytes, uint32_t byteOrder) {
  CopySwapped(static_cast<uint8_t*>(R->streamStore.mapped) + offset, src, bytes, byteOrder);
}

// The limits are exclusive: 32767 bytes fall in bucket 0 and 32768 in bucket 1. Anything from 2
// MiB up lands in bucket 7, so the counter arrays need eight places.
int SizeBucket(uint64_t bytes) {
  constexpr uint64_t kKiB = 1024;
  const uint64_t limits[7] = {32 * kKiB,  64 * kKiB,   128 * kKiB, 256 * kKiB,
                              512 * kKiB, 1024 * kKiB, 2048 * kKiB};
  for (int i = 0; i < 7; ++i)
    if (bytes < limits[i]) return i;
  return 7;
}

// The guard plan's answer for one stream.
struct Plan {
  // exact hashes the whole stream. sample also takes the bounded hash, to learn whether that one
  // would have seen a change. dynamic marks the dearer check for changing streams. With all three
  // false only the bounded hash is taken.
  bool exact = false, sample = false, dynamic = false;
};

// The dynamic check paid from the frame's budget; false when the budget refuses.
bool PayBudget(uint64_t bytes) {
  // A refusal leaves the budget as it was, so a smaller stream can still be paid for. With 1 MiB
  // left, 2 MiB is refused and a later 512 KiB passes.
  if (R->guardByteBudget < bytes) {
    Add(g_storeStats.budgetRefused);
    return false;
  }
  R->guardByteBudget -= bytes;
  return true;
}

// Decides how much of a stream to hash this time. Without an entry there is nothing to compare, so
// the default applies. A proven entry gets the exact check outside the budget. Other changing or
// newly seen entries must pay for it, and fall back to the default when refused.
Plan GuardPlan(const Entry* e, uint64_t bytes) {
  const bool exactAll = g_sw.streamGuardExact;
  Plan dyn;
  dyn.exact = true;
  // Under the exact-everywhere switch nothing has to be learned, so the second hash is saved.
  dyn.sample = !exactAll;
  dyn.dynamic = true;
  Plan def;
  def.exact = exactAll;
  auto dynamicAs = [&](std::atomic<uint64_t>& n, std::atomic<uint64_t>& b, int pn, int pb) {
    Add(n);
    Add(b, bytes);
    Prof(pn);
    Prof(pb, bytes);
    return dyn;
  };
  auto fallBack = [&] {
    // A stream no longer than g_guardBytes fits the window whole, so only longer ones count as
    // sampled.
    if (!def.exact && bytes > g_guardBytes) {
      const int k = SizeBucket(bytes);
      Add(g_storeStats.sampled[k]);
      Add(g_storeStats.sampledBytes[k], bytes);
      Prof(kStoreSampled);
      Prof(kSampledCount0 + k);
      Prof(kSampledBytes0 + k, bytes);
    }
    return def;
  };
  auto chosen = [&](Plan p) {
    if (p.dynamic) {
      Add(g_storeStats.dynamicChecks);
      Add(g_storeStats.dynamicBytes, bytes);
      Prof(kPromoted);
      Prof(kPromotedBytes, bytes);
    }
    return p;
  };
  if (!e || Switches().noDynamicGuard) return fallBack();
  if (e->dynamic) {
    // The bounded hash has already missed a change in this stream, so going back to it for lack of
    // budget could serve old data.
    if (e->proven)
      return chosen(dynamicAs(g_storeStats.provenChecks, g_storeStats.provenBytes, kPromoProven,
                              kPromoProvenBytes));
    if (Switches().noGuardBudget) return chosen(dyn);
    // sampleHits counts changes that the bounded hash did notice. After three of them this branch
    // stops paying for the exact check.
    if (e->sampleHits <= 2) {
      if (PayBudget(bytes))
        return chosen(dynamicAs(g_storeStats.speculative, g_storeStats.speculativeBytes, kPromoSpec,
                                kPromoSpecBytes));
      return fallBack();
    }
  }
  // Probes an entry during its early checks, to catch a changing stream before it is known to be
  // one. It also takes in a changing stream that got past the branch above.
  if (e->observations <= 2) {
    if (PayBudget(bytes))
      return chosen(
          dynamicAs(g_storeStats.probe, g_storeStats.probeBytes, kPromoProbe, kPromoProbeBytes));
  }
  return fallBack();
}

// The reuse census's per-frame state.
struct ReuseDraw {
  // One draw's two fingerprints, with and without the ALU constants, and whether it used a stream
  // copied this frame.
  uint64_t full = 0, noAlu = 0;
  bool dirty = false;
};
// The vectors keep the draws in order for comparison by position. The sets below hold the previous
// frame's fingerprints regardless of position.
std::vector<ReuseDraw> g_reuseCur, g_reusePrev;
std::unordered_set<uint64_t> g_reusePrevFull, g_reusePrevNoAlu;
// Lets a draw that finds its stream in the frame's table still count as dirty when an earlier draw
// this frame made the copy.
std::unordered_set<uint64_t> g_copiedThisFrame;
bool g_drawDirty = false;
uint64_t g_identicalRun = 0;

// The de-duplication census's keys of the current draw.
uint64_t g_dedupKeys[16];
uint32_t g_dedupCount = 0;

// The stream census: each key's content as the previous and the current frame saw it.
std::unordered_map<uint64_t, uint64_t> g_censusPrev, g_censusCur;

// Ends the current run of changed bindings and files its length. Runs of 8 or more share the last
// histogram place: a run of 3 adds to the third, a run of 11 to the eighth. The early return for
// an empty run keeps the index from going below the first place and makes a second close harmless.
void CloseBindRun() {
  std::atomic<uint64_t>* d = g_drawReport;
  const uint64_t run = d[kRepBrCurRun].load(std::memory_order_relaxed);
  if (run == 0) return;
  Add(d[kRepBrRuns]);
  Add(d[kRepBrRunHist1 + std::min<uint64_t>(run, 8) - 1]);
  d[kRepBrCurRun].store(0, std::memory_order_relaxed);
}
uint32_t g_lastChangedBinding = ~0u;
bool g_drawHadUntracked = false;

// The stream census's notes for a stream that was not in the frame's table.
void CensusMiss(uint64_t key, const uint8_t* src, uint64_t bytes, int kind, bool copied) {
  if (g_sw.streamCensus == 0) return;
  // A kind outside 0 to 2 is counted as kind 0, which keeps the slot index in range.
  const int k = kind >= 0 && kind < 3 ? kind : 0;
  Prof(kStreamMisses);
  Prof(kKindMisses0 + k);
  Prof(kKindBytes0 + k, bytes);
  if (copied) Prof(kStreamCopiedBytes, bytes);
  // Reads the entire stream whatever the guard plan did, so the census result does not depend on
  // the check it measures.
  uint64_t content = GuardFold(GuardSeed(bytes), src, bytes);
  // Mixing in the frame number makes unchanged content differ from one frame to the next, which
  // shows whether the comparison below reacts.
  if (g_sw.streamCensusPoison) content ^= R->frameNo;
  g_censusCur[key] = content;
  auto it = g_censusPrev.find(key);
  // A key that the previous frame did not see is no repeat, so it says nothing about change.
  if (it == g_censusPrev.end()) return;
  Prof(kCrossRepeat);
  Prof(kCrossRepeatBytes, bytes);
  Prof(kKindRepeatBytes0 + k, bytes);
  if (it->second == content) {
    Prof(kContentUnchanged);
    Prof(kContentUnchangedBytes, bytes);
    if (!copied) Prof(kStreamSavedBytes, bytes);
  } else {
    Prof(kRealChanges);
    if (!copied) Prof(kGuardMissed);
    if (g_sw.streamCensus >= 2)
      DrawProf_NoteRewrite(uint32_t(key >> 32), bytes, key & 3, uint32_t(k), R->frameNo);
  }
  Prof(kContentRepeated);
}

void NoteCopied(uint64_t key) {
  // Only the reuse census uses this mark. The set serves later draws and the flag serves the
  // current one.
  if (!g_sw.reuseCensus) return;
  g_copiedThisFrame.insert(key);
  g_drawDirty = true;
}
}  // namespace

StreamStorePool StreamStore_DefaultPool() {
  return StreamStorePool{GuardPoolFile, GuardPoolTake, GuardPool_Checked};
}
void StreamStore_SetPool(const StreamStorePool& pool) { g_pool = pool; }
void StreamStore_SetSwitches(const StreamStoreSwitches& sw) {
  g_switches = sw;
  g_switchesRead = true;
}

// Read-only lookup that skips the verifier, so asking here never adds to the disagreement count.
const Renderer::PersistEntry* StreamStore_Entry(uint64_t key) {
  if (g_flatCacheOff) {
    auto it = g_entryMap.find(key);
    return it == g_entryMap.end() ? nullptr : &it->second;
  }
  return g_entries.Find(key);
}
uint32_t StreamStore_Entries() { return EntryCount(); }

// Takes space from the top of the store at 16-byte alignment: a top of 100 gives offset 112. On
// failure the top stays put, and storeWanted records the need as at least twice the present
// capacity. Single ranges are never given back.
int64_t PersistAlloc(uint64_t bytes) {
  const uint64_t offset = (R->storeTop + 15) & ~15ull;
  const uint64_t capacity = R->streamStore.size;
  if (offset + bytes > capacity) {
    R->storeWanted = std::max({R->storeWanted, offset + bytes, 2 * capacity});
    return -1;
  }
  R->storeTop = offset + bytes;
  return int64_t(offset);
}

// Forgets the entry but not its bytes, which stay taken until DrawPath_StoreEmptied resets the
// top.
void PersistErase(uint64_t key) {
  if (g_flatCacheOff || g_flatCacheVerify) g_entryMap.erase(key);
  if (!g_flatCacheOff) g_entries.Erase(key);
}

void StreamStore_Frame() { g_storeStats.frameHashedBytes.store(0, std::memory_order_relaxed); }

// Returns true with out filled when the store can serve the stream. False means that the store is
// off or has no room, and the caller must make its own copy. copied tells whether bytes were
// written on this call.
bool StreamStore_Upload(uint8_t* memory, uint64_t key, uint32_t guestAddress, size_t bytes,
                        uint32_t byteOrder, int kind, StreamLoc& out, bool& copied) {
  copied = false;
  const uint8_t* src = memory + guestAddress;
  // Step 3.
  if (!R->persistStreams || !R->streamStore.buffer || !R->streamStore.mapped) return false;
  ProfState(kStoreOn, 1);
  ProfState(kGuardExactBytes, g_guardBytes);
  ProfState(kMirrorOn, HasMirror() ? 1 : 0);
  // The 32-bit modes copy whole units, as the frame arena's copies do.
  const uint64_t length = (byteOrder & 3) >= 2 ? (uint64_t{bytes} + 3) & ~3ull : bytes;
  // Step 4.
  Entry* e = FindEntry(key);
  // Chosen before the entry is touched, so the plan rests on what earlier checks left there.
  const Plan plan = GuardPlan(e, bytes);
  // Step 5.
  const uint64_t window = std::min<uint64_t>(bytes, g_guardBytes);
  // Counts the bytes the plan calls for, whoever does the hashing. With g_guardBytes at 4096, a
  // 100000-byte stream under a plan with exact and sample counts 104096.
  const uint64_t hashed = (plan.exact ? bytes : window) + (plan.sample ? window : 0);
  Add(g_storeStats.hashedBytes, hashed);
  Add(g_storeStats.frameHashedBytes, hashed);
  Prof(kStoreGuardReadBytes, hashed);
  // Step 6.
  ProfScope guardScope(&g_prof.phase[frametiming::kStreamGuard]);
  uint64_t hash = 0, sample = 0;
  // The slot to take from is kept in the entry, so a stream seen for the first time is hashed here
  // instead.
  const GuardPoolResult* pooled =
      e ? g_pool.take(e->poolSlot, e->poolFrame, R->frameNo, src, bytes, plan.exact) : nullptr;
  const uint32_t limit = uint32_t(std::min<uint64_t>(g_guardBytes, 0xFFFFFFFFu));
  if (pooled) {
    Add(g_storeStats.poolServed);
    hash = g_pool.checked(*pooled, src, bytes, limit, plan.exact);
    sample = plan.sample ? g_pool.checked(*pooled, src, bytes, limit, false) : 0;
  } else {
    Add(g_storeStats.inlineHashes);
    // Computed once for two uses: it is the hash itself under the default check and the sample
    // under the dynamic one.
    const uint64_t over =
        (!plan.exact || plan.sample) ? GuardOver(src, bytes, g_guardBytes, nullptr) : 0;
    hash = plan.exact ? GuardFold(GuardSeed(bytes), src, bytes) : over;
    sample = plan.sample ? over : 0;
  }
  // Closed before the pool is given new work, so the guard phase times only the checking.
  guardScope.Close();
  // Step 7.
  const uint32_t slot = g_pool.file(src, bytes, limit, plan.exact);
  if (slot != 0xFFFFFFFFu) Add(g_storeStats.poolFiled);
  if (e) {
    // Step 8.
    e->checkedFrame = R->frameNo;
    e->poolSlot = slot;
    e->poolFrame = R->frameNo + 1;
    // Stops at 3, which ends the early probes in GuardPlan and keeps the counter from overflowing.
    if (e->observations <= 2) ++e->observations;
    const bool learning = plan.dynamic && !g_sw.streamGuardExact;
    // Zero means that no sample was taken yet. The first one becomes the baseline for later
    // changes.
    if (learning && e->sample == 0) e->sample = sample;
    if (hash == e->hash) {
      Add(g_storeStats.reused);
      Add(g_storeStats.reusedBytes, e->length);
      Prof(kStoreServed);
      Prof(kStoreServedBytes, e->length);
      // A mirror copy queued in an epoch can be read only once the epoch has moved on. Until then,
      // or when the range lies past the mirror's end, the stream is read from the store itself.
      const bool fromMirror = HasMirror() && e->mirrorSerial < R->mirrorEpoch &&
                              R->storeMirror.size >= e->offset + e->length;
      if (fromMirror) {
        Add(g_storeStats.mirrorReads);
        Prof(kMirrorDevHits);
      } else {
        Add(g_storeStats.storeReads);
        Prof(kMirrorHostHits);
      }
      out = StreamLoc{fromMirror ? &R->storeMirror : &R->streamStore, e->offset};
      SyncEntry(key, *e);
      return true;
    }
    Prof(kStoreStale);
    // Has to be read before the next line sets the flag.
    const bool firstChange = !e->dynamic;
    e->dynamic = 1;
    e->changedFrame = R->frameNo;
    if (learning) {
      if (e->sample != 0 && e->sample == sample) {
        // The sampled hash stayed while the bytes changed: this entry is hashed exactly from
        // now on. Still 0 before this check, the sample equals itself on a first change.
        if (!e->proven) {
          Add(g_storeStats.provenLatched);
          Prof(kLatchedProven);
          if (firstChange) Add(g_storeStats.provenOnFirstChange);
        }
        e->proven = 1;
        e->sampleHits = 0;
      } else if (e->sampleHits <= 2) {
        // The bounded hash changed along with the bytes, so it would have caught this change.
        ++e->sampleHits;
      }
      e->sample = sample;
    }
    if (R->framesInFlight > 1) {
      // The previous frame's GPU reads may still use the current slot.
      if (e->spareOffset == kNone) {
        // The second slot is taken on the first change that needs it, so streams that never change
        // use only one.
        const int64_t spare = PersistAlloc(e->length);
        if (spare < 0) {
          // Erasing makes e invalid, so this path returns without using it again. The next call
          // for the stream starts as a first sight.
          PersistErase(key);
          Add(g_storeStats.dropped);
          Prof(kStoreEvicted);
          ProfState(kStoreEntries, EntryCount());
          return false;
        }
        e->spareOffset = uint64_t(spare);
      }
      // The swap must come before the copy. With slot A current and B spare, the new bytes go to B
      // while the previous frame still reads A, and the next change goes back to A.
      std::swap(e->offset, e->spareOffset);
    }
    CopyIntoStore(e->offset, src, e->length, byteOrder);
    e->hash = hash;
    copied = true;
    NoteCopied(key);
    Add(g_storeStats.rewritten);
    Add(g_storeStats.rewrittenBytes, e->length);
    Prof(kStoreFills);
    if (HasMirror()) {
      // Stamping the current epoch keeps reads on the store until the queued copy has replaced the
      // mirror's old bytes.
      e->mirrorSerial = R->mirrorEpoch;
      if (MirrorCovers(e->offset, e->length)) QueueMirrorCopy(e->offset, e->length);
    }
    out = StreamLoc{&R->streamStore, e->offset};
    SyncEntry(key, *e);
    CensusMiss(key, src, bytes, kind, true);
    ProfState(kStoreUsedBytes, R->storeTop);
    return true;
  }
  // Step 9.
  const uint64_t offset = (R->storeTop + 15) & ~15ull;
  const uint64_t capacity = R->streamStore.size;
  if (offset + length > capacity) {
    R->storeWanted = std::max({R->storeWanted, offset + length, 2 * capacity});
    Add(g_storeStats.storeFull);
    Prof(kStoreOverflow);
    return false;
  }
  // Step 10.
  R->storeTop = offset + length;
  CopyIntoStore(offset, src, length, byteOrder);
  Entry fresh;
  fresh.offset = offset;
  // Same rule as for a rewrite: the mirror may not serve this stream during the epoch in which its
  // copy is queued.
  fresh.mirrorSerial = HasMirror() ? R->mirrorEpoch : 0;
  fresh.hash = hash;
  fresh.checkedFrame = R->frameNo;
  fresh.length = uint32_t(length);
  fresh.poolSlot = slot;
  fresh.poolFrame = R->frameNo + 1;
  InsertEntry(key, fresh);
  if (MirrorCovers(offset, length)) QueueMirrorCopy(offset, length);
  copied = true;
  NoteCopied(key);
  Add(g_storeStats.added);
  Add(g_storeStats.addedBytes, length);
  Prof(kStoreFirstTouch);
  ProfState(kStoreEntries, EntryCount());
  ProfState(kStoreUsedBytes, R->storeTop);
  ProfState(kStoreCapBytes, capacity);
  out = StreamLoc{&R->streamStore, offset};
  CensusMiss(key, src, bytes, kind, true);
  return true;
}

// Counts a lookup for the censuses. Up to 16 different keys are kept per draw to spot a stream
// asked for twice. Past that a new key counts as overflow, and its repeats are not recognised.
void StreamStore_NoteLookup(uint64_t key, bool frameHit) {
  if (frameHit) Add(g_storeStats.frameHits);
  if (g_sw.streamDedupCensus) {
    Add(g_drawReport[kRepDedupLookups]);
    bool repeat = false;
    for (uint32_t i = 0; i < g_dedupCount && !repeat; ++i) repeat = g_dedupKeys[i] == key;
    if (repeat)
      Add(g_drawReport[kRepDedupRepeats]);
    else if (g_dedupCount < 16)
      g_dedupKeys[g_dedupCount++] = key;
    else
      Add(g_drawReport[kRepDedupOverflow]);
  }
  if (g_sw.streamCensus != 0) {
    Prof(kStreamLookups);
    if (frameHit) Prof(kStreamHits);
  }
  // The draw made no copy itself but reads one made earlier in this frame, so its input still
  // counts as changed.
  if (frameHit && g_sw.reuseCensus && g_copiedThisFrame.count(key)) g_drawDirty = true;
}

// An arena copy lasts one frame only, so to the censuses it is a copied stream like one written to
// the store.
void StreamStore_NoteArenaCopy(uint64_t key, const uint8_t* src, uint64_t bytes, int kind) {
  Add(g_storeStats.arenaCopies);
  Add(g_storeStats.arenaBytes, bytes);
  NoteCopied(key);
  CensusMiss(key, src, bytes, kind, true);
}

// Entries and top must be reset together. An entry that outlived the reset would point at space
// soon handed to another stream.
void DrawPath_StoreEmptied() {
  g_entries.Clear();
  g_entryMap.clear();
  R->storeTop = 0;
  ProfState(kStoreEntries, 0);
  ProfState(kStoreUsedBytes, 0);
  ProfState(kStoreCapBytes, R->streamStore.size);
  Prof(kStoreFlushes);
}

void DrawPath_StreamCensusFrame() {
  // The states are published even with the census off, so a report can tell a disabled census from
  // an empty one.
  ProfState(kCensusLevel, g_sw.streamCensus);
  ProfState(kCensusPoison, g_sw.streamCensusPoison ? 1 : 0);
  if (g_sw.streamCensus == 0) return;
  // What was current becomes the previous frame. This must run once per frame, since a second call
  // would leave nothing to compare with.
  g_censusPrev.swap(g_censusCur);
  g_censusCur.clear();
}

void DrawPath_ReuseCensusFrame() {
  if (!g_sw.reuseCensus) return;
  g_reuseCensus.store(true, std::memory_order_relaxed);
  // Frame 0 has no earlier frame to compare with, so it is not counted.
  if (R->frameNo > 0) reusecensus::t[reusecensus::kFrames].fetch_add(1, std::memory_order_relaxed);
  g_reusePrev.swap(g_reuseCur);
  g_reuseCur.clear();
  g_reusePrevFull.clear();
  g_reusePrevNoAlu.clear();
  for (const ReuseDraw& d : g_reusePrev) {
    g_reusePrevFull.insert(d.full);
    g_reusePrevNoAlu.insert(d.noAlu);
  }
  g_copiedThisFrame.clear();
  g_drawDirty = false;
  g_identicalRun = 0;
}

namespace reusecensus {
// Compares a finished draw with the one at the same position in the previous frame, then with that
// whole frame in any order. If the last frame drew A B C and this one draws B C, neither matches
// by position but both match by set.
void EndDraw(uint64_t fullFingerprint, uint64_t noAluFingerprint, bool dirty) {
  auto add = [](int k) { t[k].fetch_add(1, std::memory_order_relaxed); };
  add(kDraws);
  if (dirty) add(kDirty);
  const size_t ordinal = g_reuseCur.size();
  bool identical = false;
  if (ordinal >= g_reusePrev.size()) {
    add(kMisaligned);
  } else {
    const ReuseDraw& prev = g_reusePrev[ordinal];
    identical = prev.full == fullFingerprint;
    if (identical) add(kOrdinalFull);
    if (prev.noAlu == noAluFingerprint) add(kOrdinalNoAlu);
  }
  if (g_reusePrevFull.count(fullFingerprint)) add(kSetFull);
  if (g_reusePrevNoAlu.count(noAluFingerprint)) add(kSetNoAlu);
  if (identical) {
    add(kIdentical);
    if (dirty) add(kStreamCopied);
    ++g_identicalRun;
    if (g_identicalRun == 1) add(kRuns);
    // A run's draws count once it reaches the length: the eighth brings its first seven.
    if (g_identicalRun == 8) t[kRun8].fetch_add(8, std::memory_order_relaxed);
    if (g_identicalRun > 8) add(kRun8);
    // Same rule for 32: a run of 40 adds 32 at once and then 8 single draws, 40 in all.
    if (g_identicalRun == 32) t[kRun32].fetch_add(32, std::memory_order_relaxed);
    if (g_identicalRun > 32) add(kRun32);
  } else {
    g_identicalRun = 0;
  }
  // Appended last, because the size of this list was the draw's position above.
  g_reuseCur.push_back({fullFingerprint, noAluFingerprint, dirty});
}
}  // namespace reusecensus

// Closing first keeps a run from reaching across two draws.
void BindRunCensusBeginDraw() {
  CloseBindRun();
  Add(g_drawReport[kRepBrDraws]);
  g_lastChangedBinding = ~0u;
  g_drawHadUntracked = false;
}

void BindRunCensus_Note(uint32_t binding, bool changed) {
  if (!g_sw.bindRunCensus) return;
  std::atomic<uint64_t>* d = g_drawReport;
  Add(d[kRepBrOffered]);
  if (binding >= 16) {
    Add(d[kRepBrUntracked]);
    if (!g_drawHadUntracked) Add(d[kRepBrUntrackedDraws]);
    g_drawHadUntracked = true;
    // An untracked bind goes out in a call of its own, so it breaks the run.
    CloseBindRun();
    return;
  }
  // An unchanged binding leaves a gap: with 0, 1 and 3 changed and 2 unchanged, the runs are 2 and
  // 1 long.
  if (!changed) {
    CloseBindRun();
    return;
  }
  Add(d[kRepBrChanged]);
  // A run continues only when the binding is one above the last changed one. The marker is tested
  // separately because ~0u + 1 wraps to 0, which would make binding 0 look like a successor.
  if (g_lastChangedBinding == ~0u || binding != g_lastChangedBinding + 1) CloseBindRun();
  Add(d[kRepBrCurRun]);
  g_lastChangedBinding = binding;
}

// Must run before the draw's stream lookups, or keys and the dirty mark of the previous draw would
// count for this one.
void DrawCensus_Begin() {
  if (g_sw.bindRunCensus) BindRunCensusBeginDraw();
  g_dedupCount = 0;
  g_drawDirty = false;
}

void DrawCensus_End(const uint32_t* regs, uint64_t vsHash, uint64_t psHash) {
  if (!g_sw.reuseCensus) return;
  // The fingerprints: every register but the ALU constants, then the ALU constants on top.
  constexpr uint64_t kPrime = 0x100000001b3ull;
  // The start value and prime are those of 64-bit FNV-1a, applied to whole words instead of single
  // bytes.
  uint64_t h = 0xcbf29ce484222325ull;
  h = ((h ^ vsHash) * kPrime ^ psHash) * kPrime;
  for (uint32_t i = 0; i < 0x4000; ++i) h = (h ^ regs[i]) * kPrime;
  for (uint32_t i = 0x4800; i < kPm4RegisterCount; ++i) h = (h ^ regs[i]) * kPrime;
  // Taken before the ALU constants go in, so one pass gives both fingerprints. A draw that differs
  // only in registers 0x4000 to 0x47FF keeps noAlu and changes h.
  const uint64_t noAlu = h;
  for (uint32_t i = 0x4000; i < 0x4800; ++i) h = (h ^ regs[i]) * kPrime;
  reusecensus::EndDraw(h, noAlu, g_drawDirty);
  g_drawDirty = false;
}
