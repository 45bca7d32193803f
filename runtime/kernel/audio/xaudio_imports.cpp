// The five XAudio imports the title uses: speaker configuration, category volume, and the
// render-driver client whose frames go to the output stage.
#include <bit>
#include <cstdio>
#include <mutex>
#include <thread>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/guest_code.h"
#include "runtime/cpu/core/imports.h"
#include "runtime/cpu/core/memory.h"
#include "runtime/cpu/thread_budget.h"
#include "runtime/kernel/audio/render_driver.h"
#include "runtime/kernel/memory/heap.h"

// Links the title's render-driver calls to the pump and the output stage. Registering puts the
// title's context value into a guest memory cell, publishes the callback and starts the pump
// thread if none was started before. The pump reads the callback and the cell's address from the
// atomics here each time it calls. Submitted frames are counted, traced on request and passed on
// to be mixed; unregistering clears the callback but leaves the cell and the thread for the next
// client.
std::atomic<uint32_t> g_clientCallback{0};
std::atomic<uint32_t> g_clientContextCell{0};
std::atomic<bool> g_pumpRunning{false};
// Counts every submit call, also those with a null or unreadable frame.
std::atomic<uint64_t> g_framesSubmitted{0};

namespace {

constexpr uint32_t kStatusInvalidParameter = 0xC000000Du;
constexpr uint32_t kStatusNoMemory = 0xC0000017u;

// Covers the cell's creation and the write to it, so two registrations at once cannot allocate two
// cells.
std::mutex g_registerMutex;

// Frame trace state (TG_AUDIO_TRACE).
std::atomic<uint64_t> g_nullFrames{0};
std::atomic<uint64_t> g_nonSilentFrames{0};
std::atomic<uint64_t> g_firstNonSilent{0};
// The float's bit pattern, kept as an integer for the compare-exchange in TraceFrame; zero bits
// are 0.0f.
std::atomic<uint32_t> g_maxPeakBits{0};

bool Trace() { return TG_ENV_CACHED(Env_Present, "TG_AUDIO_TRACE"); }

// A non-null address whose range was refused arrives with a null frame: it adds to neither the
// null nor the non-silent count and shows a peak of 0.
void TraceFrame(uint64_t index, uint32_t handle, uint32_t address, const uint8_t* frame) {
  float peak = 0.0f;
  if (address == 0) {
    g_nullFrames.fetch_add(1);
  } else if (frame != nullptr) {
    peak = Audio_FramePeak(frame);
    // fetch_add returns the count before the addition, so just the one call that finds 0 records
    // the first index.
    if (peak > 0.0f && g_nonSilentFrames.fetch_add(1) == 0) g_firstNonSilent.store(index);
    uint32_t old = g_maxPeakBits.load();
    // Raises the maximum without a lock. A failed exchange reloads old, so with a peak of 0.5 the
    // loop ends as soon as another thread has stored 0.75.
    while (std::bit_cast<float>(old) < peak &&
           !g_maxPeakBits.compare_exchange_weak(old, std::bit_cast<uint32_t>(peak))) {
    }
  }
  // Prints for index 0, 512, 1024 and so on, about every 2.7 s at 187.5 frames a second.
  if (index % 512 != 0) return;
  std::fprintf(stderr,
               "[kernel] audio frame %llu handle=%08X buf=%08X peak=%.4f | frames=%llu null=%llu "
               "non-silent=%llu (first at %llu) maxpeak=%.6f\n",
               (unsigned long long)index, handle, address, double(peak),
               (unsigned long long)(index + 1), (unsigned long long)g_nullFrames.load(),
               (unsigned long long)g_nonSilentFrames.load(),
               (unsigned long long)g_firstNonSilent.load(),
               double(std::bit_cast<float>(g_maxPeakBits.load())));
}

}  // namespace

TG_IMPORT(XAudioGetSpeakerConfig) {
  auto* cell = GuestArgs{ctx, base}.Ptr<be<uint32_t>>(1, 4);
  if (cell == nullptr) return GuestResult(ctx, kStatusInvalidParameter);
  *cell = 0x00010001u;
  GuestResult(ctx, 0);
}

// The category is not looked at: each one reports full volume, and the output stage applies no
// volume of its own.
TG_IMPORT(XAudioGetVoiceCategoryVolume) {
  auto* volume = GuestArgs{ctx, base}.Ptr<be<float>>(2, 4);
  if (volume == nullptr) return GuestResult(ctx, kStatusInvalidParameter);
  *volume = 1.0f;
  GuestResult(ctx, 0);
}

// The record is two big-endian words, the callback address and then the context value. Both
// pointers are checked before anything is written.
TG_IMPORT(XAudioRegisterRenderDriverClient) {
  GuestArgs args{ctx, base};
  auto* record = args.Ptr<be<uint32_t>>(1, 8);
  auto* handle = args.Ptr<be<uint32_t>>(2, 4);
  if (record == nullptr || handle == nullptr) return GuestResult(ctx, kStatusInvalidParameter);
  *handle = kRenderClientHandle;
  const uint32_t callback = record[0], value = record[1];
  uint32_t cell = 0;
  {
    std::lock_guard lock(g_registerMutex);
    cell = g_clientContextCell.load();
    // The cell is allocated once and kept, so its address stays the same for the pump; a later
    // registration only overwrites the value in it.
    if (cell == 0) {
      void* p = g_heap.Alloc(4);
      if (p == nullptr) {
        std::fprintf(stderr,
                     "[kernel] XAudioRegisterRenderDriverClient: out of heap for the context "
                     "cell\n");
        return GuestResult(ctx, kStatusNoMemory);
      }
      cell = MmGetGuestAddress(p);
      g_clientContextCell.store(cell);
    }
    *reinterpret_cast<be<uint32_t>*>(MmGetHostRange(cell, 4, base)) = value;
  }
  std::fprintf(stderr,
               "[kernel] XAudioRegisterRenderDriverClient callback=%08X context=%08X (via cell "
               "%08X) -> handle %08X\n",
               callback, value, cell, kRenderClientHandle);
  // Stored only after the cell is filled: a pump that sees the first callback also finds a cell
  // address with the context value behind it.
  g_clientCallback.store(callback);
  if (TG_ENV_CACHED(Env_Present, "TG_NO_AUDIO_PUMP")) {
    std::fprintf(stderr,
                 "[kernel] TG_NO_AUDIO_PUMP: client registered but the callback will never run\n");
  } else if (!g_pumpRunning.exchange(true)) {
    // exchange returned the old flag, so only the first registration gets here. Later ones just
    // replace the callback, which the running pump picks up on its next period.
    std::thread(RenderDriverPump).detach();
    ThreadBudget_Note("audio", 1, "the XAudio render-driver pump, 187.5 callbacks/s");
    ThreadBudget_Report();
  }
  GuestResult(ctx, 0);
}

// The handle is only logged, not compared with the one given out.
TG_IMPORT(XAudioUnregisterRenderDriverClient) {
  const uint32_t handle = GuestArgs{ctx, base}.U32(1);
  std::fprintf(stderr, "[kernel] XAudioUnregisterRenderDriverClient(%08X) after %llu frames\n",
               handle, (unsigned long long)g_framesSubmitted.load());
  g_clientCallback.store(0);
  // Frames still held for the device's start are played, not kept back.
  Audio_Out_StartHeld();
  GuestResult(ctx, 0);
}

// A frame is 256 samples of 6 channels at 4 bytes, so 6,144 bytes must lie within guest memory.
TG_IMPORT(XAudioSubmitRenderDriverFrame) {
  GuestArgs args{ctx, base};
  const uint32_t handle = args.U32(1);
  const uint32_t address = args.U32(2);
  // A frame that would run past guest memory or starts on the null page is counted, never
  // read.
  const uint8_t* frame = address == 0 ? nullptr : args.Ptr<uint8_t>(2, kRenderFrameBytes);
  // The index counts from 0, and the atomic addition gives each submission its own.
  const uint64_t index = g_framesSubmitted.fetch_add(1);
  if (Trace()) TraceFrame(index, handle, address, frame);
  if (frame != nullptr) Audio_Out_SubmitFrame(frame);
  // The title is told of success even when the frame was unreadable or the output stage dropped
  // it.
  GuestResult(ctx, 0);
}
