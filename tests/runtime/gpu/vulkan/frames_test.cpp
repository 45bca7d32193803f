// Renderer frames on SwiftShader with synchronization validation: the resolve scene's
// write-backs at two internal resolutions and both sample counts, the barrier poison as the
// positive control, GPU timing regions, the frame and pass lifecycle, snapshots, and the
// device lost at a submit.
#include <string>

#include <gtest/gtest.h>

#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "tests/support/process.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_env.h"

namespace {
// Runs the renderer in child processes and judges each by its exit code, its validation errors and
// the lines it prints; two tests call the decision functions in this process instead. Scene starts
// the runtime on a numbered scene, Hook starts the hook program in a named mode, and both add
// shared switches before launching. A fresh process per run means that no device or switch state
// carries over between cases. Control runs break something on purpose, to show that the matching
// check can fail.
constexpr char kPassed[] = "[standin] scene 781 resolve-writeback: passed";
// Printed when the guest's entry function comes back, so finding it shows that the title ran to
// its end and did not merely get through the scene.
constexpr char kReturned[] = "runtime: guest entry returned (r3=0x0)";

// Runs the runtime on one scene and waits for it. emplace does not replace an existing key, so a
// test that sets one of these switches itself keeps its own value; the fault-layer tests rely on
// this for TG_VK_SYNC_VALIDATION.
ProcessResult Scene(const char* scene, std::map<std::string, std::string> env) {
  env.emplace("TG_STANDIN_SCENES", scene);
  env.emplace("TG_VK_SYNC_VALIDATION", "1");
  // The rig records its own draws inside the renderer's pass: the serial recorder's.
  env.emplace("TG_VK_NO_PAR_RECORD", "1");
  ProcessOptions o = VulkanChildOptions(env);
  // Seconds for the whole child run, so a hang ends as a failed test.
  o.timeoutSeconds = 180;
  return RunProcess({RuntimeExe()}, o);
}

// The same launch for the hook program, which takes its mode as an argument instead of a scene in
// the environment. Its figures are read from stdout, while the renderer's own "[vk]" lines are
// looked for in stderr.
ProcessResult Hook(const std::string& mode, std::map<std::string, std::string> env = {}) {
  env.emplace("TG_VK_SYNC_VALIDATION", "1");
  // The rig records its own draws inside the renderer's pass: the serial recorder's.
  env.emplace("TG_VK_NO_PAR_RECORD", "1");
  ProcessOptions o = VulkanChildOptions(env);
  o.timeoutSeconds = 180;
  return RunProcess({VkHookExe(), mode}, o);
}

TEST(RendererFrames, ResolveWritebacksReachGuestMemoryAtEveryResolutionAndSampleCount) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"1280x720, 4x", {{"TG_VK_RES", "1280x720"}, {"TG_VK_MSAA", "4"}}},
      {"2560x1440, 4x", {{"TG_VK_RES", "2560x1440"}, {"TG_VK_MSAA", "4"}}},
      {"1280x720, single sample", {{"TG_VK_RES", "1280x720"}, {"TG_VK_MSAA", "0"}}},
      {"settings, msaa unset", {{"TG_VK_MSAA", ""}}},
  };
  // Every case expects the same lines, since neither resolution nor sample count may change what
  // guest memory receives. The clear values split by bytes: FF336699 is a=FF=255, r=33=51,
  // g=66=102, b=99=153, and FFFFFF00 is 24 bits of depth, all set for 1.0, above 8 bits of
  // stencil.
  for (const Case& c : cases) {
    ProcessResult r = Scene("781", c.env);
    ASSERT_EQ(r.exitCode, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(FirstValidationError(r), "") << c.name << "\n" << r.out;
    for (const char* line :
         {"[vk] resolve clears are DEFERRED and SCOPED",
          "[vk] RB_COLOR_CLEAR = FF336699  (a=255 r=51 g=102 b=153)",
          "[vk] RB_DEPTH_CLEAR = FFFFFF00  (depth 1.000000, stencil 0)", kPassed, kReturned})
      EXPECT_TRUE(Has(r.err, line)) << c.name << ": " << line << "\n" << r.err;
  }
}

TEST(RendererFrames, BarrierPoisonShowsHazardsAndWideBarriersAreAllWide) {
  // Validation errors are wanted here, so this run skips the FirstValidationError check that the
  // clean runs make. Both streams are searched, so it does not matter where the layer's message
  // lands.
  ProcessResult poisoned = Scene("781", {{"TG_VK_BARRIER_POISON", "1"}});
  EXPECT_EQ(poisoned.exitCode, 0) << poisoned.err;
  EXPECT_TRUE(Has(poisoned.out + poisoned.err, "SYNC-HAZARD"))
      << "barriers that order nothing must be seen\n"
      << poisoned.out;

  // The hook run counts its barriers, and with this switch the wide ones must equal the total.
  ProcessResult wide = Hook("frames", {{"TG_VK_WIDE_BARRIERS", "1"}});
  ASSERT_EQ(wide.exitCode, 0) << wide.err;
  EXPECT_EQ(FirstValidationError(wide), "") << wide.out;
  // sscanf matches from the start of its input, so the text is first advanced to the label. The
  // assert on npos keeps the offset valid.
  const size_t at = wide.out.find("wide=");
  ASSERT_NE(at, std::string::npos) << wide.out;
  unsigned long long w = 0, n = 0;
  ASSERT_EQ(std::sscanf(wide.out.c_str() + at, "wide=%llu barriers=%llu", &w, &n), 2);
  // Without this check, a run that recorded no barriers would pass the equality below as 0 == 0.
  EXPECT_GT(n, 0u);
  EXPECT_EQ(w, n);
}

TEST(RendererFrames, GpuPassesArmAndTheDeviceRefusesStatistics) {
  // Both switches are set together: the missing statistics feature must cost only the census,
  // while region timing still arms and the scene still passes.
  ProcessResult r = Scene("781", {{"TG_VK_GPU_PASSES", "1"}, {"TG_VK_GPU_STATS", "1"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(FirstValidationError(r), "") << r.out;
  for (const char* line :
       {"[vk] TG_VK_GPU_PASSES: per-region GPU timing ARMED (2048 queries x 3 slots",
        "[vk] TG_VK_GPU_STATS: this device has no pipelineStatisticsQuery — the invocation "
        "census is unavailable\n",
        kPassed, kReturned})
    EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
}

// A region takes one query to begin and one to end, so a slot's 2048 queries hold 1024 regions and
// the last pair is 2046,2047. The next begin gets -1 and is counted as overflow instead of
// reaching into another slot's range.
TEST(RendererFrames, RegionsStayInsideTheirSlotsQueries) {
  ProcessResult r = Hook("regions", {{"TG_VK_GPU_PASSES", "1"}});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  EXPECT_EQ(FirstValidationError(r), "") << r.out;
  // In the nested case three begins take 2044 to 2046. A fourth is refused although 2047 is still
  // free, and that query goes to the first end. The other two ends get -1, so overflow rises by 3:
  // one refused begin and two lost ends.
  for (const char* line :
       {"opened=1024 last=2046,2047 next=2048 overflow=0\n", "refused=-1 overflow=1\n",
        // The fourth nested region is refused; the two regions still open
        // when the slot's queries run out keep no end.
        "nested begins=2044,2045,2046 refused=-1 ends=2047,-1,-1 overflow+=3\n",
        "kinds 0 1 2 3 4\n"})
    EXPECT_TRUE(Has(r.out, line)) << line << "\n" << r.out;
  unsigned long long frames = 0, ns = 0, resolveCopies = 0;
  const size_t at = r.out.find("gpuFrames=");
  ASSERT_NE(at, std::string::npos) << r.out;
  // All three fields must parse; a changed output format stops the test here instead of leaving
  // zeros to be judged below.
  ASSERT_EQ(std::sscanf(r.out.c_str() + at, "gpuFrames=%llu lastFrameNs=%llu kindN5=%llu", &frames,
                        &ns, &resolveCopies),
            3);
  EXPECT_GT(frames, 0u);
  EXPECT_GT(ns, 0u) << "a frame's GPU time after its slot wait";
  EXPECT_GT(resolveCopies, 0u) << "the slot's regions are summed per kind";
}

TEST(RendererFrames, FrameAndPassLifecycle) {
  // The order gate compares the submitted draw order with the recorded one; the clean run must
  // report three checks and no mismatch. The retirement line follows the rule retired + slots in
  // flight + 1: 3 + 2 + 1 = 6.
  ProcessResult r = Hook("frames", {{"TG_VK_ORDER_GATE", "1"}});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  EXPECT_EQ(FirstValidationError(r), "") << r.out;
  for (const char* line : {"begun-once=1 recording=1\n", "pass-open=1 pending=0 emitted=1\n",
                           "queued=2 depth=0.0 stencil=128\n", "flushed=1 pending=0 pass-open=0\n",
                           "order checked=3 mismatches=0\n", "retired at 3 destroyed at 6 fif=2\n"})
    EXPECT_TRUE(Has(r.out, line)) << line << "\n" << r.out;

  // The same mode with one adjacent pair of draws transposed. The count of checks stays at 3 and
  // all of them now mismatch, which proves that the zero above comes from a comparison that can
  // fail.
  ProcessResult poisoned = Hook("frames", {{"TG_VK_ORDER_GATE", "1"}, {"TG_VK_ORDER_POISON", "0"}});
  ASSERT_EQ(poisoned.exitCode, 0) << poisoned.err;
  EXPECT_TRUE(Has(poisoned.out, "order checked=3 mismatches=3\n")) << poisoned.out;
  EXPECT_TRUE(Has(poisoned.err, "[order] TG_VK_ORDER_POISON=0 — transposing one adjacent pair"))
      << poisoned.err;
  // Each frame must give its own report. The swapped pair starts at index 0, so the first
  // divergence is at draw 0 of the 4.
  for (const char* frame : {"FRAME 1:", "FRAME 2:", "FRAME 3:"})
    EXPECT_TRUE(Has(poisoned.err, std::string("[order] ** ") + frame +
                                      " SUBMITTED ORDER DIFFERS FROM RECORD ORDER, first "
                                      "divergence at draw 0 of 4"))
        << frame << "\n"
        << poisoned.err;
}

// The host extent follows the internal scale: 64x32 at 1280x720 doubles on both axes to 128x64 at
// 2560x1440. The created count stays at 3 on reuse, so a second request for the same region makes
// no new image.
TEST(RendererFrames, SnapshotsHoldTheScaledRegionAndComeBackAfterAResize) {
  struct Case {
    const char* res;
    const char* host;
  } cases[] = {{"1280x720", "host=64x32 "}, {"2560x1440", "host=128x64 "}};
  for (const Case& c : cases) {
    ProcessResult r = Hook("snapshot", {{"TG_VK_RES", c.res}, {"TG_VK_MSAA", "0"}});
    ASSERT_EQ(r.exitCode, 0) << c.res << r.err << r.out;
    EXPECT_EQ(FirstValidationError(r), "") << r.out;
    for (const std::string line :
         {std::string("colour=1 depth=1 created=3\n"), std::string(c.host),
          std::string("reused created=3\n"), std::string("inside=336699FF 336699FF 336699FF\n"),
          std::string("resized=1 retired=1\n"), std::string("new slot reused=1\n")})
      EXPECT_TRUE(Has(r.out, line)) << c.res << ": " << line << "\n" << r.out;
    EXPECT_TRUE(Has(r.out, "slot-back=1")) << r.out;
    unsigned long long at = 0, retired = 0;
    unsigned fif = 0;
    const size_t p = r.out.find("destroyed at frame ");
    ASSERT_NE(p, std::string::npos) << r.out;
    ASSERT_EQ(std::sscanf(r.out.c_str() + p, "destroyed at frame %llu (retired %llu, fif %u)", &at,
                          &retired, &fif),
              3);
    // A retired image may still be used by frames in flight, so its destruction waits until those
    // are past. With two slots, an image retired at frame 3 goes at frame 6.
    EXPECT_EQ(at, retired + fif + 1);
  }
}

// The test pipelines draw a constant-colour quad and a depth-writing quad into the EDRAM;
// the resolves copy exactly what they drew, through the 4x resolves as well.
TEST(RendererFrames, ResolvesCopyRealDrawsExactlyAtBothSampleCounts) {
  // Both settings must give identical pixels; uniform=1 means that a match at one texel is not
  // enough.
  for (const char* msaa : {"0", "4"}) {
    ProcessResult r = Hook("draws", {{"TG_VK_MSAA", msaa}});
    ASSERT_EQ(r.exitCode, 0) << msaa << r.err << r.out;
    EXPECT_EQ(FirstValidationError(r), "") << r.out;
    // The setting 0 is reported as one sample, so "0" expects msaa=1 and "4" expects msaa=4.
    for (const std::string line :
         {std::string("msaa=") + (msaa[0] == '0' ? "1" : "4") + "\n",
          std::string("colour 336699FF uniform=1\n"), std::string("depth-snapshot=1\n"),
          std::string("depth 0.250000 uniform=1\n"),
          // The fragment stage reads the 1D heap's white dummy through the folded binding.
          std::string("folded=1 "), std::string("heap1d FFFFFFFF uniform=1\n")})
      EXPECT_TRUE(Has(r.out, line)) << "msaa " << msaa << ": " << line << "\n" << r.out;
  }
  // The magenta dummy proves the sample is the heap's slot 0, not a constant.
  ProcessResult poisoned = Hook("draws", {{"TG_VK_DUMMY_POISON", "1"}});
  ASSERT_EQ(poisoned.exitCode, 0) << poisoned.err;
  EXPECT_TRUE(Has(poisoned.out, "heap1d FF00FFFF uniform=1\n")) << poisoned.out;
  // Without depth resolves the depth source lands in a colour snapshot.
  ProcessResult noDepth = Hook("draws", {{"TG_VK_NO_DEPTH_RESOLVE", "1"}});
  ASSERT_EQ(noDepth.exitCode, 0) << noDepth.err;
  EXPECT_TRUE(Has(noDepth.out, "depth-snapshot=0\n")) << noDepth.out;
  // The switch moves only the depth source; the colour resolve must come out unchanged.
  EXPECT_TRUE(Has(noDepth.out, "colour 336699FF uniform=1\n")) << noDepth.out;
}

// Without a swapchain every frame is read back; a swap shows the frame its waited slot holds:
// the previous one with two slots, its own with one. The first frame has no front-buffer
// resolve yet and shows the raw EDRAM (through the 4x fallback resolve).
TEST(RendererFrames, TheReadBackPresentShowsTheWaitedSlotsFrame) {
  // The third byte of the expected colour carries the frame number, so 204003FF identifies frame
  // 3. With two slots swap 3 shows frame 2, with one slot swap 2 shows frame 2. The front value is
  // one less than the swap number in both setups.
  struct Case {
    const char* slots;
    std::vector<std::string> lines;
  } cases[] = {
      {"2",
       {"swap 2: slot frame 1 pixels 1 ", " 204001FF front=1 raw=1\n",
        "swap 3: slot frame 2 pixels 2 ", " 204002FF front=2 raw=1\n",
        "swap 4: slot frame 3 pixels 3 ", " 204003FF front=3 raw=1\n"}},
      {"1",
       {"swap 1: slot frame 1 pixels 1 ", " 204001FF front=0 raw=1\n",
        "swap 2: slot frame 2 pixels 2 ", " 204002FF front=1 raw=1\n",
        "swap 4: slot frame 4 pixels 4 ", " 204004FF front=3 raw=1\n"}},
  };
  for (const Case& c : cases) {
    ProcessResult r = Hook("present", {{"TG_VK_FRAMES_IN_FLIGHT", c.slots}, {"TG_VK_MSAA", "4"}});
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    EXPECT_EQ(FirstValidationError(r), "") << r.out;
    for (const std::string& line : c.lines)
      EXPECT_TRUE(Has(r.out, line)) << c.slots << " slot(s): " << line << "\n" << r.out;
  }
}

// The target is the smaller of wanted and ceiling. A 1024 MiB buffer that wants 4096 under a
// ceiling of 2048 grows to 2048; once it is at 2048 the same wish gives Ceiling. A wish of 0, or
// one equal to the present size, gives None.
TEST(RendererFrames, RegrowthDecisions) {
  constexpr uint64_t MiB = 1ull << 20;
  struct Case {
    uint64_t size, wanted, ceiling;
    Regrow want;
    uint64_t target;
  } cases[] = {
      {256 * MiB, 512 * MiB, 2048 * MiB, Regrow::Grow, 512 * MiB},
      {256 * MiB, 256 * MiB, 2048 * MiB, Regrow::None, 0},
      {256 * MiB, 0, 2048 * MiB, Regrow::None, 0},
      {1024 * MiB, 4096 * MiB, 2048 * MiB, Regrow::Grow, 2048 * MiB},
      {2048 * MiB, 4096 * MiB, 2048 * MiB, Regrow::Ceiling, 2048 * MiB},
      {512 * MiB, 1024 * MiB, 512 * MiB, Regrow::Ceiling, 512 * MiB},
  };
  for (const Case& c : cases) {
    uint64_t target = 0;
    EXPECT_EQ(RegrowDecision(c.size, c.wanted, c.ceiling, target), c.want)
        << c.size << " " << c.wanted;
    // For None there is no size to act on, so the target is left unchecked.
    if (c.want != Regrow::None) EXPECT_EQ(target, c.target);
  }
}

// Growth and refusal are tried in turn on both buffers. A refused request leaves the size as it
// was and prints wanted 0, a value for which RegrowDecision answers None. The store's flush count
// rises on the refused attempt too, from 1 to 2.
TEST(RendererFrames, TheFrameEndGrowsTheArenaAndTheStore) {
  ProcessResult r = Hook("regrow", {{"TG_VK_ARENA_MB", "128"}, {"TG_VK_PERSIST_MB", "64"}});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  EXPECT_EQ(FirstValidationError(r), "") << r.out;
  for (const char* line : {"arena=256 store=64\n", "arena now 512 wanted 512\n",
                           // SwiftShader refuses 2 GiB and 1 GiB: the old buffers stay.
                           "arena after refusal 512 wanted 0\n", "store now 128 flushes 1\n",
                           "store after refusal 128 flushes 2 wanted 0\n"})
    EXPECT_TRUE(Has(r.out, line)) << line << "\n" << r.out;
  // The warnings go to stderr and name both the size that was refused and what the frames lose by
  // it. The growth line for the store is matched only up to its dash.
  for (const char* line :
       {"[vk] arena grown to 512 MB\n",
        "[vk] arena could NOT be grown to 2048 MB — frames that overrun 512 MB will keep losing "
        "their post chain\n",
        "[vk] stream store grown to 128 MB on frame 3 — ",
        "[vk] stream store could NOT be grown to 1024 MB — streams fall back to the per-frame "
        "arena\n"})
    EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
}

// The settings' rule handed to DecideLiveRequest. It turns down 1280x700 for its height but
// accepts 8194x2880, so the refusal of that size must come from the numeric limits passed beside
// it.
bool AnyEvenSize(unsigned w, unsigned h) { return w % 2 == 0 && h >= 720 && h <= 2880; }

// A request is either a scale or, when the scale is 0, a size packed with the width in the upper
// 32 bits and the height in the lower. Scale 2 on the 1280x720 base gives 2560x1440. A refused
// request still reports the size it asked for.
TEST(RendererFrames, LiveRequestsAreCheckedBeforeAnythingChanges) {
  struct Case {
    uint32_t scale;
    uint64_t size;
    bool nothing, refused;
    uint32_t w, h;
  } cases[] = {
      {0, 2560ull << 32 | 1440, false, false, 2560, 1440},
      {0, 1280ull << 32 | 720, true, false, 0, 0},  // the current size
      {1, 0, true, false, 0, 0},                    // the current scale
      {2, 0, false, false, 2560, 1440},
      {3, 0, false, false, 3840, 2160},
      {0, 1001ull << 32 | 720, false, false, 1000, 720},  // bit 0 of the width cleared
      {0, 1280ull << 32 | 700, false, true, 1280, 700},   // the settings' rule
      {4, 0, false, true, 5120, 2880},  // EDRAM 5120 x 4096 is above the framebuffer height
      {0, 8194ull << 32 | 2880, false, true, 8194, 2880},
  };
  for (const Case& c : cases) {
    // The current size is 1280x720. At scale 4 the EDRAM height is 1024 * 4 = 4096, above the
    // limit of 4000, while scale 3 needs 3072 and fits.
    const LiveRequest q =
        DecideLiveRequest(c.scale, c.size, 1280, 720, 1024, 16384, 8192, 4000, AnyEvenSize);
    EXPECT_EQ(q.nothing, c.nothing) << c.scale << " " << (c.size >> 32) << "x" << uint32_t(c.size);
    // Nothing to do means that the other fields carry no decision, so they are not compared.
    if (c.nothing) continue;
    EXPECT_EQ(q.refused, c.refused) << c.scale << " " << (c.size >> 32) << "x" << uint32_t(c.size);
    EXPECT_EQ(q.width, c.w);
    EXPECT_EQ(q.height, c.h);
  }
}

// A change goes through only if no resolution is pinned and the device can render the new size.
// Both refusals leave the run going with its old images, so all three cases must still pass the
// scene.
TEST(RendererFrames, ALiveRescaleRebuildsTheEdramAndFlushesTheSnapshots) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* line;
    bool live;
  } cases[] = {
      {{{"TG_VK_LIVE_RES_TEST", "3:2560x1440"}, {"TG_VK_RES", ""}},
       "[vk] internal resolution -> 2560x1440 LIVE (EDRAM stand-in 2560x2048); snapshots and the "
       "cube map rebuild lazily over the next frames\n",
       true},
      {{{"TG_VK_LIVE_RES_TEST", "3:2560x1440"}, {"TG_VK_RES", "1280x720"}},
       "[vk] internal-resolution change REFUSED: TG_VK_RES/TG_VK_RES_SCALE pin it for this run",
       false},
      {{{"TG_VK_LIVE_RES_TEST", "3:1000x1000"}, {"TG_VK_RES", ""}},
       "[vk] internal-resolution change REFUSED: 1000x1000 is not a resolution this device can "
       "render — nothing changed\n",
       false},
  };
  for (Case& c : cases) {
    c.env["TG_VK_MSAA"] = "4";
    ProcessResult r = Scene("782", c.env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(FirstValidationError(r), "") << r.out;
    EXPECT_TRUE(Has(r.err, c.line)) << c.line << "\n" << r.err;
    // Checked in both directions: the flush line must appear after a live change and must be
    // absent after a refusal, which would otherwise have thrown snapshots away for nothing.
    EXPECT_EQ(Has(r.err, "[vk] live rescale flushed "), c.live) << r.err;
    EXPECT_TRUE(Has(r.err, "[standin] scene 782 present-frames: passed")) << r.err;
  }
}

// The rescaled 4x EDRAM depth (2560 x 2048, 160 MB) is refused by the fault layer while
// everything at start-up fits: the renderer goes off and the title runs on.
TEST(RendererFrames, ALiveRescaleThatCannotRebuildTurnsTheRendererOff) {
  // The 100 MB limit lies between the two depth images: 2560 x 2048 x 4 samples at 8 bytes is 160
  // MB, and the 1280 x 1024 one at start-up is a quarter of that, 40 MB.
  std::map<std::string, std::string> env = FaultLayerEnv({{"TG_FAULT_ALLOC_FAIL_MB", "100"}});
  env["TG_VK_LIVE_RES_TEST"] = "3:2560x1440";
  env["TG_VK_MSAA"] = "4";
  // Set before Scene is called, so that its emplace finds the key and does not switch
  // synchronization validation on.
  env["TG_VK_SYNC_VALIDATION"] = "";
  ProcessResult r = Scene("782", env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(FirstValidationError(r), "") << r.out;
  for (const char* line : {"[vk] LIVE RESCALE FAILED at 0x — renderer disabled\n",
                           "[standin] scene 782 present-frames: passed", kReturned})
    EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
  // The success line must not be printed before the rebuild is known to have worked.
  EXPECT_FALSE(Has(r.err, "internal resolution -> ")) << r.err;
}

// Gamma tables written through the DC_LUT registers, shown by the read-back present: the
// identity leaves the picture alone, a new version reaches each of three slots' uniform
// buffers as that slot records, and the first-only arm keeps the first table.
TEST(RendererFrames, GammaTablesLoadPerVersionAndReachEverySlot) {
  ProcessResult r =
      Hook("gamma",
           {{"TG_VK_GAMMA_RAMP", "1"}, {"TG_VK_RES", "1280x720"}, {"TG_VK_FRAMES_IN_FLIGHT", "3"}});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  EXPECT_EQ(FirstValidationError(r), "") << r.out;
  // Version 512 is loaded at once, yet the slots change one by one: 256 512 256, then 256 512 512,
  // then 512 512 512. The pixel stays 204060 until a frame recorded with the new table is shown,
  // and then turns FF4000.
  for (const char* line : {"identity: loaded 256 slots 256 256 256 pixel 204060\n",
                           "second: loaded 512 slots 256 512 256 pixel 204060\n",
                           "second: loaded 512 slots 256 512 512 pixel 204060\n",
                           "second: loaded 512 slots 512 512 512 pixel FF4000\n"})
    EXPECT_TRUE(Has(r.out, line)) << line << "\n" << r.out;
  EXPECT_TRUE(Has(r.err, "[vk] gamma ramp: IDENTITY table loaded (version 256, load #1, "))
      << r.err;
  EXPECT_TRUE(Has(r.err, "[vk] gamma ramp: NON-identity table loaded (version 512, load #2, "))
      << r.err;

  // This run leaves the slot count at its default, so only the loaded version is matched and not
  // the list of slots. The second table must leave no trace, neither in the picture nor in the
  // log.
  ProcessResult first =
      Hook("gamma",
           {{"TG_VK_GAMMA_RAMP", "1"}, {"TG_VK_RES", "1280x720"}, {"TG_VK_GAMMA_RAMP_FIRST", "1"}});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_TRUE(Has(first.out, "second: loaded 256 ")) << first.out;
  EXPECT_FALSE(Has(first.out, "FF4000")) << first.out;
  EXPECT_FALSE(Has(first.err, "NON-identity")) << first.err;
}

TEST(RendererFrames, ADeviceLostAtASubmitTurnsTheRendererOffAndTheTitleRunsOn) {
  // The loss is injected at the second submit, and the message expected below names frame 2.
  std::map<std::string, std::string> env = FaultLayerEnv({{"TG_FAULT_LOST_AT_SUBMIT", "2"}});
  env["TG_VK_SYNC_VALIDATION"] = "";
  ProcessResult r = Scene("780", env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err,
                  "[vk] DEVICE LOST in vkQueueSubmit at frame 2 — the renderer is OFF for "
                  "the rest of the run; the game goes on without pictures"))
      << r.err;
  EXPECT_TRUE(Has(r.err, "[standin] scene 780 renderer-bringup: passed")) << r.err;
  EXPECT_TRUE(Has(r.err, kReturned)) << r.err;
  // First and last occurrence coincide only if the line was printed once. An absent line would
  // also satisfy this, but the check for the full message above rules that out.
  EXPECT_EQ(r.err.find("[vk] DEVICE LOST"), r.err.rfind("[vk] DEVICE LOST")) << "one line";
}
}  // namespace
