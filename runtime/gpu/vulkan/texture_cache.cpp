// The texture table: texture identity to uploaded image and bindless slot, the slots handed
// out and recycled, the content guard deciding whether a cached image may still be served,
// and the per-fetch-constant memo in front of it all.
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/cache/guard_hash.h"
#include "runtime/gpu/draw_path.h"
#include "runtime/gpu/vulkan/switches_internal.h"
#include "runtime/gpu/vulkan/texture_internal.h"

// Sits between the draw path and the texture upload. UploadTexture answers repeated fetches from
// g_texMemo and passes the others to g_uploadTextureUncached, which by default consults the table
// through TextureCacheHit and, for a new texture, uses the slot, descriptor and insert functions
// here. g_texGen ties memo and table together: TexInsert and ReclaimTextureSlot advance it, which
// voids memo entries filled before. Table entries carry the frame of their last use, and the one
// idle longest gives up its slot when no fresh one is left. g_sw.noFlatCache picks the container
// on each access, so it must not change once textures are stored.
TexGuardStats g_texGuardStats;
TexMemoStats g_texMemoStats;
uint32_t (*g_uploadTextureUncached)(uint8_t*, const uint32_t*, uint32_t,
                                    uint32_t) = UploadTextureUncached;

namespace {
struct MemoEntry {
  uint32_t dwords[6] = {};
  uint32_t dim = 0;
  // All ones keeps a blank entry from matching the generation counter before its first fill.
  uint64_t gen = ~0ull;
  uint32_t slot = 0;
  // Null when the memoized slot did not come from the table. The pointer may be followed only
  // while gen equals g_texGen, since a reclaim erases entries.
  TextureEntry* entry = nullptr;
};
MemoEntry g_texMemo[32];

// Built on first use and never deleted, so references to it stay usable during static destruction
// at exit.
FlatCache<TextureEntry>& Table() {
  static auto* t = [] {
    auto* c = new FlatCache<TextureEntry>;
    c->Reserve(16384);
    return c;
  }();
  return *t;
}
std::unordered_map<uint64_t, TextureEntry>& Fallback() {
  static auto* m = new std::unordered_map<uint64_t, TextureEntry>;
  return *m;
}
std::vector<uint32_t>& FreeCubeSlots() {
  static auto* v = new std::vector<uint32_t>;
  return *v;
}

struct MemoSwitches {
  bool off, verify, poison;
};
const MemoSwitches& Memo() {
  static const MemoSwitches s = [] {
    MemoSwitches m{};
    m.off = Env_Present("TG_VK_NO_TEXMEMO");
    std::fputs(m.off ? "[texmemo] OFF (TG_VK_NO_TEXMEMO=1, the control)\n"
                     : "[texmemo] ON (part 122 default; TG_VK_NO_TEXMEMO=1 is the control)\n",
               stderr);
    m.poison = Env_Present("TG_VK_TEXMEMO_VERIFY_POISON");
    // Poison implies verify: without the comparison there would be nothing to poison.
    m.verify = Env_Present("TG_VK_TEXMEMO_VERIFY") || m.poison;
    if (m.poison)
      std::fputs(
          "[texmemo] TG_VK_TEXMEMO_VERIFY_POISON=1 \xe2\x80\x94 every verified hit is compared "
          "against a WRONG slot; disagreements MUST be nonzero or the verifier is blind\n",
          stderr);
    return m;
  }();
  return s;
}

bool NoLru() {
  static const bool v = Env_Present("TG_VK_NO_TEX_LRU");
  return v;
}

// TG_VK_TEX_REFRESH holds base addresses as %08X in any separator.
bool RefreshWanted(uint32_t baseAddress) {
  if (g_sw.texRefreshAll) return true;
  static const std::string list =
      Env_Present("TG_VK_TEX_REFRESH") ? Env_Value("TG_VK_TEX_REFRESH") : std::string();
  if (list.empty()) return false;
  // The search is for a substring, so a listed address needs upper case and leading zeros:
  // 0x1A2B000 is looked up as 01A2B000.
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X", baseAddress);
  return list.find(hex) != std::string::npos;
}
}  // namespace

// Each word is xored in before the multiply, so word order counts, and the arithmetic wraps at 64
// bits. dim goes in last, which gives one constant fetched both as 2D and as cube two entries with
// separate images and slots.
uint64_t TextureKey(const uint32_t raw[6], uint32_t dim) {
  uint64_t h = 0x14650FB0739D0383ull;
  for (uint32_t k = 0; k < 6; ++k) h = (h ^ uint64_t(raw[k])) * 0x100000001B3ull;
  return (h ^ uint64_t(dim)) * 0x100000001B3ull;
}

TextureEntry* TexFind(uint64_t key) {
  TextureEntry* e = nullptr;
  if (g_sw.noFlatCache) {
    auto it = Fallback().find(key);
    if (it != Fallback().end()) e = &it->second;
  } else {
    e = Table().Find(key);
  }
  // A lookup counts as a use; this stamp is what holds ReclaimTextureSlot off the entry.
  if (e && R) e->lastUseFrame = R->frameNo;
  return e;
}

void TexInsert(uint64_t key, TextureEntry&& entry) {
  // Memo entries filled before this insert may hold an outdated slot or entry pointer, so moving
  // the generation makes them look again.
  ++g_texGen;
  if (g_sw.noFlatCache)
    Fallback().emplace(key, std::move(entry));
  else
    Table().Insert(key, entry);
}

size_t TextureCount() { return g_sw.noFlatCache ? Fallback().size() : Table().live(); }

void ForEachTexture(const std::function<void(uint64_t, TextureEntry&)>& f) {
  if (g_sw.noFlatCache)
    for (auto& [k, e] : Fallback()) f(k, e);
  else
    Table().ForEach([&](uint64_t k, TextureEntry& e) { f(k, e); });
}

uint32_t ReclaimTextureSlot(bool cube) {
  // Only entries idle for longer than the frames in flight qualify. With framesInFlight 2 at frame
  // 100, keep is 3 and the threshold 97, so an entry last used in frame 98 stays. The test for
  // small frame numbers stops the unsigned subtraction from wrapping.
  const uint64_t keep = uint64_t(R->framesInFlight) + 1;
  const uint64_t threshold = R->frameNo < keep ? 0 : R->frameNo - keep;
  uint64_t bestKey = 0;
  TextureEntry* best = nullptr;
  ForEachTexture([&](uint64_t key, TextureEntry& e) {
    if ((e.layers == 6) != cube || e.slot == 0 || e.lastUseFrame > threshold) return;
    if (!best || e.lastUseFrame < best->lastUseFrame) {
      best = &e;
      bestKey = key;
    }
  });
  if (!best) return 0xFFFFFFFFu;
  // The slot is copied out and the image retired first, because the erase below ends the life of
  // best.
  const uint32_t slot = best->slot;
  RetireImage(best->image);
  if (g_sw.noFlatCache)
    Fallback().erase(bestKey);
  else
    Table().Erase(bestKey);
  // A memo entry could still name this slot or point at the erased entry, and the new generation
  // voids it.
  ++g_texGen;
  return slot;
}

uint32_t TakeFreshSlot(bool cube) {
  // Returned slots go out before the counter grows, the latest one first. 0 can signal failure
  // because it is the dummy's slot and is not handed out.
  std::vector<uint32_t>& free = cube ? FreeCubeSlots() : R->freeSlots2D;
  if (!free.empty()) {
    const uint32_t s = free.back();
    free.pop_back();
    return s;
  }
  uint32_t& next = cube ? R->nextSlotCube : R->nextSlot2D;
  if (next < g_maxDescriptors) return next++;
  return 0;
}

uint32_t TakeTextureSlot(bool cube) {
  if (const uint32_t s = TakeFreshSlot(cube)) return s;
  if (!NoLru()) {
    const uint32_t s = ReclaimTextureSlot(cube);
    if (s != 0xFFFFFFFFu) {
      TG_COUNT_NAMED(cube ? "texture: CUBE slot recycled (LRU)" : "texture: slot recycled (LRU)");
      return s;
    }
  }
  TG_COUNT_NAMED(cube ? "texture: CUBE bindless heap full" : "texture: bindless heap full");
  return 0;
}

void GiveTextureSlot(uint32_t slot, bool cube) {
  if (slot == 0) return;
  uint32_t& next = cube ? R->nextSlotCube : R->nextSlot2D;
  // With next at 10, giving back 9 lowers next to 9, while giving back 5 puts 5 on the free list.
  if (slot + 1 == next)
    --next;
  else
    (cube ? FreeCubeSlots() : R->freeSlots2D).push_back(slot);
}

void WriteTextureDescriptor(bool cube, uint32_t slot, VkImageView view) {
  // The layout named here has to match the one the queued copy leaves the image in. The sampler is
  // null because a sampled-image descriptor does not use one.
  VkDescriptorImageInfo ii{VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  w.dstSet = R->sets[cube ? 2 : 0];
  w.dstBinding = 0;
  w.dstArrayElement = slot;
  w.descriptorCount = 1;
  w.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
  w.pImageInfo = &ii;
  vkUpdateDescriptorSets(R->device, 1, &w, 0, nullptr);
}

// Bucket b holds sizes up to 1024 << b: 1024 bytes fall in bucket 0, 1025 in bucket 1 and 4096 in
// bucket 2. The cap at 10 keeps the index inside the eleven histogram cells.
uint32_t GuardBucket(uint64_t bytes) {
  uint32_t b = 0;
  while (b < 10 && bytes > (1024ull << b)) ++b;
  return b;
}

std::unordered_map<uint32_t, TexGuardAddr>& TexGuardAddrCensus() {
  static auto* m = new std::unordered_map<uint32_t, TexGuardAddr>;
  return *m;
}
std::unordered_map<uint32_t, TexSource>& TexSourceCensus() {
  static auto* m = new std::unordered_map<uint32_t, TexSource>;
  return *m;
}

bool TextureCacheHit(uint8_t* base, uint64_t key, const xenos::TextureFetch& f, uint32_t& slot,
                     TextureEntry*& rebuild) {
  const uint32_t baseAddress = f.baseAddress;
  rebuild = nullptr;
  const bool refresh = RefreshWanted(baseAddress);
  TextureEntry* e = TexFind(key);
  if (!e) return false;
  if (refresh) {
    rebuild = e;
    return false;
  }
  const bool revalidate = !g_sw.noTexRevalidate;
  // Frame plus one, so that the initial 0 in guardCheckedFrame means unchecked even during frame
  // 0.
  const uint64_t stamp = R->frameNo + 1;
  // Either switch runs the check, but only revalidate acts on it: with texGuard alone a change is
  // counted and the old image is still served.
  if ((g_sw.texGuard || revalidate) && e->guardBytes != 0) {
    if (e->guardCheckedFrame == stamp && !g_sw.texGuardEveryFetch) {
      ++g_texGuardStats.skipped;
    } else {
      e->guardCheckedFrame = stamp;
      const uint8_t* src = base + e->sourceAddress;
      // A hash finished by the pool saves hashing here; with no usable result the same range is
      // hashed on this thread.
      const GuardPoolResult* done = e->guardJob >= 0
                                        ? GuardPoolTake(uint32_t(e->guardJob), e->guardJobFrame,
                                                        R->frameNo, src, e->guardBytes, false)
                                        : nullptr;
      const uint64_t hash =
          done ? done->sampled
               : GuardOver(src, e->guardBytes, g_texGuardBytes, &g_texGuardStats.bytesHashed);
      // Files the range again for a later check to pick up. All ones means no job was filed,
      // stored as -1.
      const uint32_t job = GuardPoolFile(src, e->guardBytes, uint32_t(g_texGuardBytes), false);
      e->guardJob = job == 0xFFFFFFFFu ? -1 : int32_t(job);
      e->guardJobFrame = stamp;
      ++g_texGuardStats.checks;
      const uint32_t bucket = GuardBucket(e->guardBytes);
      ++g_texGuardStats.histCount[bucket];
      g_texGuardStats.histBytes[bucket] += e->guardBytes;
      // The mask drops the top three address bits, so 0xA0001000 and 0x00001000 share one record.
      TexGuardAddr& rec = TexGuardAddrCensus()[baseAddress & 0x1FFFFFFFu];
      ++rec.checks;
      rec.width = f.width;
      rec.height = f.height;
      rec.format = f.format;
      rec.bytes = e->guardBytes;
      // The multiplier is odd, so the xor changes the hash in each frame but 0 and unchanged bytes
      // count as changed.
      const uint64_t seen =
          g_sw.texGuardPoison ? hash ^ (R->frameNo * 0x9E3779B97F4A7C15ull) : hash;
      if (seen != e->contentHash) {
        ++g_texGuardStats.changed;
        ++rec.changed;
        TG_COUNT(
            "texture: cache hit but the GUEST BYTES CHANGED \xe2\x80\x94 this draw is being served "
            "an image built from pixels that are gone");
        if (revalidate) {
          // contentHash is left alone here; the caller replaces it when it has decoded the new
          // bytes.
          rebuild = e;
          return false;
        }
      }
    }
  }
  TG_COUNT("texture: cache hit");
  slot = e->slot;
  return true;
}

uint32_t UploadTexture(uint8_t* base, const uint32_t* registers, uint32_t index, uint32_t dim) {
  // The memo has one entry for each of the 32 fetch constants, so a larger index gets the dummy
  // before it can reach the array.
  if (index > 31) return 0;
  const MemoSwitches& sw = Memo();
  if (sw.off) return g_uploadTextureUncached(base, registers, index, dim);
  const uint32_t* dwords = registers + xenos::kFetchConstantBase + 6 * index;
  MemoEntry& m = g_texMemo[index];
  // The raw dwords are compared, not a hash of them. A hit skips the content guard too, which runs
  // again once the generation, dim or the constant changes.
  if (m.gen == g_texGen && m.dim == dim && std::memcmp(m.dwords, dwords, sizeof m.dwords) == 0) {
    ++g_texMemoStats.hits;
    // The table lookup is skipped on a hit, so the use stamp is renewed here; without it a texture
    // drawn every frame could look idle and lose its slot.
    if (m.entry) m.entry->lastUseFrame = R->frameNo;
    if (!sw.verify) return m.slot;
    const uint32_t real = g_uploadTextureUncached(base, registers, index, dim);
    // Under poison a correct memo of 7 is compared as 8 with the real 7 and counted. The real slot
    // is returned, so drawing does not suffer.
    if (m.slot + (sw.poison ? 1 : 0) != real) {
      if (++g_texMemoStats.disagreements <= 8)
        std::fprintf(stderr, "[texmemo] DISAGREEMENT slot %u dim %u: memo %u real %u (gen %llu)\n",
                     index, dim, m.slot, real, (unsigned long long)g_texGen);
      return real;
    }
    return m.slot;
  }
  ++g_texMemoStats.misses;
  const uint32_t slot = g_uploadTextureUncached(base, registers, index, dim);
  std::memcpy(m.dwords, dwords, sizeof m.dwords);
  m.dim = dim;
  // Read after the upload, which may itself insert or reclaim; the earlier value would make the
  // next fetch miss.
  m.gen = g_texGen;
  m.slot = slot;
  TextureEntry* e = TexFind(TextureKey(m.dwords, dim));
  // A snapshot can be served while the table holds another image under the same key. The slot
  // comparison keeps the memo from renewing an entry that was not used.
  m.entry = e && e->slot == slot ? e : nullptr;
  return slot;
}
