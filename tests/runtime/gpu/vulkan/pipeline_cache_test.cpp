// The pipeline cache file's path, the pre-warm over the key files (union, parking and the
// chain after first-sight shaders), the key file's saves and their crash safety.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/gpu/cache/shader_table.h"
#include "runtime/gpu/caches.h"
#include "runtime/gpu/vulkan/pipeline_internal.h"
#include "tests/support/capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace fs = std::filesystem;

namespace {
// Makes a key that passes the record checks: a plain triangle list with the other fields at their
// defaults. Tests of refused records start from it and spoil one field. The blend value makes a
// second, distinct key for the same pair of shaders.
PipelineKey Key(uint64_t vs, uint64_t ps, uint32_t blend = 0) {
  PipelineKey k;
  k.vsHash = vs;
  k.psHash = ps;
  k.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  k.blendControl = blend;
  return k;
}

// Creates the parent first, since the shipped directory does not exist in a new temporary one. The
// stream is a temporary and closes at the end of the statement, so the file is complete when the
// function returns.
void WriteKeys(const fs::path& path, const std::vector<PipelineKey>& keys) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << PipelineKeyFile_Bytes(keys);
}

// A missing file reads as an empty string and gives no keys, which the tests use to tell that
// nothing has been saved yet.
std::vector<PipelineKey> ReadKeys(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<PipelineKey> out;
  PipelineKeyFile_Parse(reinterpret_cast<const uint8_t*>(s.data()), s.size(), out);
  return out;
}

// A cache file in a temporary directory, a shipped directory beside it, shader records for
// the hashes asked for, and a builder that records what it built.
struct Prewarm {
  TempDir dir;
  std::string cacheFile;
  std::mutex builtMutex;  // the workers build at once
  std::vector<PipelineKey> built;
  // Returns a copy taken under the lock, so a test can compare it while workers may still be
  // adding.
  std::vector<PipelineKey> Built() {
    std::lock_guard<std::mutex> lock(builtMutex);
    return built;
  }
  // The cache path, the shader table and the builder are process-wide, so each is reset before a
  // test uses it; keys or shaders left by an earlier test would change the counts in the log
  // lines.
  Prewarm() {
    cacheFile = (dir / "pipeline_shader_spv.bin").string();
    pipelinejit::ResetForTesting();
    PipelineCache_ResetForTesting(cacheFile);
    PipelineCache_SetShippedDirForTesting((dir / "ship").string());
    ShaderTable_Reset();
    // The replacement builder needs no Vulkan device. It captures this, so it must not outlive the
    // fixture.
    pipelinejit::SetBuilderForTesting(
        [this](const PipelineKey& k, const ShaderMeta&, const ShaderMeta&) {
          std::lock_guard<std::mutex> lock(builtMutex);
          built.push_back(k);
          PipelineBuildResult r;
          // A made-up handle that is not null, so the build counts as a success. The size is read
          // under the lock after the push, which makes each handle different: the first is 0x2001.
          r.pipeline = reinterpret_cast<VkPipeline>(uintptr_t(0x2000 + built.size()));
          return r;
        });
  }
  // The builder goes first because it points into this object. Tests that queue background builds
  // wait for them before they end. The variables are cleared here so that a test which returns
  // early does not leak its mode into the next.
  ~Prewarm() {
    pipelinejit::SetBuilderForTesting(nullptr);
    pipelinejit::ResetForTesting();
    PipelineCache_ResetForTesting("");
    ShaderTable_Reset();
    for (const char* v : {"TG_VK_SYNC_PREWARM", "TG_VK_SYNC_PIPELINE", "TG_VK_NO_PREWARM_CHAIN"})
      unsetenv(v);
  }
  // Registers hashes as translated shaders. Only the isVertex flag tells the stages apart, and the
  // pre-warm's check for a hash naming the wrong stage relies on it.
  void Shaders(std::initializer_list<uint64_t> vertex, std::initializer_list<uint64_t> pixel) {
    ShaderMeta vs, ps;
    vs.isVertex = true;
    for (uint64_t h : vertex) ShaderTable_Insert(h, vs);
    for (uint64_t h : pixel) ShaderTable_Insert(h, ps);
  }
  fs::path UserKeys() const { return cacheFile + ".keys"; }
  fs::path ShippedKeys() const { return dir / "ship" / "prewarm.keys"; }
};
}  // namespace

// The order of choice is an explicit file, then the XDG directory, then .cache under the home
// directory, then the temporary directory. An empty XDG or home value counts as unset, but an
// empty explicit file is a real choice and yields no path.
TEST(PipelineCacheFile, PathTable) {
  struct Case {
    const char *file, *xdg, *home;
    const char* want;
    const char* base;
  } cases[] = {
      {nullptr, "", "/home/u", "/home/u/.cache/tg-recomp/pipeline_shader_spv.bin",
       "/home/u/.cache/tg-recomp"},
      {nullptr, "/x", "/home/u", "/x/tg-recomp/pipeline_shader_spv.bin", "/x/tg-recomp"},
      {nullptr, "", "", "/tmpdir/tg-recomp/pipeline_shader_spv.bin", "/tmpdir/tg-recomp"},
      {nullptr, nullptr, nullptr, "/tmpdir/tg-recomp/pipeline_shader_spv.bin", "/tmpdir/tg-recomp"},
      {"rel/own.bin", "/x", "/home/u", "rel/own.bin", ""},
      {"", "/x", "/home/u", "", ""},
  };
  for (const Case& c : cases) {
    // A value left from before must be overwritten, also with the empty string when an explicit
    // file leaves no base directory to create.
    std::string base = "stale";
    EXPECT_EQ(PipelineCacheFilePath(c.file, c.xdg, c.home, "/tmpdir", "shader_spv", base), c.want);
    EXPECT_EQ(base, c.base) << c.want;
  }
}

TEST(PipelineCacheFile, DefaultPathUnderHomeAndTheOffSwitch) {
  Prewarm p;
  // Other tests share this process, so the home directory is put back afterwards.
  const std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
  setenv("XDG_CACHE_HOME", "", 1);
  setenv("HOME", p.dir.path().c_str(), 1);
  unsetenv("TG_VK_PIPELINE_CACHE_FILE");
  // The last part of this directory, shader_spv, becomes part of the cache file's name.
  shaderjit::cacheDir = p.dir / "assets" / "shader_spv";
  std::string err = CaptureStderr([] { OpenPipelineCache(); });
  const fs::path want = p.dir / ".cache" / "tg-recomp" / "pipeline_shader_spv.bin";
  EXPECT_EQ(g_pipelineCacheFile, want.string());
  EXPECT_TRUE(fs::is_directory(want.parent_path()));

  // Switched off: no path, no pre-warm lines, no key file.
  setenv("TG_VK_NO_PIPELINE_CACHE", "0", 1);
  err = CaptureStderr([&] {
    OpenPipelineCache();
    // Puts a valid key file where the pre-warm would look, so the missing log lines show that it
    // was skipped and not merely that it found nothing.
    WriteKeys(want.string() + ".keys", {Key(1, 2)});
    PrewarmPipelines();
    PipelineKeysAppend(Key(3, 4));
    SavePipelineKeys();
  });
  unsetenv("TG_VK_NO_PIPELINE_CACHE");
  setenv("HOME", oldHome.c_str(), 1);
  unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(g_pipelineCacheFile, "");
  EXPECT_TRUE(Has(err, "[vk] TG_VK_NO_PIPELINE_CACHE=1")) << err;
  EXPECT_FALSE(Has(err, "pre-warm")) << err;
  // Still the one key written by hand: neither the append nor the explicit save reached the file.
  EXPECT_EQ(ReadKeys(want.string() + ".keys"), (std::vector<PipelineKey>{Key(1, 2)}));
  EXPECT_TRUE(p.Built().empty());
}

// The per-user keys come first and the shipped file adds those not yet present. With {a, b} and
// {b, c} the result is a, b, c, and b is built once.
TEST(PipelineCacheFile, UnionOfPerUserAndShippedKeysBuiltSynchronously) {
  Prewarm p;
  const PipelineKey a = Key(0xA1, 0xA2), b = Key(0xB1, 0xB2), c = Key(0xC1, 0xC2);
  p.Shaders({0xA1, 0xB1, 0xC1}, {0xA2, 0xB2, 0xC2});
  WriteKeys(p.UserKeys(), {a, b});
  WriteKeys(p.ShippedKeys(), {b, c});
  // Builds inside the call, so the list is complete on return and its order can be compared.
  setenv("TG_VK_SYNC_PREWARM", "1", 1);
  const std::string err = CaptureStderr([] { PrewarmPipelines(); });
  EXPECT_TRUE(Has(err, "[vk] pipeline pre-warm: 2 per-user + shipped seed -> 3 keys after union (" +
                           p.UserKeys().string() + " + " + p.ShippedKeys().string() + ")"))
      << err;
  EXPECT_TRUE(Has(err, "[vk] pipeline pre-warm: 3 of 3 created in")) << err;
  EXPECT_FALSE(Has(err, "skipped")) << err;
  EXPECT_EQ(p.Built(), (std::vector<PipelineKey>{a, b, c}));
}

TEST(PipelineCacheFile, OnlyAShippedFileSeedsAndBadFilesAreIgnoredWithTheirLine) {
  Prewarm p;
  p.Shaders({0xA1}, {0xA2});
  // Neither file exists yet, which is a normal first run: it gets its own line and no error.
  std::string err = CaptureStderr([] { PrewarmPipelines(); });
  EXPECT_TRUE(Has(err, "[vk] pipeline pre-warm: no key file yet (" + p.UserKeys().string() +
                           ") — this session builds one"))
      << err;

  // A version-2 per-user file is ignored; the shipped file still counts, and its junk
  // records are refused with one line.
  std::string v2 = PipelineKeyFile_Bytes({Key(0xA1, 0xA2)});
  // Byte 4 of the header carries the version; the records behind it stay valid, so the version
  // alone gets the file ignored.
  v2[4] = 2;
  std::ofstream(p.UserKeys(), std::ios::binary) << v2;
  PipelineKey junk = Key(0xA1, 0xA2);
  // 1000 is no Vulkan topology. This record and the one with the flag below are the two refusals
  // counted in the log; the two sound keys differ in blend only and both are built.
  junk.topology = 1000;
  PipelineKey junk2 = Key(0xA1, 0xA2);
  junk2.flags = 0x10;
  WriteKeys(p.ShippedKeys(), {Key(0xA1, 0xA2), junk, junk2, Key(0xA1, 0xA2, 7)});
  // An empty value counts as set: the last check finds \"created\", the synchronous wording, where
  // a background run says \"queued\".
  setenv("TG_VK_SYNC_PREWARM", "", 1);
  err = CaptureStderr([] { PrewarmPipelines(); });
  EXPECT_TRUE(Has(
      err, "[vk] pipeline pre-warm: " + p.UserKeys().string() + " is not a v1 key file — ignoring"))
      << err;
  EXPECT_TRUE(Has(err, "[vk] pipeline pre-warm: " + p.ShippedKeys().string() +
                           ": 2 key record(s) REFUSED — not a key this renderer makes"))
      << err;
  // An ignored per-user file is treated like a missing one, so the shipped keys become the only
  // source.
  EXPECT_TRUE(Has(err,
                  "[vk] pipeline pre-warm: no per-user key file yet — seeding from the "
                  "shipped " +
                      p.ShippedKeys().string()))
      << err;
  EXPECT_TRUE(Has(err, "2 of 2 created")) << err;
}

// The three records no draw makes: the hashes swapped, a patch list (no tessellation
// stage) and primitive restart on a triangle list. Each is refused with the file's count and
// never built; the sound record beside them is.
TEST(PipelineCacheFile, RecordsNamingTheWrongStageOrAnInvalidStateAreRefused) {
  Prewarm p;
  p.Shaders({0xA1}, {0xA2});
  // Both swapped hashes are in the shader table, so this record fails on the stage and is not
  // parked as one whose shader is missing.
  PipelineKey swapped = Key(0xA2, 0xA1), patches = Key(0xA1, 0xA2), restart = Key(0xA1, 0xA2);
  patches.topology = VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
  restart.primRestart = 1;
  WriteKeys(p.UserKeys(), {swapped, patches, restart, Key(0xA1, 0xA2)});
  setenv("TG_VK_SYNC_PREWARM", "1", 1);
  const std::string err = CaptureStderr([] { PrewarmPipelines(); });
  EXPECT_TRUE(Has(err, "[vk] pipeline pre-warm: " + p.UserKeys().string() +
                           ": 3 key record(s) REFUSED — not a key this renderer makes"))
      << err;
  // Refused records leave before the total is taken: four records, three refused, 1 of 1.
  EXPECT_TRUE(Has(err, "1 of 1 created")) << err;
  EXPECT_EQ(p.Built(), (std::vector<PipelineKey>{Key(0xA1, 0xA2)}));
}

// A record parked for a shader the cache lacks is checked again when the shader arrives:
// a hash naming the other stage's module is never built.
TEST(PipelineCacheFile, AParkedKeyNamingTheOtherStageIsDroppedWhenItsShaderArrives) {
  Prewarm p;
  p.Shaders({0x11}, {0x12});
  const PipelineKey wrong = Key(0x11, 0x55), right = Key(0x11, 0x66);
  // Both keys name a pixel shader that is not in the table. Its stage can't be known yet, so both
  // are parked, the wrong one included.
  WriteKeys(p.UserKeys(), {wrong, right});
  setenv("TG_VK_SYNC_PREWARM", "1", 1);
  CaptureStderr([] { PrewarmPipelines(); });
  ASSERT_EQ(pipelinejit::prewarmWaiting.size(), 2u);
  // The table entries must exist before ChainAfterShader runs, because it looks up the stage of
  // the arriving shader.
  p.Shaders({0x55}, {0x66});  // 0x55 arrives as a vertex shader
  CaptureStderr([] {
    pipelinejit::ChainAfterShader(0x55);
    pipelinejit::ChainAfterShader(0x66);
  });
  EXPECT_TRUE(pipelinejit::prewarmWaiting.empty());
  // The wrong key leaves the waiting list without being queued; had it been parked again, the list
  // would not be empty.
  EXPECT_FALSE(pipelinejit::pending.count(wrong));
  EXPECT_TRUE(pipelinejit::pending.count(right));
  // Polls for up to 6000 x 5 ms = 30 seconds and stops as soon as the build is done, so a slow
  // machine doesn't fail the test and a fast one doesn't wait.
  for (int i = 0; i < 6000 && pipelinejit::FinishedCountForTesting() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(pipelinejit::FinishedCountForTesting(), 1u);
}

TEST(PipelineCacheFile, AParkedKeyIsChainedWhenItsShaderArrives) {
  Prewarm p;
  // One key has both shaders, one lacks its pixel shader, and one lacks both. The last two share
  // pixel shader 0x99, so its arrival completes one and leaves the other waiting.
  const PipelineKey ready = Key(0x11, 0x12), parked = Key(0x11, 0x99), both = Key(0x77, 0x99);
  p.Shaders({0x11}, {0x12});
  WriteKeys(p.UserKeys(), {ready, parked, both, ready});
  // No synchronous switch is set, so the keys go to the background worker. All four records count
  // in the total, the repeated one too.
  std::string err = CaptureStderr([] { PrewarmPipelines(); });
  // Asynchronous: the duplicate of a per-user file is seen as pending, not queued again.
  EXPECT_TRUE(Has(err, "[vk] pipeline pre-warm: 1 of 4 queued to the background worker")) << err;
  EXPECT_TRUE(Has(err,
                  "[vk]   2 key(s) skipped: their shader is not in this cache — they will "
                  "build in the background as first-sight translations arrive"))
      << err;
  ASSERT_EQ(pipelinejit::prewarmWaiting.size(), 2u);

  // The pixel shader arrives; the vertex shader of the second key is still missing.
  p.Shaders({}, {0x99});
  err = CaptureStderr([] { pipelinejit::ChainAfterShader(0x99); });
  EXPECT_TRUE(Has(err,
                  "[vk] pipeline pre-warm chain: 1 queued behind shader 0000000000000099 "
                  "(1 key(s) still waiting)"))
      << err;
  EXPECT_TRUE(pipelinejit::pending.count(parked));
  ASSERT_EQ(pipelinejit::prewarmWaiting.size(), 1u);
  // The key that stays needs vertex shader 0x77 as well, so the arrival of 0x99 alone must not
  // queue it.
  EXPECT_EQ(pipelinejit::prewarmWaiting[0], both);
  // A shader no waiting key names changes nothing.
  err = CaptureStderr([] { pipelinejit::ChainAfterShader(0x12); });
  EXPECT_EQ(err, "");
  EXPECT_EQ(pipelinejit::prewarmWaiting.size(), 1u);
  // The two queued builds finish before the fixture goes.
  for (int i = 0; i < 6000 && pipelinejit::FinishedCountForTesting() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The ready key and the chained one. The repeated record did not cause a third build.
  EXPECT_EQ(pipelinejit::FinishedCountForTesting(), 2u);
}

// With synchronous pipelines a key whose shader is missing is skipped for good: nothing is kept
// for a later chain, and the log line ends without the promise of a background build.
TEST(PipelineCacheFile, SyncPipelineParksNothing) {
  Prewarm p;
  setenv("TG_VK_SYNC_PIPELINE", "1", 1);
  // The switches are held in memory after they are read, so changing the environment needs a
  // reload, both here and after the variable is removed.
  PipelineSwitches_ReloadForTesting();
  p.Shaders({0x11}, {0x12});
  WriteKeys(p.UserKeys(), {Key(0x11, 0x12), Key(0x11, 0x99)});
  const std::string err = CaptureStderr([] { PrewarmPipelines(); });
  unsetenv("TG_VK_SYNC_PIPELINE");
  PipelineSwitches_ReloadForTesting();
  EXPECT_TRUE(Has(err, "1 of 2 created")) << err;
  EXPECT_TRUE(Has(err, "[vk]   1 key(s) skipped: their shader is not in this cache\n")) << err;
  EXPECT_TRUE(pipelinejit::prewarmWaiting.empty());
}

// RegisterBuiltPipeline saves the key file by itself at every 32nd entry. Reading the file after
// each step proves both that a save happens on time and that none happens between.
TEST(PipelineCacheFile, KeyFileSavedAt32And64And96EntriesCountingNullOnes) {
  Prewarm p;
  std::string err = CaptureStderr([&] {
    for (uint32_t i = 1; i <= 100; ++i) {
      PipelineBuildResult r;
      if (i % 3 == 0)
        r.refused = 1;  // a null entry counts like any other
      else
        r.pipeline = reinterpret_cast<VkPipeline>(uintptr_t(i));
      RegisterBuiltPipeline(Key(i, 1), r);
      const size_t saved = ReadKeys(p.UserKeys()).size();
      const size_t want = i < 32 ? 0 : i < 64 ? 32 : i < 96 ? 64 : 96;
      // A failed ASSERT leaves the lambda and not the test, so the checks below still run with the
      // text captured so far.
      ASSERT_EQ(saved, want) << "after " << i;
    }
  });
  // Announced once (the next line would come 128 keys later).
  EXPECT_TRUE(Has(err, "[vk] pipeline pre-warm: 32 keys -> " + p.UserKeys().string())) << err;
  EXPECT_FALSE(Has(err, "64 keys")) << err;
  const std::vector<PipelineKey> keys = ReadKeys(p.UserKeys());
  // Entries 97 to 100 are not in the file, as the next save would fall at 128. The size is
  // asserted first because the lines below index into the list.
  ASSERT_EQ(keys.size(), 96u);
  EXPECT_EQ(keys[0], Key(1, 1));
  EXPECT_EQ(keys[95], Key(96, 1));
  // A finished save must leave nothing under the temporary name beside the key file.
  EXPECT_FALSE(fs::exists(p.UserKeys().string() + ".tmp"));
}

TEST(PipelineCacheFile, TheCacheDataIsWrittenOncePerProcess) {
  Prewarm p;
  std::string err = CaptureStderr([] { EXPECT_TRUE(PipelineCache_WriteData("driver bytes")); });
  EXPECT_TRUE(Has(err, "[vk] pipeline cache: 12 bytes written to " + p.cacheFile + "\n")) << err;
  err = CaptureStderr([] { EXPECT_FALSE(PipelineCache_WriteData("other bytes")); });
  // The second write is refused without a word, and the file keeps the first data.
  EXPECT_EQ(err, "");
  std::ifstream in(p.cacheFile, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(s, "driver bytes");
}

// Kills a process in the middle of endless saves and checks what is on disk. SIGKILL can't be
// handled, so the child gets no chance to finish or tidy up, and the file has to be whole at
// whatever point it is struck.
TEST(PipelineCacheFile, AChildKilledDuringRepeatedSavesLeavesAWholeFile) {
  Prewarm p;
  for (int round = 0; round < 6; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The loop has no exit, which keeps the child from returning into the test runner. The
      // parent appends nothing, so each child starts from the same empty list and counts from 0.
      for (uint32_t i = 0;; ++i) {
        PipelineKeysAppend(Key(i, uint64_t(round)));
        SavePipelineKeys();
      }
    }
    // Waits of 30, 50, up to 130 ms move the kill to a different point in each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + 20 * round));
    kill(child, SIGKILL);
    int status = 0;
    // Collects the child and makes sure it is gone before the file is read, so no save can run
    // during the checks.
    waitpid(child, &status, 0);
    // The child may die before its first save. With no file there is nothing to check in that
    // round; a file left by an earlier round is checked again.
    if (!fs::exists(p.UserKeys())) continue;
    const uintmax_t size = fs::file_size(p.UserKeys());
    const std::vector<PipelineKey> keys = ReadKeys(p.UserKeys());
    ASSERT_FALSE(keys.empty()) << "round " << round;
    // Whole: the header's count matches the bytes, and the records are the saved prefix.
    EXPECT_EQ(size, 12 + 56 * keys.size()) << "round " << round;
    // Keys were appended with rising vertex hashes, so record i must hold i; a gap or a mix of two
    // saves would break the run.
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i].vsHash, i);
  }
}
