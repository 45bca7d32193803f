/*
 * Loads shader microcode through ring packets and checks which address, size and hash end up
 * bound, using a separately written hash as the yardstick. The fixture resets the memo around each
 * test, so hit, miss and eviction counts can be compared as absolute numbers. Behaviour that
 * depends on environment variables is tried in child processes: the tests ending in Child print
 * their results, and a parent test reads them. The last group calls the same indirect buffer twice
 * in a frame and checks that the second call gets back the shaders bound at the first.
 */
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/gpu/pm4/command_processor.h"
#include "runtime/gpu/pm4/pm4_internal.h"
#include "tests/support/capture.h"
#include "tests/support/pm4_fixture.h"
#include "tests/support/process.h"
#include "tests/support/text.h"

using pm4::Pm4Writer;

namespace {
// An FNV-1a-64 written apart from the one under test, over the big-endian bytes.
uint64_t ReferenceHash(const std::vector<uint32_t>& code) {
  uint64_t h = 14695981039346656037ull;
  for (uint32_t w : code)
    for (int shift = 24; shift >= 0; shift -= 8) {
      h ^= (w >> shift) & 0xFF;
      h *= 1099511628211ull;
    }
  return h;
}

struct ShaderFixture : Pm4Fixture {
  // Resetting at both ends gives each test zero counters and an empty memo, and leaves no entries
  // behind for whatever runs next.
  ShaderFixture() { ShaderMemo_ResetForTesting(); }
  ~ShaderFixture() { ShaderMemo_ResetForTesting(); }
  // Writes straight into guest memory without a packet, so a later load has to notice from the
  // bytes themselves that the code changed.
  void Place(uint32_t address, const std::vector<uint32_t>& code) {
    Pm4Writer w;
    w.dwords = code;
    w.Store(base + address);
  }
  // Places the microcode and loads it with IM_LOAD.
  void Load(uint32_t stage, uint32_t address, const std::vector<uint32_t>& code) {
    Place(address, code);
    Pm4Writer ring;
    ring.ImLoad(stage, address, uint32_t(code.size()));
    Submit(ring);
  }
  // Asks the memo directly and gets the hash, or 0 on a miss. The code is placed again first
  // because the answer depends on the bytes now at the address. Stage 2 is neither vertex nor
  // pixel, yet entries loaded as stage 0 are found, so the stage is not part of the key. A hit
  // raises the hit counter, and a miss inserts nothing.
  uint64_t Probe(uint32_t address, const std::vector<uint32_t>& code) {
    Place(address, code);
    return ShaderMemoLookup(2, address, uint32_t(code.size()), base + address);
  }
};

TEST(ShaderMemo, OnlyMicrocodeWithAnExecInsideItIsBound) {
  struct Case {
    const char* what;
    std::vector<uint32_t> code;
    bool bound;
  } cases[] = {
      {"2 dwords", pm4::Microcode(2, 0, 1, 1), false},
      {"10 dwords", pm4::Microcode(10, 1, 1, 2), false},
      {"exec count 0", pm4::Microcode(12, 1, 0, 3), false},
      {"exec past the end", pm4::Microcode(12, 3, 2, 4), false},
      {"exec ending at the end", pm4::Microcode(12, 2, 2, 5), true},
      {"exec as the second instruction", pm4::MicrocodeExecSecond(9, 1, 2, 6), true},
      {"second-instruction exec past the end", pm4::MicrocodeExecSecond(9, 2, 2, 7), false},
  };
  for (const Case& c : cases) {
    ShaderFixture f;
    Pm4ShaderBinding before{0xA0310000u, 3, 0x1234};
    // Presets a recognisable pixel binding at another address, so that a refused load can be seen
    // to leave it alone.
    Pm4_MutableBoundShaders()[1] = before;
    std::string said = CaptureStderr([&] { f.Load(1, Pm4Fixture::kData, c.code); });
    const Pm4ShaderBinding& now = *Pm4_BoundShader(1);
    if (c.bound) {
      EXPECT_EQ(now.va, Pm4Fixture::kData) << c.what;
      EXPECT_EQ(now.size, c.code.size()) << c.what;
      EXPECT_EQ(now.hash, ReferenceHash(c.code)) << c.what;
    } else {
      EXPECT_EQ(now.hash, before.hash) << c.what;
      EXPECT_EQ(now.va, before.va) << c.what;
      char expect[160];
      std::snprintf(expect, sizeof expect,
                    "[pm4] IM_LOAD target is not microcode, keeping the previous PS (va=A0300000 "
                    "size=%zu first=%02X",
                    c.code.size(), c.code[0] >> 24);
      EXPECT_NE(said.find(expect), std::string::npos) << c.what << "\n" << said;
    }
  }
}

TEST(ShaderMemo, ImmediateLoadsBindWithAddressZeroAndAnnounceOnce) {
  ShaderFixture f;
  std::vector<uint32_t> code = pm4::Microcode(24, 2, 3, 11);
  Pm4Writer ring;
  // Both copies travel inside the ring and so share address 0 and the same size: the first misses
  // and the second hits.
  ring.ImLoadImmediate(1, code).ImLoadImmediate(1, code);
  std::string said = CaptureStderr([&] { f.Submit(ring); });
  EXPECT_EQ(Pm4_BoundShader(1)->va, 0u);
  EXPECT_EQ(Pm4_BoundShader(1)->hash, ReferenceHash(code));
  char line[96];
  std::snprintf(line, sizeof line, "[imload] PS va=00000000 hash=%016" PRIx64 " size=24\n",
                ReferenceHash(code));
  size_t at = said.find(line);
  ASSERT_NE(at, std::string::npos) << said;
  // Searching on from one character past the first line finds any second announcement, which the
  // hit must not produce.
  EXPECT_EQ(said.find("[imload]", at + 1), std::string::npos) << "announced once:\n" << said;
  EXPECT_EQ(Pm4_ShaderMemoHits(), 1u);
  EXPECT_EQ(Pm4_ShaderMemoMisses(), 1u);
}

TEST(ShaderMemo, EqualBytesAtTwoAddressesShareAHashButNotAWay) {
  ShaderFixture f;
  std::vector<uint32_t> code = pm4::Microcode(30, 1, 4, 21);
  uint32_t a = Pm4Fixture::kData, b = Pm4Fixture::kData + 0x1000;
  CaptureStderr([&] {
    f.Load(0, a, code);
    f.Load(0, b, code);
  });
  // The address is part of the key, so the second load misses although its bytes and hash are
  // equal. Both probes then hit, which shows that neither entry pushed the other out.
  EXPECT_EQ(Pm4_ShaderMemoMisses(), 2u) << "the second address is a separate memo entry";
  EXPECT_EQ(f.Probe(a, code), ReferenceHash(code));
  EXPECT_EQ(f.Probe(b, code), ReferenceHash(code));
  EXPECT_EQ(Pm4_ShaderMemoHits(), 2u);
}

TEST(ShaderMemo, AFullSetEvictsItsWaysInTurn) {
  ShaderFixture f;
  const uint32_t size = 12;
  uint32_t set = ShaderMemoSet(Pm4Fixture::kData, size);
  std::vector<uint32_t> keys{Pm4Fixture::kData};
  // Walks up a dword at a time until six addresses fall into the same set. The size goes into the
  // choice of set as well, so it has to be the one used for the loads.
  for (uint32_t a = Pm4Fixture::kData + 4; keys.size() < 6; a += 4)
    if (ShaderMemoSet(a, size) == set) keys.push_back(a);
  std::vector<std::vector<uint32_t>> codes;
  for (uint32_t i = 0; i < 6; ++i) codes.push_back(pm4::Microcode(size, 1, 1, 100 + i));
  CaptureStderr([&] {
    // Six keys in one set cause two evictions, so four ways hold them. The keys may lie closer
    // together than the 48 bytes of one microcode and overwrite each other's code; the probes
    // below do not suffer, since each places its own code again.
    for (uint32_t i = 0; i < 6; ++i) f.Load(0, keys[i], codes[i]);
  });
  EXPECT_EQ(Pm4_ShaderMemoEvictions(), 2u);
  EXPECT_EQ(Pm4_ShaderMemoCollisions(), 2u);
  EXPECT_EQ(f.Probe(keys[0], codes[0]), 0u) << "the fifth key took way 0";
  EXPECT_EQ(f.Probe(keys[1], codes[1]), 0u) << "the sixth key took way 1";
  // These hits also show that the two failed probes before them displaced nothing.
  for (uint32_t i = 2; i < 6; ++i)
    EXPECT_EQ(f.Probe(keys[i], codes[i]), ReferenceHash(codes[i])) << i;
}

TEST(ShaderMemo, AnInPlaceRewriteMisses) {
  ShaderFixture f;
  std::vector<uint32_t> code = pm4::Microcode(15, 0, 5, 31);
  CaptureStderr([&] { f.Load(0, Pm4Fixture::kData, code); });
  code[14] ^= 0x100;  // the first dword and the size stay: only the bytes tell
  CaptureStderr([&] { f.Load(0, Pm4Fixture::kData, code); });
  EXPECT_EQ(Pm4_ShaderMemoHits(), 0u);
  EXPECT_EQ(Pm4_BoundShader(0)->hash, ReferenceHash(code));
}

// Random loads with rewrites in place; prints every binding.
TEST(ShaderMemo, RandomLoadsChild) {
  if (std::getenv("TG_MEMO_CHILD") == nullptr) GTEST_SKIP() << "child only";
  ShaderFixture f;
  std::mt19937 rng(7);
  std::vector<std::vector<uint32_t>> slots(6);
  // Sizes run from 9 to 24 dwords, at most 96 bytes, so slots 0x400 bytes apart do not overlap and
  // a rewrite of one leaves the others intact.
  for (uint32_t i = 0; i < slots.size(); ++i) slots[i] = pm4::Microcode(9 + 3 * i, 1, 1, i);
  CaptureStderr([&] {
    for (int step = 0; step < 3000; ++step) {
      uint32_t i = rng() % slots.size();
      // About one step in eight flips a single bit, and the flips accumulate. One may spoil the
      // microcode so that its load is refused; the kept binding is then printed, and must match in
      // both processes as well.
      if (rng() % 8 == 0) slots[i][rng() % slots[i].size()] ^= 1u << (rng() % 32);
      f.Load(rng() % 2, Pm4Fixture::kData + 0x400 * i, slots[i]);
      const Pm4ShaderBinding& b = *Pm4_BoundShader(0);
      const Pm4ShaderBinding& p = *Pm4_BoundShader(1);
      // Goes to stdout, which the surrounding stderr capture leaves alone, so the parent still
      // receives it.
      std::printf("bind %08X %u %016" PRIx64 " %08X %u %016" PRIx64 "\n", b.va, b.size, b.hash,
                  p.va, p.size, p.hash);
    }
  });
  std::printf("hits=%" PRIu64 "\n", Pm4_ShaderMemoHits());
}

// Keeps only the binding lines, since the hit count and the test framework's own output differ
// between the two runs.
std::string Bindings(const std::string& out) {
  std::string lines;
  for (size_t at = out.find("bind "); at != std::string::npos; at = out.find("bind ", at + 1))
    lines += out.substr(at, out.find('\n', at) - at + 1);
  return lines;
}

TEST(ShaderMemo, TheMemoNeverChangesWhatIsBound) {
  std::string memo, plain;
  ASSERT_TRUE(RunSelfTestsWith("ShaderMemo.RandomLoadsChild", {{"TG_MEMO_CHILD", "1"}}, &memo))
      << memo;
  ASSERT_TRUE(RunSelfTestsWith("ShaderMemo.RandomLoadsChild",
                               {{"TG_MEMO_CHILD", "1"}, {"TG_PM4_NO_SHADER_MEMO", "1"}}, &plain))
      << plain;
  // Counts the lines first, so that two children that printed nothing cannot pass as equal.
  EXPECT_EQ(CountOf(Bindings(memo), "bind "), 3000u);
  EXPECT_EQ(Bindings(memo), Bindings(plain));
  // With zero hits both searches find the same position, and with no hits line at all both find
  // nothing. The two differ only when a nonzero count was printed.
  EXPECT_NE(memo.find("hits="), memo.find("hits=0\n")) << "the memo answered some loads";
  EXPECT_NE(plain.find("hits=0\n"), std::string::npos) << "no memo, no hits";
}

// 2,048 loads of one microcode; prints the counters and the binding.
TEST(ShaderMemo, VerifyChild) {
  if (std::getenv("TG_MEMO_CHILD") == nullptr) GTEST_SKIP() << "child only";
  ShaderFixture f;
  std::vector<uint32_t> code = pm4::Microcode(18, 1, 2, 41);
  // The first load misses and fills the memo, which leaves 2,048 loads that can be answered from
  // it.
  for (int i = 0; i < 2049; ++i) f.Load(0, Pm4Fixture::kData, code);
  std::printf("mismatches=%" PRIu64 " hits=%" PRIu64 " bound-right=%d\n",
              Pm4_ShaderMemoMismatches(), Pm4_ShaderMemoHits(),
              int(Pm4_BoundShader(0)->hash == ReferenceHash(code)));
}

TEST(ShaderMemo, VerificationReportsAndReplacesAStaleAnswer) {
  std::string out;
  ASSERT_TRUE(RunSelfTestsWith("ShaderMemo.VerifyChild",
                               {{"TG_MEMO_CHILD", "1"},
                                {"TG_PM4_VERIFY_SHADER_HASH", "1"},
                                {"TG_PM4_VERIFY_SHADER_POISON", "1"}},
                               &out));
  // With the poison switched on, two mismatches are reported over the 2,048 repeats, and the bound
  // hash is still right at the end: the computed hash wins over the memo's answer.
  EXPECT_NE(out.find("mismatches=2 "), std::string::npos) << out;
  EXPECT_NE(out.find("bound-right=1"), std::string::npos) << out;
  EXPECT_NE(out.find("[pm4] SHADER MEMO MISMATCH #1: VS va=A0300000 size=18 — memo said "),
            std::string::npos)
      << out;
  ASSERT_TRUE(RunSelfTestsWith("ShaderMemo.VerifyChild",
                               {{"TG_MEMO_CHILD", "1"}, {"TG_PM4_VERIFY_SHADER_HASH", "1"}}, &out));
  // The control run without poison: the same checking reports nothing, and every load after the
  // first is a hit.
  EXPECT_NE(out.find("mismatches=0 hits=2048 bound-right=1"), std::string::npos) << out;
}

// Three loads: one microcode as VS then as PS, another as PS.
TEST(ShaderMemo, DumpChild) {
  if (std::getenv("TG_MEMO_CHILD") == nullptr) GTEST_SKIP() << "child only";
  ShaderFixture f;
  std::vector<uint32_t> a = pm4::Microcode(9, 1, 2, 51), b = pm4::Microcode(12, 1, 3, 52);
  f.Load(0, Pm4Fixture::kData, a);
  f.Load(1, Pm4Fixture::kData + 0x100, a);
  f.Load(1, Pm4Fixture::kData + 0x200, b);
  std::printf("hash-a=%016" PRIx64 " hash-b=%016" PRIx64 " bound=%016" PRIx64 "\n",
              ReferenceHash(a), ReferenceHash(b), Pm4_BoundShader(1)->hash);
}

// Returns the 16 hex digits after the key, or an empty string if the key was not printed.
std::string Hash(const std::string& out, const char* key) {
  size_t at = out.find(key);
  return at == std::string::npos ? "" : out.substr(at + std::strlen(key), 16);
}

TEST(ShaderMemo, EachHashIsDumpedOnceWhateverTheStage) {
  char tmpl[] = "/tmp/tg_dump_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // Neither of the two nested directories exists yet, so a dump can succeed only if the whole path
  // is created.
  std::string dir = std::string(tmpl) + "/deep/er";
  std::string out;
  ASSERT_TRUE(RunSelfTestsWith("ShaderMemo.DumpChild",
                               {{"TG_MEMO_CHILD", "1"}, {"TG_SHADER_DUMP", dir}}, &out))
      << out;
  // Three loads carry only two different hashes, so the second load of the first microcode must
  // not be dumped again as a pixel shader.
  EXPECT_EQ(CountOf(out, "[imload] dumped "), 2u) << out;
  std::string a = Hash(out, "hash-a="), b = Hash(out, "hash-b=");
  std::ifstream fa(dir + "/vs_" + a + ".ucode", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(fa)), {});
  std::vector<uint32_t> code = pm4::Microcode(9, 1, 2, 51);
  // Nine dwords of four bytes each: the file holds the microcode and nothing else, neither header
  // nor padding.
  ASSERT_EQ(bytes.size(), 36u);
  EXPECT_EQ(uint8_t(bytes[0]), code[0] >> 24) << "raw big-endian bytes";
  EXPECT_EQ(uint8_t(bytes[35]), code[8] & 0xFF);
  struct stat st;
  EXPECT_NE(stat((dir + "/ps_" + a + ".ucode").c_str(), &st), 0) << "a is dumped once, as vs";
  EXPECT_EQ(stat((dir + "/ps_" + b + ".ucode").c_str(), &st), 0);
  EXPECT_NE(out.find("[imload] dumped VS " + a + " (9 dwords) -> " + dir + "/vs_" + a + ".ucode"),
            std::string::npos)
      << out;
  std::system(("rm -rf " + std::string(tmpl)).c_str());
}

TEST(ShaderMemo, AnUnwritableDumpDirectoryCostsOneLine) {
  char tmpl[] = "/tmp/tg_dump_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string file = std::string(tmpl) + "/plain";
  // A regular file stands where the directory should be, so nothing can be created beneath it.
  std::ofstream(file) << "x";
  std::string out;
  ASSERT_TRUE(RunSelfTestsWith("ShaderMemo.DumpChild",
                               {{"TG_MEMO_CHILD", "1"}, {"TG_SHADER_DUMP", file}}, &out))
      << out;
  // The child loads two different hashes and each would want a dump, but the failure is reported
  // once, not once per shader.
  EXPECT_EQ(CountOf(out, "[imload] TG_SHADER_DUMP cannot write "), 1u) << out;
  EXPECT_EQ(CountOf(out, "[imload] dumped"), 0u) << out;
  EXPECT_NE(out.find("bound=" + Hash(out, "hash-b=")), std::string::npos) << "binding goes on";

  // A path longer than the limit would be cut and name another file: nothing is written.
  std::string longDir =
      std::string(tmpl) + "/" + std::string(240, 'd') + "/" + std::string(240, 'e');
  ASSERT_TRUE(RunSelfTestsWith("ShaderMemo.DumpChild",
                               {{"TG_MEMO_CHILD", "1"}, {"TG_SHADER_DUMP", longDir}}, &out))
      << out;
  EXPECT_EQ(CountOf(out, "[imload] TG_SHADER_DUMP cannot write "), 1u) << out;
  EXPECT_EQ(CountOf(out, "[imload] dumped"), 0u) << out;
  std::system(("rm -rf " + std::string(tmpl)).c_str());
}
}  // namespace

namespace {
// A ring-level buffer called again in a frame starts with the shaders of its first call.
struct ReplayScene : ShaderFixture {
  std::vector<uint32_t> first = pm4::Microcode(9, 1, 1, 61), second = pm4::Microcode(9, 1, 1, 62);
  uint32_t tile;
  // Prepares guest memory only. Nothing is bound until a test submits a ring that loads one of the
  // two codes by address.
  ReplayScene() {
    Pm4Writer body;
    body.DrawIndx2(4, 3);
    tile = Buffer(body);
    Place(Pm4Fixture::kData, first);
    Place(Pm4Fixture::kData + 0x100, second);
  }
  // Loads `code` as the vertex shader, then calls the tile buffer.
  void LoadThenCall(Pm4Writer& ring, uint32_t codeAddress) {
    ring.ImLoad(0, codeAddress, 9).IndirectBuffer(tile, 1);
  }
};

TEST(ReplayRestore, ASecondCallInAFrameStartsWithTheFirstCallsShaders) {
  ReplayScene s;
  Pm4Writer ring;
  s.LoadThenCall(ring, Pm4Fixture::kData);
  s.LoadThenCall(ring, Pm4Fixture::kData + 0x100);
  CaptureStderr([&] { s.Submit(ring); });
  // The first call records the first shader. The second call finds that record and puts the first
  // shader back, replacing the one just loaded.
  EXPECT_EQ(Pm4_ReplayRestores(), 1u);
  EXPECT_EQ(Pm4_BoundShader(0)->hash, ReferenceHash(s.first));

  // The next frame forgets: the same sequence after a swap records afresh, restoring once.
  Pm4Writer next;
  // The order of the loads is reversed after the swap. Had the old record survived, both calls
  // would have restored the first shader, giving three restores and the other hash.
  next.Swap(0, 0, 0);
  s.LoadThenCall(next, Pm4Fixture::kData + 0x100);
  s.LoadThenCall(next, Pm4Fixture::kData);
  CaptureStderr([&] { s.Submit(next); });
  EXPECT_EQ(Pm4_ReplayRestores(), 2u);
  EXPECT_EQ(Pm4_BoundShader(0)->hash, ReferenceHash(s.second)) << "the new frame's first call";
}

TEST(ReplayRestore, NoRestoreWhileAHeldWalkResumes) {
  ReplayScene s;
  Pm4Writer waits;
  // The polled word is not yet 1, so the walk stops inside this buffer, after the ring has called
  // the tile buffer once and loaded the second shader.
  waits.WaitRegMem(pm4::kPollMemory | pm4::kEqual, Pm4Fixture::kData + 0x800, 1, ~0u)
      .DrawIndx2(4, 3);
  uint32_t held = s.Buffer(waits);
  Pm4Writer ring;
  s.LoadThenCall(ring, Pm4Fixture::kData);
  ring.ImLoad(0, Pm4Fixture::kData + 0x100, 9).IndirectBuffer(held, uint32_t(waits.size()));
  CaptureStderr([&] { s.Submit(ring); });
  // If the walk had not been held, the later call would be an ordinary repeat and the test would
  // show nothing about resuming.
  ASSERT_EQ(Pm4_RingHeldCount(), 1u);
  Pm4Writer again;
  again.IndirectBuffer(s.tile, 1);
  // Queues a second call of the tile buffer without walking. The word is then set to 1, so the
  // walk that gets past the wait also reaches this call, which would normally restore the first
  // shader.
  s.Append(again);
  s.PutWord(Pm4Fixture::kData + 0x800, 1);
  CaptureStderr([&] { s.Walk(); });
  EXPECT_EQ(Pm4_ReplayRestores(), 0u) << "the resumed walk calls buffers without restoring";
  EXPECT_EQ(Pm4_BoundShader(0)->hash, ReferenceHash(s.second));
}

TEST(ReplayRestore, TheListHoldsAtMost256BuffersAFrame) {
  ReplayScene s;
  Pm4Writer body;
  body.Filler(1);
  std::vector<uint32_t> buffers;
  // The bodies are identical, but each buffer gets its own copy, and so 256 separate entries fill
  // the list.
  for (uint32_t i = 0; i < 256; ++i) buffers.push_back(s.Buffer(body));
  Pm4Writer ring;
  ring.ImLoad(0, Pm4Fixture::kData, 9);
  for (uint32_t b : buffers) ring.IndirectBuffer(b, 1);
  // The 257th buffer of the frame is not remembered, so its second call restores nothing.
  s.LoadThenCall(ring, Pm4Fixture::kData);
  s.LoadThenCall(ring, Pm4Fixture::kData + 0x100);
  CaptureStderr([&] { s.Submit(ring); });
  EXPECT_EQ(Pm4_ReplayRestores(), 0u);
  EXPECT_EQ(Pm4_BoundShader(0)->hash, ReferenceHash(s.second));
  Pm4Writer again;
  // No swap has come between, so this is still the same frame: the buffer's record from its first
  // call holds the first shader, which replaces the second one.
  again.IndirectBuffer(buffers[0], 1);
  s.Submit(again);
  EXPECT_EQ(Pm4_ReplayRestores(), 1u) << "the first 256 are remembered";
  EXPECT_EQ(Pm4_BoundShader(0)->hash, ReferenceHash(s.first));
}
}  // namespace
