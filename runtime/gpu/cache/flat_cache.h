// The renderer's open-addressing map from a 64-bit key to a value: tags by generation (so
// emptying is one increment), tombstones for erasure, linear probing from a splitmix64 home
// slot, a 70% load limit counting tombstones. Sized at bring-up; a growth during play is
// timed and, past 2 ms, reported as a hitch. One thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

// Process-wide counters, written by the one rendering thread.
extern uint64_t g_flatGrows;
extern uint64_t g_flatGrowNs;
extern uint64_t g_flatGrowWorstNs;
extern uint32_t g_flatGrowLoud;
extern uint64_t g_flatCacheLookups;
extern uint64_t g_flatCacheProbes;  // accumulated: the report divides it by the lookups
// Switches, read by FlatCache_ReadSwitches at bring-up.
extern bool g_flatCacheOff;
extern bool g_flatCacheVerify;
extern uint64_t g_flatCacheVerifyPoison;
// The clock rebuilds are timed by (steady nanoseconds); tests put a fake one here.
extern uint64_t (*g_flatCacheClock)();

// TG_VK_NO_FLAT_CACHE, TG_VK_VERIFY_FLAT_CACHE, TG_VK_VERIFY_FLAT_CACHE_POISON.
void FlatCache_ReadSwitches();

inline uint64_t FlatCache_Hash(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

template <class T>
class FlatCache {
 public:
  static constexpr uint32_t kTombstone = 0x80000000u;
  static constexpr uint32_t kMaxGen = 0x7FFFFFFFu;

  T* Insert(uint64_t key, const T& value) {
    if (mask_ == 0 || uint64_t{live_} + tombstones_ + 1 > uint64_t{mask_ + 1} * 7 / 10) Grow();
    uint32_t i = Home(key);
    int64_t tomb = -1;
    while ((tags_[i] & kMaxGen) == gen_) {
      if (tags_[i] == gen_ && keys_[i] == key) {
        values_[i] = value;
        return &values_[i];
      }
      if (tomb < 0 && tags_[i] == (gen_ | kTombstone)) tomb = i;
      i = (i + 1) & mask_;
    }
    if (tomb >= 0) {
      i = static_cast<uint32_t>(tomb);
      --tombstones_;
    }
    keys_[i] = key;
    tags_[i] = gen_;
    values_[i] = value;
    ++live_;
    return &values_[i];
  }

  T* Find(uint64_t key) {
    if (mask_ == 0) return nullptr;
    ++g_flatCacheLookups;
    const uint64_t k = key ^ g_flatCacheVerifyPoison;
    // The chain is counted locally and added once: a global bumped per probe could alias
    // the key array and force a reload on every step.
    const uint32_t gen = gen_, mask = mask_;
    const uint32_t* tags = tags_.data();
    const uint64_t* keys = keys_.data();
    uint32_t i = Home(k);
    uint64_t probes = 1;
    for (;; ++probes, i = (i + 1) & mask) {
      // The key first: the tag and key loads go out together and a live slot that is not
      // the key costs two untaken branches.
      const uint32_t tag = tags[i];
      if (keys[i] == k && tag == gen) {
        g_flatCacheProbes += probes;
        return &values_[i];
      }
      if ((tag & kMaxGen) != gen) {
        g_flatCacheProbes += probes;
        return nullptr;
      }
    }
  }

  T* FindOrInsert(uint64_t key) {
    if (T* v = Find(key)) return v;
    return Insert(key, T{});
  }

  void Reserve(uint32_t n) {
    if (uint64_t{mask_} + 1 >= n && mask_ != 0) return;
    // The mask needs a power of two; a caller's other count is rounded up to one.
    uint32_t capacity = 2;
    while (capacity < n && capacity < 0x80000000u) capacity <<= 1;
    Rebuild(capacity);
  }

  void Clear() {
    if (gen_ < kMaxGen) {
      ++gen_;
    } else {
      std::fill(tags_.begin(), tags_.end(), 0u);
      gen_ = 1;
    }
    live_ = 0;
    tombstones_ = 0;
  }

  void Erase(uint64_t key) {
    if (mask_ == 0) return;
    uint32_t i = Home(key);
    while ((tags_[i] & kMaxGen) == gen_) {
      if (tags_[i] == gen_ && keys_[i] == key) {
        tags_[i] = gen_ | kTombstone;
        --live_;
        ++tombstones_;
        return;
      }
      i = (i + 1) & mask_;
    }
  }

  template <class F>
  void ForEach(F&& f) {
    for (size_t i = 0; i < tags_.size(); ++i)
      if (tags_[i] == gen_) f(keys_[i], values_[i]);
  }

  uint32_t capacity() const { return mask_ ? mask_ + 1 : 0; }
  uint32_t live() const { return live_; }
  uint32_t tombstones() const { return tombstones_; }
  uint32_t generation() const { return gen_; }
  // Test seam: the generation a fresh table would reach only after 2^31 - 2 clears.
  void SetGenerationForTest(uint32_t gen) { gen_ = gen; }

 private:
  uint32_t Home(uint64_t k) const { return static_cast<uint32_t>(FlatCache_Hash(k)) & mask_; }

  void Rebuild(uint32_t capacity) {
    std::vector<uint64_t> keys;
    std::vector<T> values;
    for (size_t i = 0; i < tags_.size(); ++i) {
      if (tags_[i] != gen_) continue;
      keys.push_back(keys_[i]);
      values.push_back(values_[i]);
    }
    keys_.assign(capacity, 0);
    tags_.assign(capacity, 0u);
    values_.assign(capacity, T{});
    mask_ = capacity - 1;
    live_ = 0;
    tombstones_ = 0;
    for (size_t k = 0; k < keys.size(); ++k) Insert(keys[k], values[k]);
  }

  void Grow() {
    const uint64_t t0 = g_flatCacheClock();
    uint64_t capacity = mask_ ? uint64_t{mask_} + 1 : 1024;
    while (capacity * 7 / 10 < uint64_t{live_} + 1) capacity *= 2;
    Rebuild(static_cast<uint32_t>(capacity));
    const uint64_t dt = g_flatCacheClock() - t0;
    g_flatGrowNs += dt;
    ++g_flatGrows;
    if (dt > g_flatGrowWorstNs) g_flatGrowWorstNs = dt;
    if (dt > 2000000 && g_flatGrowLoud < 12) {
      ++g_flatGrowLoud;
      std::fprintf(stderr,
                   "[vk] flat cache grow #%llu took %.2f ms (%u live entries into %u slots) "
                   "\xe2\x80\x94 this is a per-frame HITCH if it lands mid-frame\n",
                   static_cast<unsigned long long>(g_flatGrows), static_cast<double>(dt) / 1e6,
                   live_, mask_ + 1);
    }
  }

  std::vector<uint64_t> keys_;
  std::vector<uint32_t> tags_;
  std::vector<T> values_;
  uint32_t mask_ = 0;
  uint32_t gen_ = 1;
  uint32_t live_ = 0;
  uint32_t tombstones_ = 0;
};
