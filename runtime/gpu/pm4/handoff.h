// Every call the command processor makes into the renderer passes here, so that a run
// can record what the renderer was handed (TG_GPU_HANDOFF_LOG=<file>) even while no
// renderer is up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/gpu/pm4/command_processor.h"

// Whether hand-offs are being recorded; the first call prints where to.
bool Handoff_Recording();
// Tells the recorder whether a renderer is up (it takes the palette only while none is).
void Handoff_SetRendererUp(bool up);

void Handoff_Draw(Pm4DrawSink sink, uint8_t* base, const Pm4Draw& draw);
void Handoff_DrawQueued(uint8_t* base, const Pm4Draw& draw, const uint32_t* registers,
                        const Pm4ShaderBinding& vertex, const Pm4ShaderBinding& pixel);
void Handoff_Swap(uint8_t* base, uint32_t frontBuffer, uint32_t width, uint32_t height);
void Handoff_ShaderBind(uint32_t stage, uint64_t hash, const uint32_t* microcode, uint32_t dwords);

// The lines recorded so far in this process (a copy).
std::vector<std::string> Handoff_Lines();
// Starts recording into `path` (tests; the environment does it for a run).
void Handoff_RecordTo(const char* path);
