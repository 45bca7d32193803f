// A renderer without a device for draw-path tests and fuzzing: the frame is open, the arena is
// host memory, every handle is a distinct fake value, pipelines come from a test builder and
// the device command table holds the command recorders.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/gpu/cache/shader_meta.h"

struct Pm4Draw;

namespace drawhost {
// Fake handles the recorded calls name.
inline constexpr uint64_t kCmd = 0xC0DE0001, kArenaBuffer = 0xA4E0A000,
                          kArenaAddress = 0x7000000000, kLayout = 0x1A70, kPipelineBase = 0x9100000;

// Sets up the renderer (once per process) and starts a fresh frame: arena cursor at 0, state
// and bind caches empty, counters of the frame at 0, recorder cleared.
void Begin(uint64_t arenaBytes = 8u << 20);
// The guest memory base (the test program's real guest memory).
uint8_t* Memory();
// A translated shader in the shader table.
void AddShader(uint64_t hash, const ShaderMeta& meta);
// A vertex shader that reads one stream of `strideDwords` from fetch slot `slot`, format 38.
ShaderMeta VertexShader(uint32_t slot = 0, int32_t strideDwords = 4, uint32_t format = 38);
ShaderMeta PixelShader();
// The arena's host bytes.
uint8_t* Arena();
// The counter's value in the renderer's registry (0 when it was never counted).
uint64_t Counter(const char* name);
// How many pipelines the test builder made.
uint32_t PipelinesBuilt();
}  // namespace drawhost
