// XMA decode-loop fixtures: a scripted decoder in place of libavcodec's, contexts handed
// out through the imports, and input and ring memory in the physical arena.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "runtime/kernel/audio/audio.h"

// The scripted decoder: each accepted packet appends one frame (512 samples per channel)
// and `extraFloats` more of value(id, n), where id is the packet's fifth byte.
struct FakeXmaDecoder {
  static void Install();  // also clears the script and the record
  static void Restore();  // libavcodec's decoder again

  static inline std::function<float(int id, size_t n)> value;
  static inline std::set<int> refuse;          // packet ids answered with -1
  static inline std::function<void()> during;  // runs inside every decode call
  static inline bool failCreate = false;
  static inline size_t extraFloats = 0;                   // appended after each frame
  static inline std::vector<std::pair<int, int>> opened;  // (channels, rate) per create
  static inline std::vector<int> decoded;                 // packet ids in decode order
  static inline int validations = 0;

  static float Ramp(int id, size_t n) {
    return float(id % 64) / 64.0f - 0.5f + float(n) / 65536.0f;
  }
};

// The 16-bit sample the ring holds for a float.
int16_t XmaReferenceSample(float x);

// A context handed out by XMACreateContext, released at the end of its scope.
struct XmaTestContext {
  uint32_t address = 0;
  XmaTestContext();
  // On a host test thread of its own: the imports run on a guest context with this r13.
  explicit XmaTestContext(uint32_t r13);
  ~XmaTestContext();
  XmaTestContext(const XmaTestContext&) = delete;
  XmaTestContext& operator=(const XmaTestContext&) = delete;

  uint32_t Word(unsigned i) const;
  void SetWord(unsigned i, uint32_t value);
  uint32_t Get(const XmaField& f) const { return f.Get(Word(f.word)); }
  void Set(const XmaField& f, uint32_t value) { SetWord(f.word, f.Put(Word(f.word), value)); }
  unsigned Slot() const;

 private:
  uint32_t r13_ = 0;
};

// Zeroed physical memory; its guest address (in the 0xA0000000 window).
uint32_t XmaTestPhysical(uint32_t bytes);
// An input buffer of packets whose fifth byte is ids[k] and fourth byte skips[k] (0 when
// missing); its guest address.
uint32_t XmaTestInput(const std::vector<int>& ids, const std::vector<int>& skips = {});
// Ring samples as stored (big-endian) from block `block` on.
std::vector<int16_t> XmaRingSamples(uint32_t ring, uint32_t ringBlocks, uint32_t block,
                                    uint32_t count);
// Sets up guest memory and the context array once per process.
void XmaTestSetUp();
