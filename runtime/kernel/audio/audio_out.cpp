// The output stage: each six-channel frame the title submits is mixed down to stereo and
// queued to one SDL audio device, opened paused on first use and started once two periods
// are queued. Compiled without floating-point
// contraction, so the mixed bytes are the same whatever the compiler's flags.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <SDL.h>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/guest_code.h"
#include "runtime/kernel/audio/render_driver.h"

namespace {

std::once_flag g_initOnce;
std::atomic<SDL_AudioDeviceID> g_dev{0};
std::atomic<bool> g_disabled{false};

// The device's buffer: 2,048 stereo frames, eight submitted frames. It starts with two queued:
// its first pull takes one whole, and the second is the slack that lets a late frame of the
// open-loop pump still arrive before the next pull.
constexpr uint32_t kPeriodFrames = 2048;
constexpr uint32_t kStartFrames = 2 * kPeriodFrames;
// Until then frames wait here and the device, opened paused, does not run, so it never plays
// the silence of an empty queue at start-up.
std::mutex g_startMutex;
std::vector<float> g_firstPeriod;  // guarded by g_startMutex
std::atomic<bool> g_started{false};

void OpenDevice() {
  if (TG_ENV_CACHED(Env_Present, "TG_NO_AUDIO_OUT")) {
    g_disabled.store(true);
    std::fprintf(stderr,
                 "[audio] output disabled (TG_NO_AUDIO_OUT) — frames are mixed and dropped\n");
    return;
  }
  if (SDL_WasInit(SDL_INIT_AUDIO) == 0 && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    g_disabled.store(true);
    std::fprintf(stderr, "[audio] SDL_InitSubSystem(AUDIO) failed: %s\n", SDL_GetError());
    return;
  }
  SDL_AudioSpec want{};
  want.freq = 48000;
  want.format = AUDIO_F32LSB;
  want.channels = 2;
  want.samples = 2048;
  want.callback = nullptr;  // queue mode
  SDL_AudioSpec have{};
  // No allowed changes: SDL converts when the device differs.
  const SDL_AudioDeviceID dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (dev == 0) {
    g_disabled.store(true);
    std::fprintf(stderr, "[audio] SDL_OpenAudioDevice failed: %s\n", SDL_GetError());
    return;
  }
  // Opened paused: it starts once its first period is queued.
  const char* driver = SDL_GetCurrentAudioDriver();
  std::fprintf(stderr,
               "[audio] output open: %d Hz stereo (device freq=%d ch=%d samples=%d) driver='%s'\n",
               48000, have.freq, int(have.channels), int(have.samples),
               driver != nullptr ? driver : "(null)");
  g_dev.store(dev);
}

SDL_AudioDeviceID EnsureDevice() {
  std::call_once(g_initOnce, OpenDevice);
  return g_disabled.load() ? 0 : g_dev.load();
}

// Below -1 gives -1, the rest is held to at most 1.
float Clamp(float x) { return std::min(std::max(x, -1.0f), 1.0f); }

// A block of each channel in host order first, so both loops run over contiguous floats.
[[gnu::always_inline]] inline void MixBody(const uint8_t* frame, float* out) {
  constexpr uint32_t kBlock = 64;
  const auto* in = reinterpret_cast<const be<float>*>(frame);
  for (uint32_t at = 0; at < kRenderFrameSamples; at += kBlock) {
    float c[kRenderFrameChannels][kBlock];
    for (uint32_t ch = 0; ch < kRenderFrameChannels; ++ch)
      for (uint32_t i = 0; i < kBlock; ++i) c[ch][i] = in[ch * kRenderFrameSamples + at + i].get();
    for (uint32_t i = 0; i < kBlock; ++i) {
      // The coefficient is 0.707 as the title's mix was tuned, not 1/sqrt(2).
      const float left = c[0][i] + 0.707f * c[2][i] + 0.707f * c[4][i] + 0.5f * c[3][i];
      const float right = c[1][i] + 0.707f * c[2][i] + 0.707f * c[5][i] + 0.5f * c[3][i];
      out[2 * (at + i)] = Clamp(left);
      out[2 * (at + i) + 1] = Clamp(right);
    }
  }
}

// The same operations in the same order: only the byte swaps become vector shuffles, so both
// give the same bytes.
void MixPlain(const uint8_t* frame, float* out) { MixBody(frame, out); }
[[gnu::target("ssse3")]] void MixSsse3(const uint8_t* frame, float* out) { MixBody(frame, out); }

}  // namespace

void Audio_Out_MixFrame(const uint8_t* frame, float out[2 * kRenderFrameSamples]) {
  static const auto mix = __builtin_cpu_supports("ssse3") ? MixSsse3 : MixPlain;
  mix(frame, out);
}

void Audio_Out_MixFrameBaseline(const uint8_t* frame, float out[2 * kRenderFrameSamples]) {
  MixPlain(frame, out);
}

namespace {
// With g_startMutex held: queues the held frames and starts the device.
void StartWithHeldFrames() {
  const SDL_AudioDeviceID dev = EnsureDevice();
  if (dev == 0) return;
  // Queued and started under the device's lock: its thread pulls nothing in between.
  SDL_LockAudioDevice(dev);
  SDL_QueueAudio(dev, g_firstPeriod.data(), uint32_t(g_firstPeriod.size() * sizeof(float)));
  SDL_PauseAudioDevice(dev, 0);
  SDL_UnlockAudioDevice(dev);
  std::fprintf(stderr, "[audio] output started with %u frames queued (%s)\n",
               unsigned(g_firstPeriod.size() / 2),
               g_firstPeriod.size() >= 2 * kStartFrames ? "two periods" : "the stream ended first");
  g_firstPeriod.clear();
  g_firstPeriod.shrink_to_fit();
  g_started.store(true, std::memory_order_release);
}
}  // namespace

void Audio_Out_SubmitFrame(const uint8_t* frame) {
  if (frame == nullptr) return;
  if (!g_started.load(std::memory_order_acquire)) {
    if (g_disabled.load()) return;
    std::lock_guard<std::mutex> lock(g_startMutex);
    if (!g_started.load(std::memory_order_relaxed)) {
      const size_t at = g_firstPeriod.size();
      g_firstPeriod.resize(at + 2 * kRenderFrameSamples);
      Audio_Out_MixFrame(frame, g_firstPeriod.data() + at);
      if (g_firstPeriod.size() >= 2 * kStartFrames) StartWithHeldFrames();
      return;
    }
  }
  const SDL_AudioDeviceID dev = EnsureDevice();
  if (dev == 0) return;
  // A stalled device drops whole frames; nothing blocks the pump.
  if (SDL_GetQueuedAudioSize(dev) > kAudioQueueLimitBytes) return;
  float stereo[2 * kRenderFrameSamples];
  Audio_Out_MixFrame(frame, stereo);
  SDL_QueueAudio(dev, stereo, sizeof stereo);
}

void Audio_Out_StartHeld() {
  if (g_started.load(std::memory_order_acquire) || g_disabled.load()) return;
  std::lock_guard<std::mutex> lock(g_startMutex);
  if (!g_started.load(std::memory_order_relaxed) && !g_firstPeriod.empty()) StartWithHeldFrames();
}

int Audio_Out_QueuedFrames() {
  const SDL_AudioDeviceID dev = EnsureDevice();
  if (dev == 0) return -1;
  // Frames held for the device's start are queued output too: they will all be played.
  size_t held = 0;
  if (!g_started.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(g_startMutex);
    held = g_firstPeriod.size() / 2;
  }
  return int(SDL_GetQueuedAudioSize(dev) / 8 + held);
}

bool Audio_Out_Available() { return EnsureDevice() != 0; }

float Audio_FramePeak(const uint8_t* frame) {
  float peak = 0.0f;
  for (uint32_t i = 0; i < kRenderFrameSamples * kRenderFrameChannels; ++i) {
    const float x = std::fabs(reinterpret_cast<const be<float>*>(frame)[i].get());
    if (x > peak) peak = x;
  }
  return peak;
}

uint32_t Audio_Out_DeviceId() { return EnsureDevice(); }
