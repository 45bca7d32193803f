// The XAudio imports through GuestCall: results and cells, the context cell allocated once,
// refused records and frames that would leave guest memory, and the pump switch. Each runs
// in a child so the switches and the one pump per process are its own.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <SDL.h>
#include <gtest/gtest.h>

#include "runtime/cpu/core/guest_code.h"
#include "runtime/cpu/core/imports.h"
#include "runtime/cpu/threads.h"
#include "runtime/kernel/audio/render_driver.h"
#include "runtime/kernel/memory/heap.h"
#include "tests/support/capture.h"
#include "tests/support/guest_call.h"
#include "tests/support/guest_memory.h"
#include "tests/support/process.h"
#include "tests/support/text.h"
#include "tests/support/thread_state.h"
#include "tests/support/wait.h"

namespace {

// The NTSTATUS code for an invalid parameter.
constexpr uint32_t kBad = 0xC000000Du;

// The child tests are also part of an ordinary run; this tells them to skip there, where the
// switches they depend on are not set.
bool InChild() { return std::getenv("TG_XAUDIO_CHILD") != nullptr; }

// The rows share one process and run in order: the refusals come first, then the one good
// registration, then its removal. The checks after the loop rely on the state that these last two
// rows leave behind.
TEST(XAudioImportsChild, ResultsAndCells) {
  if (!InChild()) GTEST_SKIP() << "run by XAudioImports.ResultsAndCells";
  EnsureTestGuestMemory();
  GuestCall call;
  const uint32_t word = call.Alloc(4), record = call.Alloc(8), handle = call.Alloc(4);
  call.Put32(record, 0x829DC300);
  call.Put32(record + 4, 0x12345678);
  struct Row {
    const char* what;
    PPCFunc* import;
    std::vector<uint32_t> args;
    // Compared with the full 64-bit r3, so an error code must come back zero-extended, as
    // 00000000C000000D.
    uint32_t result;
    uint32_t cell;      // 0: none checked
    uint32_t expected;  // the cell's value afterwards
  } rows[] = {
      {"speaker config", __imp__XAudioGetSpeakerConfig, {word}, 0, word, 0x00010001u},
      {"speaker config, no cell", __imp__XAudioGetSpeakerConfig, {0}, kBad, 0, 0},
      {"speaker config past 4 GiB", __imp__XAudioGetSpeakerConfig, {0xFFFFFFFE}, kBad, 0, 0},
      {"volume", __imp__XAudioGetVoiceCategoryVolume, {9, word}, 0, word, 0x3F800000u},
      {"volume, no float", __imp__XAudioGetVoiceCategoryVolume, {9, 0}, kBad, 0, 0},
      {"register, no record",
       __imp__XAudioRegisterRenderDriverClient,
       {0, handle},
       kBad,
       handle,
       0xAAAAAAAAu},
      {"register, no handle cell",
       __imp__XAudioRegisterRenderDriverClient,
       {record, 0},
       kBad,
       0,
       0},
      {"register, record past 4 GiB",
       __imp__XAudioRegisterRenderDriverClient,
       {0xFFFFFFFC, handle},
       kBad,
       handle,
       0xAAAAAAAAu},
      {"register, record on the null page",
       __imp__XAudioRegisterRenderDriverClient,
       {0x800, handle},
       kBad,
       handle,
       0xAAAAAAAAu},
      {"register",
       __imp__XAudioRegisterRenderDriverClient,
       {record, handle},
       0,
       handle,
       kRenderClientHandle},
      {"unregister", __imp__XAudioUnregisterRenderDriverClient, {kRenderClientHandle}, 0, 0, 0},
  };
  std::string err;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Both cells get a known pattern before each row, so a refused registration can be seen to
    // leave its handle cell untouched.
    call.Put32(word, 0xAAAAAAAAu);
    call.Put32(handle, 0xAAAAAAAAu);
    call.ctx.r3.u64 = 0xFFFF;
    // Output is gathered over all rows, as the log lines are checked together at the end.
    err += CaptureStderr([&] {
      for (size_t i = 0; i < row.args.size(); ++i) call.Arg(int(i + 1), row.args[i]);
      call.Call(row.import);
    });
    EXPECT_EQ(call.ctx.r3.u64, row.result);
    if (row.cell != 0) EXPECT_EQ(call.U32(row.cell), row.expected);
  }
  // The context cell holds the value; a second registration reuses it.
  const uint32_t cell = g_clientContextCell.load();
  ASSERT_NE(cell, 0u);
  EXPECT_EQ(call.U32(cell), 0x12345678u);
  // The last row unregistered the client: that clears the callback but keeps the cell for the next
  // registration.
  EXPECT_EQ(g_clientCallback.load(), 0u);
  // A different callback and context, so reuse of the cell can be told apart from a registration
  // that changed nothing.
  call.Put32(record, 0x829DC310);
  call.Put32(record + 4, 0x0BADF00D);
  EXPECT_EQ(call.Call(__imp__XAudioRegisterRenderDriverClient, {record, handle}), 0u);
  EXPECT_EQ(g_clientContextCell.load(), cell);
  EXPECT_EQ(call.U32(cell), 0x0BADF00Du);
  EXPECT_EQ(g_clientCallback.load(), 0x829DC310u);
  // Frames are counted whatever their address, and across registrations.
  const uint64_t frames = g_framesSubmitted.load();
  const uint32_t frame = call.Alloc(kRenderFrameBytes);
  for (uint32_t address : {0u, frame, 0xFFFFF000u, 0x10u})
    EXPECT_EQ(call.Call(__imp__XAudioSubmitRenderDriverFrame, {kRenderClientHandle, address}), 0u);
  // The four submissions are a null address, a real frame, one at the top of the address space and
  // one on the null page. They count alike, since the counter does not depend on whether a frame
  // can be read.
  EXPECT_EQ(g_framesSubmitted.load(), frames + 4);
  // Handle 7 was never given out, yet the call is carried out and logged with the handle as
  // passed. Its count of 4 covers the frames submitted above.
  err += CaptureStderr([&] { call.Call(__imp__XAudioUnregisterRenderDriverClient, {7}); });
  EXPECT_TRUE(Has(err,
                  "[kernel] XAudioRegisterRenderDriverClient callback=829DC300 "
                  "context=12345678 (via cell "))
      << err;
  EXPECT_TRUE(Has(err, ") -> handle 41550000\n")) << err;
  EXPECT_TRUE(Has(err, "[kernel] XAudioUnregisterRenderDriverClient(41550000) after 0 frames\n"))
      << err;
  EXPECT_TRUE(Has(err, "[kernel] XAudioUnregisterRenderDriverClient(00000007) after 4 frames\n"))
      << err;
  EXPECT_TRUE(
      Has(err, "[kernel] TG_NO_AUDIO_PUMP: client registered but the callback will never run\n"))
      << err;
  // The switch must hold back the pump itself, not merely its calls: neither the start line nor
  // the running flag may appear.
  EXPECT_FALSE(Has(err, "render driver pump started")) << err;
  EXPECT_FALSE(g_pumpRunning.load());
}

// With the pump switched off, the callback addresses registered in the child need no function
// behind them.
TEST(XAudioImports, ResultsAndCells) {
  std::string output;
  EXPECT_TRUE(RunSelfTestsWith(
      "XAudioImportsChild.ResultsAndCells",
      {{"TG_XAUDIO_CHILD", "1"}, {"TG_NO_AUDIO_PUMP", "1"}, {"TG_NO_AUDIO_OUT", "1"}}, &output))
      << output;
}

// With the user heap used up, the first registration has no cell: refused, nothing stored.
TEST(XAudioImportsChild, NoHeapForTheCell) {
  if (!InChild()) GTEST_SKIP() << "run by XAudioImports.NoHeapForTheCell";
  EnsureTestGuestMemory();
  GuestCall call;
  // Taken before the heap is used up, as the call under test needs both of them.
  const uint32_t record = call.Alloc(8), handle = call.Alloc(4);
  call.Put32(record, 0x829DC300);
  const std::string err = CaptureStderr([&] {
    // Repeats a size while it still fits and halves it when it does not, from 1 GiB down to 1
    // byte. The loop ends when even one byte is refused (1 / 2 = 0), so no gap is left for the
    // cell. The blocks stay allocated until the child exits.
    for (size_t size = size_t(1) << 30; size > 0;)
      if (g_heap.Alloc(size) == nullptr) size /= 2;
    // The NTSTATUS code for no memory, distinct from the invalid parameter that a bad record
    // gives.
    EXPECT_EQ(call.Call(__imp__XAudioRegisterRenderDriverClient, {record, handle}), 0xC0000017u);
  });
  EXPECT_TRUE(Has(err,
                  "[kernel] XAudioRegisterRenderDriverClient: out of heap for the context "
                  "cell\n"))
      << err;
  // The cell has to be obtained before anything is published; otherwise the pump could call a
  // client that has no context.
  EXPECT_EQ(g_clientCallback.load(), 0u);
  EXPECT_EQ(g_clientContextCell.load(), 0u);
  EXPECT_FALSE(g_pumpRunning.load());
}

// The child has to run without TG_NO_AUDIO_PUMP: with it, a pump that is not running would say
// nothing about the refused registration.
TEST(XAudioImports, NoHeapForTheCell) {
  std::string output;
  EXPECT_TRUE(RunSelfTestsWith("XAudioImportsChild.NoHeapForTheCell",
                               {{"TG_XAUDIO_CHILD", "1"}, {"TG_NO_AUDIO_OUT", "1"}}, &output,
                               {"TG_NO_AUDIO_PUMP"}))
      << output;
}

// With the pump allowed, the first registration starts it and later ones do not.
std::atomic<int> g_onePumpCalls{0};
// Counts on the pump thread while the test thread polls the counter, hence the atomic.
void OnePumpCallback(PPCContext&, uint8_t*) { g_onePumpCalls.fetch_add(1); }

TEST(XAudioImportsChild, OnePump) {
  if (!InChild()) GTEST_SKIP() << "run by XAudioImports.OnePump";
  EnsureTestGuestMemory();
  ASSERT_TRUE(g_memory.InsertFunction(0x829DC430, OnePumpCallback));
  GuestCall call;
  const uint32_t record = call.Alloc(8), handle = call.Alloc(4);
  call.Put32(record, 0x829DC430);
  const std::string err = CaptureStderr([&] {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(call.Call(__imp__XAudioRegisterRenderDriverClient, {record, handle}), 0u);
      // Removing the client leaves the pump thread alive without a callback, so the next
      // registration finds it already running.
      call.Call(__imp__XAudioUnregisterRenderDriverClient, {kRenderClientHandle});
    }
    // This registration stays in place while the test waits; those in the loop may be gone before
    // a period is due.
    EXPECT_EQ(call.Call(__imp__XAudioRegisterRenderDriverClient, {record, handle}), 0u);
    // The result of the wait is not used, because the count is checked after the capture.
    WaitFor([] { return g_onePumpCalls.load() != 0; });
    call.Call(__imp__XAudioUnregisterRenderDriverClient, {kRenderClientHandle});
  });
  EXPECT_GT(g_onePumpCalls.load(), 0);
  EXPECT_TRUE(g_pumpRunning.load());
  // Three registrations from the loop and the one after it, against a single pump thread below.
  EXPECT_EQ(CountOf(err, "[kernel] XAudioRegisterRenderDriverClient callback="), 4u) << err;
  EXPECT_FALSE(Has(err, "TG_NO_AUDIO_PUMP")) << err;
  EXPECT_EQ(ThreadsNamed("tg-audio-pump"), 1u);
  // The pump set up its guest context under the heap's and the thread registry's locks
  // before its first call; taking them orders that before this process's exit.
  GuestThreadContext::RegisterPcr(1, 0);
  g_heap.Free(g_heap.Alloc(16));
}

TEST(XAudioImports, OnePump) {
  std::string output;
  EXPECT_TRUE(RunSelfTestsWith("XAudioImportsChild.OnePump",
                               {{"TG_XAUDIO_CHILD", "1"}, {"TG_NO_AUDIO_OUT", "1"}}, &output,
                               {"TG_NO_AUDIO_PUMP"}))
      << output;
}

// With output on (the dummy driver, device paused so nothing drains), a frame that would
// leave guest memory is counted and never queued.
TEST(XAudioImportsChild, FramesOutsideMemoryAreNotQueued) {
  if (!InChild()) GTEST_SKIP() << "run by XAudioImports.FramesOutsideMemoryAreNotQueued";
  EnsureTestGuestMemory();
  // Without an output device nothing would be queued for any address, and the rows of refused
  // frames would pass for the wrong reason.
  ASSERT_TRUE(Audio_Out_Available());
  // A paused device takes nothing from the queue, and clearing it afterwards makes the counts
  // below start at exactly 0.
  SDL_PauseAudioDevice(Audio_Out_DeviceId(), 1);
  SDL_ClearQueuedAudio(Audio_Out_DeviceId());
  GuestCall call;
  const uint32_t frame = call.Alloc(kRenderFrameBytes);
  const uint64_t frames = g_framesSubmitted.load();
  struct Row {
    uint32_t address;
    // The running total, not the amount this row adds: the one good frame brings it to 256, and
    // the refused frame after it must leave it there.
    int queuedAfter;
  } rows[] = {{0, 0}, {0xFFFFF000u, 0}, {0x00000100u, 0}, {frame, 256}, {0xFFFFE804u, 256}};
  for (const Row& row : rows) {
    call.Call(__imp__XAudioSubmitRenderDriverFrame, {kRenderClientHandle, row.address});
    EXPECT_EQ(Audio_Out_QueuedFrames(), row.queuedAfter) << std::hex << row.address;
  }
  // Refused frames count as submitted too, so the counter rises by all five.
  EXPECT_EQ(g_framesSubmitted.load(), frames + 5);
}

// SDL's dummy driver gives the child an audio device without needing sound hardware.
TEST(XAudioImports, FramesOutsideMemoryAreNotQueued) {
  std::string output;
  EXPECT_TRUE(RunSelfTestsWith("XAudioImportsChild.FramesOutsideMemoryAreNotQueued",
                               {{"TG_XAUDIO_CHILD", "1"}, {"SDL_AUDIODRIVER", "dummy"}}, &output,
                               {"TG_NO_AUDIO_OUT"}))
      << output;
}

}  // namespace
