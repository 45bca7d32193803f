// "tg-audio-pump": calls the title's render-driver callback once per period on a guest
// context of its own. Pacing is deadline arithmetic on a steady clock: a late pump goes on
// from the present time and never makes up the periods it missed.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <time.h>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/guest_code.h"
#include "runtime/cpu/core/memory.h"
#include "runtime/cpu/crash.h"
#include "runtime/cpu/thread_budget.h"
#include "runtime/cpu/threads.h"
#include "runtime/kernel/audio/audio.h"
#include "runtime/kernel/audio/render_driver.h"

namespace {

// Runs the title's audio callback at a steady pace on its own thread. RenderDriverPump builds the
// guest context, reads the settings once and then loops on AudioPump_Period, after AudioPump_Begin
// has set the first deadline. Each period reads g_clientCallback afresh, so a client can come, go
// or change while the thread keeps its pace. The thread ends only when the callback has no
// translated function or ends its guest thread. Time comes through AudioPumpClock, so the pacing
// works the same with a clock other than the steady one.
constexpr uint32_t kPumpProcessor = 4;
constexpr uint32_t kPumpStack = 0x40000;
// Half-open range of guest code: an address outside it is never looked up and counts as not
// translated.
constexpr uint32_t kCodeBegin = 0x82150000u;
constexpr uint32_t kCodeEnd = 0x829DC4B8u;
constexpr int64_t kReportNs = 1'000'000'000;

struct SteadyClock final : AudioPumpClock {
  int64_t NowNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void SleepNs(int64_t ns) override {
    timespec wait{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
    // When a signal interrupts the sleep, nanosleep writes the time left back into wait, so the
    // loop sleeps only the remainder.
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
  }
};

// Prints the measured peaks beside the expected ones, for the reader of the trace to compare;
// nothing acts on the result.
void ScanSelfTest() {
  std::vector<be<float>> frame(kRenderFrameSamples * kRenderFrameChannels, be<float>(0.0f));
  const float zero = Audio_FramePeak(reinterpret_cast<const uint8_t*>(frame.data()));
  std::fill(frame.begin(), frame.end(), be<float>(0.5f));
  const float loud = Audio_FramePeak(reinterpret_cast<const uint8_t*>(frame.data()));
  std::fprintf(stderr,
               "[kernel] audio scan self-test: zero frame peak=%.4f (expect 0.0000), loud frame "
               "peak=%.4f (expect 0.5000)\n",
               double(zero), double(loud));
}

}  // namespace

// Unset gives 5333. Text without a leading number gives the minimum, as "abc" gives 100, and so
// does a small value such as "50". "250us" gives 250, because strtol stops at the first character
// that is not a digit.
int AudioPump_PeriodFromText(bool set, std::string_view text) {
  if (!set) return kRenderDefaultPeriodUs;
  // strtol needs a terminating zero, which a string_view does not promise.
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(copy.c_str(), &end, 10);
  if (end == copy.c_str()) return kRenderMinPeriodUs;
  // On overflow strtol returns the largest or smallest long, so the sign tells which end of the
  // range to hold to.
  if (errno == ERANGE || v > INT_MAX) return v < 0 ? kRenderMinPeriodUs : INT_MAX;
  return v <= kRenderMinPeriodUs ? kRenderMinPeriodUs : int(v);
}

// The deadline starts at the present time, so the first callback comes one full period later, not
// at once.
void AudioPump_Begin(AudioPump& pump, AudioPumpClock& clock) {
  pump.deadlineNs = clock.NowNs();
  pump.reportStartNs = pump.deadlineNs;
  pump.calls = pump.callsTotal = 0;
}

bool AudioPump_Period(AudioPump& pump, AudioPumpClock& clock) {
  const int64_t now = clock.NowNs();
  // With the last deadline at 10 ms and a 5,333 us period, the next is 15.333 ms: at 12 ms the
  // pump sleeps 3.333 ms, while at 20 ms the deadline moves to 20 ms and there is no sleep.
  pump.deadlineNs = std::max(pump.deadlineNs + int64_t(pump.periodUs) * 1000, now);
  if (pump.deadlineNs > now) clock.SleepNs(pump.deadlineNs - now);
  if (pump.nullDecoder) NullDecoderConsume(pump.periodUs);
  const uint32_t callback = g_clientCallback.load();
  // Without a client the period still counts as run; the wait above keeps this idle loop from
  // spinning.
  if (callback == 0) return true;
  PPCFunc* fn =
      callback >= kCodeBegin && callback < kCodeEnd ? g_memory.FindFunction(callback) : nullptr;
  if (fn == nullptr) {
    std::fprintf(stderr,
                 "[kernel] render driver callback %08X was not recompiled — no audio frames will "
                 "be requested\n",
                 callback);
    return false;
  }
  // The title's callback reads its state through the cell, so r3 is the cell's address.
  pump.ctx->r3.u64 = g_clientContextCell.load();
  // The exception must stop here: leaving the thread's body uncaught would terminate the whole
  // process.
  try {
    fn(*pump.ctx, g_memory.base);
  } catch (const GuestThreadExit&) {
    std::fprintf(stderr, "[kernel] render driver callback terminated its thread — pump stopping\n");
    return false;
  }
  if (pump.trace) {
    ++pump.calls;
    ++pump.callsTotal;
    const int64_t at = clock.NowNs();
    // The total is never reset, so it holds back only the first report: 512 calls take about 2.7 s
    // at the default period. After that a report comes at most once a second, for example 188
    // calls in 1.0027 s as 187.5.
    if (pump.callsTotal >= 512 && at - pump.reportStartNs >= kReportNs) {
      const double seconds = double(at - pump.reportStartNs) / 1e9;
      std::fprintf(stderr,
                   "[audio] pump rate %.1f callbacks/s (48 kHz at %u samples needs %.1f), "
                   "queued=%d frames\n",
                   double(pump.calls) / seconds, kRenderFrameSamples, 187.5,
                   Audio_Out_QueuedFrames());
      // The count and the start time restart together, so each rate covers only its own interval.
      pump.calls = 0;
      pump.reportStartNs = at;
    }
  }
  return true;
}

void RenderDriverPump() {
  ThreadBudget_NameSelf("tg-audio-pump");
  RvEnsureAltStack();
  GuestThreadContext context(kPumpProcessor, kPumpStack);
  AudioPump pump;
  // The pump borrows this pointer; the context is a local of this function and outlives the loop.
  pump.ctx = &context.ppcContext;
  pump.periodUs =
      AudioPump_PeriodFromText(Env_Present("TG_AUDIO_FRAME_US"), Env_Value("TG_AUDIO_FRAME_US"));
  pump.trace = TG_ENV_CACHED(Env_Present, "TG_AUDIO_TRACE");
  pump.nullDecoder = TG_ENV_CACHED(Env_Present, "TG_XMA_NULL_DECODER");
  std::fprintf(stderr,
               "[kernel] render driver pump started (%d us/frame, %u samples x %u channels)\n",
               pump.periodUs, kRenderFrameSamples, kRenderFrameChannels);
  if (pump.trace) ScanSelfTest();
  if (pump.nullDecoder)
    std::fprintf(stderr,
                 "[audio] *** TG_XMA_NULL_DECODER IS ON: every XMA context's input is retired "
                 "without being decoded. THIS FABRICATES PLAYBACK PROGRESS — it is a measurement "
                 "arm and must not be on for a gate run. ***\n");
  SteadyClock clock;
  AudioPump_Begin(pump, clock);
  while (AudioPump_Period(pump, clock)) {
  }
}
