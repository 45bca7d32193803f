// First-sight translation in this process: the real translator (the compiler stand-in), a
// fake module maker, and the worker thread the process keeps for all of these tests.
#include "runtime/gpu/vulkan/shader_jit.h"

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "runtime/gpu/cache/shader_table.h"
#include "tests/support/capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_env.h"
#include "tools/ucode_writer/ucode_corpus.h"

namespace fs = std::filesystem;

namespace {
// Returns the shader of the wanted stage after passing over skip others of that stage. The count
// drops only on a stage match, because && stops early: First(false, 1) is the second pixel shader,
// however many vertex shaders lie between. The references point into a static corpus, so tests may
// hold several at once. When nothing matches, the test is marked failed and an empty shader comes
// back.
const ucode::CorpusShader& First(bool vertex, int skip = 0) {
  static const std::vector<ucode::CorpusShader> corpus = ucode::Corpus();
  for (const ucode::CorpusShader& s : corpus)
    if (s.vertex == vertex && skip-- == 0) return s;
  static const ucode::CorpusShader none;
  ADD_FAILURE() << "the corpus lacks the shader asked for";
  return none;
}

// The hash is read from the name, not computed from the microcode: the stem ps_0000000000000abc
// belongs to 0xABC.
uint64_t HashOf(const ucode::CorpusShader& s) { return ShaderTable_HashOfStem(s.name); }

// Whole dwords only: 10 bytes give 2 words and the last 2 bytes are dropped.
std::vector<uint32_t> Words(const std::vector<uint8_t>& bytes) {
  std::vector<uint32_t> w(bytes.size() / 4);
  std::memcpy(w.data(), bytes.data(), w.size() * 4);
  return w;
}

// Makes a handle out of a plain number. It can be compared and stored but must never reach a
// Vulkan call.
VkShaderModule Handle(uintptr_t n) { return reinterpret_cast<VkShaderModule>(n); }

// Gives each test an empty table, its own cache and scratch directories, and hooks that record
// into the fixture. The jit state is global to the process, so SetUp and TearDown both reset it.
struct ShaderJitTest : ::testing::Test {
  TempDir t;
  // Starts above zero so that no handle equals VK_NULL_HANDLE; it moves only when a module is
  // made, so tests can read it as a counter.
  uintptr_t next = 0x100;
  bool refuse = false;
  // Hashes passed to chainAfterShader, in call order.
  std::vector<uint64_t> chained;
  std::string savedTmp;
  bool hadTmp = false;

  static void SetUpTestSuite() { setenv("TG_DXC_LIB", TG_STANDIN_DXC_LIB, 1); }
  void SetUp() override {
    if (const char* v = std::getenv("TMPDIR")) hadTmp = true, savedTmp = v;
    // Moves the scratch directory under t, where the fallback test expects it as
    // tmp/tg_shader_jit.
    setenv("TMPDIR", (t / "tmp").c_str(), 1);
    fs::create_directories(t / "tmp");
    ShaderTable_Reset();
    shaderjit::Reset();
    shaderjit::cacheDir = t / "cache";
    // Set by hand because SetUp loads no table; while it is false a bind queues nothing.
    shaderjit::tablesReady = true;
    shaderjit::makeModule = [this](std::vector<uint32_t>& w) {
      return refuse || w.empty() ? VkShaderModule(VK_NULL_HANDLE) : Handle(next++);
    };
    shaderjit::chainAfterShader = [this](uint64_t h) { chained.push_back(h); };
  }
  void TearDown() override {
    // The two hooks capture this fixture, so they must be cleared before it is destroyed, or a
    // later call would use a dead object.
    shaderjit::Reset();
    shaderjit::makeModule = nullptr;
    shaderjit::chainAfterShader = nullptr;
    ShaderTable_Reset();
    // hadTmp tells a variable that was unset from one that was set but empty, and each is put back
    // as it was.
    if (hadTmp)
      setenv("TMPDIR", savedTmp.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  // Stage 0 is vertex and 1 is pixel. The words die when Bind returns, which is before the wait
  // for the worker, so the pointer is good only during the call.
  void Bind(const ucode::CorpusShader& s) {
    const std::vector<uint32_t> w = Words(s.bytes);
    shaderjit::OnFirstBind(s.vertex ? 0 : 1, HashOf(s), w.data(), uint32_t(w.size()));
  }
  // Binds, waits for the worker, and returns what it printed.
  std::string BindAndWait(const std::vector<const ucode::CorpusShader*>& shaders) {
    // The wait sits inside the capture because the worker prints from its own thread; without it,
    // lines could arrive after the capture has ended.
    return CaptureStderr([&] {
      for (const ucode::CorpusShader* s : shaders) Bind(*s);
      shaderjit::WaitIdle();
    });
  }
};
}  // namespace

// The value is compared as text, not as a number: "00" and "no" both turn translation off, and
// only the exact "0" or an empty string leaves it on.
TEST(ShaderJitSwitch, OnlyANonEmptyValueOtherThanZeroTurnsItOff) {
  struct Case {
    const char* value;
    bool off;
  } cases[] = {{nullptr, false}, {"", false},  {"0", false},
               {"1", true},      {"00", true}, {"no", true}};
  for (const Case& c : cases)
    EXPECT_EQ(shaderjit::SwitchOff(c.value), c.off) << (c.value ? c.value : "(unset)");
}

TEST_F(ShaderJitTest, BindTranslateAndAdoptOnce) {
  const ucode::CorpusShader& vs = First(true);
  const ucode::CorpusShader& ps = First(false);
  // The vertex shader is bound twice, so three binds must lead to two requests and two printed
  // lines.
  const std::string err = BindAndWait({&vs, &ps, &vs});
  EXPECT_EQ(shaderjit::requested.size(), 2u) << "a second bind queues nothing";
  EXPECT_TRUE(Has(err, "[vk] first-sight translation: " + vs.name + " (" +
                           std::to_string(vs.bytes.size() / 4) + " dwords -> "))
      << err;
  EXPECT_TRUE(Has(err, "[vk] first-sight translation: " + ps.name)) << err;
  EXPECT_EQ(CountOf(err, "first-sight translation:"), 2u) << err;
  for (const auto* s : {&vs, &ps}) {
    EXPECT_TRUE(fs::exists(t / "cache" / (s->name + ".spv")));
    EXPECT_TRUE(fs::exists(t / "cache" / (s->name + ".meta.json")));
  }
  // Nothing is in the table until a draw asks for the hand-back.
  EXPECT_EQ(g_shaderMap.size(), 0u);
  EXPECT_TRUE(shaderjit::Requested(HashOf(vs)));
  EXPECT_FALSE(shaderjit::Failed(HashOf(vs)));
  EXPECT_TRUE(shaderjit::AdoptFinished());
  ASSERT_EQ(g_shaderMap.size(), 2u);
  ASSERT_NE(g_shaders.Find(HashOf(vs)), nullptr);
  EXPECT_TRUE(g_shaders.Find(HashOf(vs))->isVertex);
  EXPECT_FALSE(g_shaders.Find(HashOf(ps))->isVertex);
  EXPECT_NE(g_shaders.Find(HashOf(ps))->module, VK_NULL_HANDLE);
  // The chain hook runs during the hand-back, once for each adopted shader and in the order of the
  // binds.
  EXPECT_EQ(chained, (std::vector<uint64_t>{HashOf(vs), HashOf(ps)}));
  EXPECT_FALSE(shaderjit::AdoptFinished()) << "each finished shader is adopted once";
  // The next start loads both pairs with the rest.
  ShaderTable_Reset();
  // Loading the same directory into an emptied table plays the part of a restart. Handle(1) serves
  // for every module, since only the number of entries is checked.
  ShaderTableInputs in;
  in.spvDir = (t / "cache").string();
  in.createModule = [](std::vector<uint32_t>&) { return Handle(1); };
  CaptureStderr([&] { EXPECT_TRUE(ShaderTable_Load(in)); });
  EXPECT_EQ(g_shaderMap.size(), 2u);
}

TEST_F(ShaderJitTest, AShaderTheTableHoldsOrANotReadyTableQueuesNothing) {
  const ucode::CorpusShader& ps = First(false);
  // An empty ShaderMeta is enough, because the bind is turned away on the hash alone.
  ShaderTable_Insert(HashOf(ps), ShaderMeta{});
  Bind(ps);
  EXPECT_TRUE(shaderjit::requested.empty());
  shaderjit::tablesReady = false;
  // Another shader is used from here on, as the first is already in the table and would be turned
  // away for that reason.
  Bind(First(false, 1));
  EXPECT_TRUE(shaderjit::requested.empty()) << "bound before the tables are ready";
  // Readiness comes back so that the absent module maker is the only reason left for refusing the
  // bind.
  shaderjit::tablesReady = true;
  shaderjit::makeModule = nullptr;
  Bind(First(false, 1));
  EXPECT_TRUE(shaderjit::requested.empty()) << "no renderer to make modules";
}

TEST_F(ShaderJitTest, AnUnwritableCacheFallsBackToTheScratchDirectory) {
  // A regular file stands where the cache's parent directory should be, so creating the cache
  // fails even for root, whom permission bits would not stop.
  WriteWholeFile(t / "file", "a regular file");
  shaderjit::cacheDir = t / "file" / "cache";
  const ucode::CorpusShader& ps = First(false);
  const std::string err = BindAndWait({&ps});
  const fs::path scratch = t / "tmp" / "tg_shader_jit";
  EXPECT_TRUE(Has(err, "[vk] shader cache " + (t / "file" / "cache").string() +
                           " is not writable \xe2\x80\x94 " + ps.name + " persisted to " +
                           scratch.string() + " for this run only"))
      << err;
  EXPECT_TRUE(fs::exists(scratch / (ps.name + ".spv")));
  EXPECT_TRUE(fs::exists(scratch / (ps.name + ".meta.json")));
  EXPECT_TRUE(shaderjit::AdoptFinished());
  EXPECT_NE(g_shaders.Find(HashOf(ps)), nullptr);
  EXPECT_EQ(shaderjit::cacheDir, t / "file" / "cache") << "every job tries the cache first";
  // The next start's table knows nothing of it: its cache has no such pair.
  ShaderTable_Reset();
  ShaderTableInputs in;
  in.spvDir = (t / "file" / "cache").string();
  in.createModule = [](std::vector<uint32_t>&) { return Handle(1); };
  CaptureStderr([&] { EXPECT_FALSE(ShaderTable_Load(in)); });
  EXPECT_EQ(g_shaderMap.count(HashOf(ps)), 0u);

  // With the scratch directory unwritable too, the shader fails for this run.
  fs::remove_all(scratch);
  WriteWholeFile(scratch, "a regular file");
  // The earlier shader's hash has already been requested and would not be queued again, so the
  // second failure needs a new one.
  const ucode::CorpusShader& other = First(false, 1);
  // The table was reset and a load failed above, so readiness is set again; otherwise the bind
  // might be turned away before any translation.
  shaderjit::tablesReady = true;
  const std::string err2 = BindAndWait({&other});
  EXPECT_TRUE(Has(err2, "[vk] first-sight translation FAILED for " + other.name +
                            ": cache dir and scratch dir both unwritable"))
      << err2;
  EXPECT_TRUE(shaderjit::Failed(HashOf(other)));
}

TEST_F(ShaderJitTest, EveryLaterFailurePutsTheHashInFailedHashes) {
  const ucode::CorpusShader& a = First(false);
  const ucode::CorpusShader& b = First(false, 1);
  const ucode::CorpusShader& c = First(true);
  BindAndWait({&a, &b, &c});
  // a loses its sidecar before the hand-back; b's module is cut to 6 bytes.
  fs::remove(t / "cache" / (a.name + ".meta.json"));
  // Six bytes are neither whole dwords nor enough for the five-word SPIR-V header.
  fs::resize_file(t / "cache" / (b.name + ".spv"), 6);
  std::string err;
  bool added = false;
  err = CaptureStderr([&] { added = shaderjit::AdoptFinished(); });
  // One adopted shader is enough for a true result, even though a and b fail in the same call.
  EXPECT_TRUE(added) << "c is still adopted";
  EXPECT_TRUE(Has(err, "[vk] first-sight " + a.name + ": persisted sidecar unreadable")) << err;
  EXPECT_TRUE(Has(err, b.name + ".spv is not a SPIR-V module (6 bytes) \xe2\x80\x94 removed"))
      << err;
  EXPECT_TRUE(shaderjit::Failed(HashOf(a)));
  EXPECT_TRUE(shaderjit::Failed(HashOf(b)));
  EXPECT_FALSE(shaderjit::Failed(HashOf(c)));
  EXPECT_EQ(g_shaderMap.size(), 1u);

  // A refused module fails too; a failed hash is never queued again.
  refuse = true;
  const ucode::CorpusShader& d = First(true, 1);
  BindAndWait({&d});
  CaptureStderr([&] { EXPECT_FALSE(shaderjit::AdoptFinished()); });
  EXPECT_TRUE(shaderjit::Failed(HashOf(d)));
  const size_t before = shaderjit::requested.size();
  BindAndWait({&a, &d});
  EXPECT_EQ(shaderjit::requested.size(), before);
}

// What reached the disk is checked before the hand-back: a module zeroed in place (same
// length) is never handed to the module maker; the pair goes with its line.
TEST_F(ShaderJitTest, AModuleDamagedOnDiskIsNeverMadeAndThePairGoes) {
  const ucode::CorpusShader& a = First(false);
  BindAndWait({&a});
  const fs::path spv = t / "cache" / (a.name + ".spv");
  // Keeping the length means that a check on size alone would pass; only the missing header gives
  // the damage away.
  const uintmax_t size = fs::file_size(spv);
  WriteBytes(spv, std::vector<uint8_t>(size, 0));
  const uintptr_t before = next;
  bool added = true;
  const std::string err = CaptureStderr([&] { added = shaderjit::AdoptFinished(); });
  EXPECT_FALSE(added);
  EXPECT_EQ(next, before) << "no module was made from the zeroed bytes";
  EXPECT_TRUE(Has(err, a.name + ".spv has no SPIR-V header \xe2\x80\x94 removed")) << err;
  EXPECT_TRUE(shaderjit::Failed(HashOf(a)));
  EXPECT_FALSE(fs::exists(spv));
  EXPECT_FALSE(fs::exists(t / "cache" / (a.name + ".meta.json")));
  EXPECT_TRUE(g_shaderMap.empty());
}

TEST_F(ShaderJitTest, MicrocodeTheTranslatorRefusesFailsAndEmptyMicrocodeNeverCrashes) {
  // The control flow's exec names instructions past the three dwords bound.
  const ucode::CorpusShader& ps = First(false);
  const std::vector<uint32_t> w = Words(ps.bytes);
  std::string err = CaptureStderr([&] {
    shaderjit::OnFirstBind(1, 0xABC, w.data(), 3);
    // No microcode at all: a null pointer with a count of zero.
    shaderjit::OnFirstBind(0, 0xDEF, nullptr, 0);
    shaderjit::WaitIdle();
  });
  EXPECT_TRUE(Has(err, "[vk] first-sight translation FAILED for ps_0000000000000abc: ")) << err;
  EXPECT_TRUE(shaderjit::Failed(0xABC));
  // A failure can also surface at the hand-back, so 0xDEF is judged only after it.
  CaptureStderr([&] { shaderjit::AdoptFinished(); });
  // Either outcome is accepted for empty microcode, failed or adopted, as long as the shader ends
  // up in one of the two places.
  EXPECT_TRUE(shaderjit::Failed(0xDEF) || g_shaderMap.count(0xDEF)) << err;
}

// On SwiftShader: the renderer's bring-up loads the fixture cache, a bind of a shader it
// lacks is translated, written and adopted with a real module, and the next start loads it.
namespace {
// Starts the helper program on one corpus shader. A null switchValue means the switch must be
// unset in the child: the entry is erased from the options and the name goes on the unset list.
// Otherwise pop_back takes that name off again before the value is set, so nothing else may be
// pushed in between.
ProcessResult JitChild(const fs::path& cache, const ucode::CorpusShader& s,
                       const char* switchValue) {
  ProcessOptions o =
      VulkanChildOptions({{"TG_SHADER_SPV", cache.string()}, {"TG_DXC_LIB", TG_STANDIN_DXC_LIB}});
  o.env.erase("TG_VK_NO_SHADER_JIT");
  o.unset.push_back("TG_VK_NO_SHADER_JIT");
  if (switchValue) {
    o.unset.pop_back();
    o.env["TG_VK_NO_SHADER_JIT"] = switchValue;
  }
  const std::string file = std::string(TG_BUILD_DIR) + "/ucode_corpus/" + s.name + ".ucode";
  return RunProcess({VkHookExe(), "jit", s.vertex ? "0" : "1", file}, o);
}
}  // namespace

TEST(ShaderJitDevice, TheSwitchAndTheNextStart) {
  // The fixture cache already holds the first pixel shader, so the second is taken to force a
  // translation.
  const ucode::CorpusShader& ps = First(false, 1);
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{nullptr, true}, {"", true}, {"0", true}, {"1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    TempDir t;
    // The child writes into the cache it is given, so each case works on its own copy of the
    // fixture.
    fs::copy(TG_FIXTURE_SPV, t / "cache");
    ProcessResult r = JitChild(t / "cache", ps, c.value);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(FirstValidationError(r), "") << r.out << r.err;
    EXPECT_TRUE(Has(r.err, "[vk] renderer UP: 1280x720 target, 2 shaders")) << r.err;
    EXPECT_EQ(CountOf(r.err, "[vk] first-sight translation: " + ps.name), c.on ? 1u : 0u) << r.err;
    // The fixture's 2 shaders plus 1 adopted make a table of 3; with the switch at "1" it stays at
    // 2.
    EXPECT_EQ(r.out, c.on ? "adopted=1 table=3 failed=0\n" : "adopted=0 table=2 failed=0\n");
    EXPECT_EQ(fs::exists(t / "cache" / (ps.name + ".spv")), c.on);
    if (!c.on) continue;
    // The second start reads the cache the first one wrote: all 3 shaders come from disk, and
    // nothing is adopted or translated.
    ProcessResult again = JitChild(t / "cache", ps, c.value);
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_TRUE(Has(again.err, "[vk] 3 shader modules loaded\n")) << again.err;
    EXPECT_FALSE(Has(again.err, "first-sight translation")) << again.err;
    EXPECT_EQ(again.out, "adopted=0 table=3 failed=0\n");
  }
}

// On SwiftShader with the validation layer: a cached module zeroed in place (same length)
// is never handed to the driver. The start gives its line and drops the pair, the bind
// translates it again at first sight, and the next start loads it with nothing to say.
TEST(ShaderJitDevice, AZeroedModuleIsRemovedAndTranslatedAgainAtFirstSight) {
  const ucode::CorpusShader& ps = First(false);
  TempDir t;
  fs::copy(TG_FIXTURE_SPV, t / "cache");
  const fs::path spv = t / "cache" / (ps.name + ".spv");
  ASSERT_TRUE(fs::exists(spv)) << "the fixture cache holds the corpus's first pixel shader";
  WriteBytes(spv, std::vector<uint8_t>(fs::file_size(spv), 0));
  ProcessResult r = JitChild(t / "cache", ps, nullptr);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(FirstValidationError(r), "") << r.out << r.err;
  EXPECT_TRUE(Has(r.err, ps.name + ".spv has no SPIR-V header \xe2\x80\x94 removed; it is "
                                   "translated again"))
      << r.err;
  // One of the fixture's 2 shaders was dropped at the start, which leaves 1; the bind then adopts
  // it again, which gives table=2 below.
  EXPECT_TRUE(Has(r.err, "[vk] renderer UP: 1280x720 target, 1 shaders")) << r.err;
  EXPECT_EQ(CountOf(r.err, "[vk] first-sight translation: " + ps.name), 1u) << r.err;
  EXPECT_EQ(r.out, "adopted=1 table=2 failed=0\n");
  ProcessResult again = JitChild(t / "cache", ps, nullptr);
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_TRUE(Has(again.err, "[vk] 2 shader modules loaded\n")) << again.err;
  EXPECT_FALSE(Has(again.err, "removed")) << again.err;
  EXPECT_FALSE(Has(again.err, "first-sight translation")) << again.err;
}

// Bring-up on SwiftShader over caches that give it nothing: it fails with its line and
// reason, the renderer stays off, nothing ends abnormally.
TEST(ShaderTableDevice, ACacheWithNothingUsableFailsBringUpCleanly) {
  TempDir t;
  // A complete pair whose module is too short, so the directory can be listed but yields nothing.
  // The "missing" directory is never created.
  WriteBytes(t / "broken/ps_0000000000000001.spv", {1, 2, 3, 4, 5, 6});
  WriteWholeFile(t / "broken/ps_0000000000000001.meta.json", "{}");
  struct Case {
    fs::path dir;
    std::string line;
  } cases[] = {
      {t / "missing", "[vk] shader cache " + (t / "missing").string() + " cannot be listed ("},
      {t / "broken", "ps_0000000000000001.spv is not a SPIR-V module (6 bytes)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir.string());
    ProcessResult r =
        RunProcess({VkHookExe(), "init"}, VulkanChildOptions({{"TG_SHADER_SPV", c.dir.string()}}));
    // A failed bring-up is still a normal exit for the child; a crash would show up here.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // rfind from position 0 can match only at the very start, so this tests a prefix and leaves
    // the rest of the line open.
    EXPECT_EQ(r.out.rfind("first=0 second=0 ", 0), 0u) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, c.line)) << r.err;
    EXPECT_TRUE(Has(r.err, "[vk] 0 shader modules loaded")) << r.err;
    EXPECT_FALSE(Has(r.err, "[vk] renderer UP")) << r.err;
    EXPECT_EQ(FirstValidationError(r), "") << r.out << r.err;
  }
}
