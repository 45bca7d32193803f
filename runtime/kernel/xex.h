// The executable's headers and data imports as the title and the host see them.
#pragma once

#include <cstddef>
#include <cstdint>

extern uint32_t g_xexHeaderBase;

uint32_t PublishXexHeaders(const uint8_t* file, size_t fileSize);
void ResolveXexDataImports(const uint8_t* file);
uint32_t XexHeaderField(uint32_t header, uint32_t key);
uint32_t XexTitleId();
