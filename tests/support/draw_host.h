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
// Stores `v` big-endian at `address` of that memory.
void PutBe32(uint32_t address, uint32_t v);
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

// The draw-path tests' common draw: a triangle list of three vertices from fetch slot 0, one
// stream of four floats per vertex (byte order 2) at kStreamAt with room for 16 vertices, all
// colour channels written; `vs` and `ps` go into the shader table. `regs` holds 0x8000 words.
inline constexpr uint32_t kStreamAt = 0xA0100000u;
void SetUpTriangleDraw(uint32_t* regs, Pm4Draw& draw, uint64_t vs, uint64_t ps);
// The stream's 16 vertices: component c of vertex v is v * 10 + c, big-endian.
void FillTriangleStream();
}  // namespace drawhost
