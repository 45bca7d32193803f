// LZX decoding over libmspack's decoder, shared by the executable loader and the game's
// compressed archive streams.
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes one LZX stream of exactly dstLen bytes; 0 on success, non-zero on failure.
// windowData, when given, is reference data for the end of the window (delta streams only).
int lzxDecompress(const void* src, size_t srcLen, void* dst, size_t dstLen, uint32_t windowSize,
                  const void* windowData, size_t windowDataLen);
