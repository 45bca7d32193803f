// The XAudio render driver: the pump that calls the title's mixing callback on time, and the
// stereo output stage its frames go to. Shared by the files of this folder and their tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "generated/ppc_context.h"

inline constexpr uint32_t kRenderClientHandle = 0x41550000u;
inline constexpr uint32_t kRenderFrameSamples = 256;
inline constexpr uint32_t kRenderFrameChannels = 6;
inline constexpr uint32_t kRenderFrameBytes = kRenderFrameSamples * kRenderFrameChannels * 4;
inline constexpr int kRenderDefaultPeriodUs = 5333;
inline constexpr int kRenderMinPeriodUs = 100;
// 9,600 stereo frames of two floats: 200 ms at 48 kHz.
inline constexpr uint32_t kAudioQueueLimitBytes = 76800;

extern std::atomic<uint32_t> g_clientCallback;
extern std::atomic<uint32_t> g_clientContextCell;
extern std::atomic<bool> g_pumpRunning;
extern std::atomic<uint64_t> g_framesSubmitted;

// --- output ---

// Mixes one planar six-channel frame (big-endian floats in guest memory) down to
// interleaved little-endian stereo floats.
void Audio_Out_MixFrame(const uint8_t* frame, float out[2 * kRenderFrameSamples]);
// The same mix built for the baseline processor only (Audio_Out_MixFrame takes the faster
// build where the processor has it); the two give the same bytes.
void Audio_Out_MixFrameBaseline(const uint8_t* frame, float out[2 * kRenderFrameSamples]);
// Mixes and queues one frame; null, no device, output off or a full queue drop it. The first
// sixteen frames (two of the device's periods) are held and queued together, and only then
// is the device, opened paused, started.
void Audio_Out_SubmitFrame(const uint8_t* frame);
// A stream that ends before two periods: its held frames are queued and the device started.
void Audio_Out_StartHeld();
// Stereo frames waiting in the device queue; -1 without a device.
int Audio_Out_QueuedFrames();
bool Audio_Out_Available();

// The largest absolute value of a frame's 1,536 floats.
float Audio_FramePeak(const uint8_t* frame);

// --- pump ---

// The pump period a TG_AUDIO_FRAME_US value gives (`set` false: the default).
int AudioPump_PeriodFromText(bool set, std::string_view text);

// Time as the pump sees it; the thread's is the steady clock and nanosleep.
struct AudioPumpClock {
  virtual ~AudioPumpClock() = default;
  virtual int64_t NowNs() = 0;
  // Sleeps for `ns` > 0 nanoseconds.
  virtual void SleepNs(int64_t ns) = 0;
};

struct AudioPump {
  int periodUs = kRenderDefaultPeriodUs;
  int64_t deadlineNs = 0;
  PPCContext* ctx = nullptr;
  bool nullDecoder = false;
  bool trace = false;
  // Rate report state (trace only).
  uint64_t calls = 0;
  uint64_t callsTotal = 0;
  int64_t reportStartNs = 0;
};

// Starts the pacing at the clock's present time.
void AudioPump_Begin(AudioPump& pump, AudioPumpClock& clock);
// One period: wait for the deadline, then call the registered callback. False when the pump
// ends (the callback is not translated, or it ended its guest thread).
bool AudioPump_Period(AudioPump& pump, AudioPumpClock& clock);
// The pump thread's body: never returns unless the pump ends.
void RenderDriverPump();

// The open device's SDL id, 0 when none (for tests that fill or pause the queue).
uint32_t Audio_Out_DeviceId();
