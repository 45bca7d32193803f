// The output stage: each six-channel frame the title submits is mixed down to stereo and
// queued to one SDL audio device, opened on first use. Compiled without floating-point
// contraction, so the mixed bytes are the same whatever the compiler's flags.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <SDL.h>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/guest_code.h"
#include "runtime/kernel/audio/render_driver.h"

namespace {

std::once_flag g_initOnce;
std::atomic<SDL_AudioDeviceID> g_dev{0};
std::atomic<bool> g_disabled{false};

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
  SDL_PauseAudioDevice(dev, 0);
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

float Sample(const uint8_t* frame, uint32_t channel, uint32_t n) {
  return reinterpret_cast<const be<float>*>(frame)[channel * kRenderFrameSamples + n].get();
}

float Clamp(float x) {
  if (x < -1.0f) return -1.0f;
  return x > 1.0f ? 1.0f : x;
}

}  // namespace

void Audio_Out_MixFrame(const uint8_t* frame, float out[2 * kRenderFrameSamples]) {
  for (uint32_t n = 0; n < kRenderFrameSamples; ++n) {
    const float c0 = Sample(frame, 0, n), c1 = Sample(frame, 1, n), c2 = Sample(frame, 2, n);
    const float c3 = Sample(frame, 3, n), c4 = Sample(frame, 4, n), c5 = Sample(frame, 5, n);
    // The coefficient is 0.707 as the title's mix was tuned, not 1/sqrt(2).
    const float left = c0 + 0.707f * c2 + 0.707f * c4 + 0.5f * c3;
    const float right = c1 + 0.707f * c2 + 0.707f * c5 + 0.5f * c3;
    out[2 * n] = Clamp(left);
    out[2 * n + 1] = Clamp(right);
  }
}

void Audio_Out_SubmitFrame(const uint8_t* frame) {
  if (frame == nullptr) return;
  const SDL_AudioDeviceID dev = EnsureDevice();
  if (dev == 0) return;
  // A stalled device drops whole frames; nothing blocks the pump.
  if (SDL_GetQueuedAudioSize(dev) > kAudioQueueLimitBytes) return;
  float stereo[2 * kRenderFrameSamples];
  Audio_Out_MixFrame(frame, stereo);
  SDL_QueueAudio(dev, stereo, sizeof stereo);
}

int Audio_Out_QueuedFrames() {
  const SDL_AudioDeviceID dev = EnsureDevice();
  if (dev == 0) return -1;
  return int(SDL_GetQueuedAudioSize(dev) / 8);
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
