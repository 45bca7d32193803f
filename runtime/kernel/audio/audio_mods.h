// Audio substitution mods: the list of substitutions and its sounds, the packet key, and
// the swap the decode loop runs after each decoded packet. Shared by the files of this
// folder, their tests and the fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/kernel/audio/audio.h"
#include "runtime/kernel/audio/xma.h"

struct XmaSubstSound {
  uint32_t channels = 0;  // 0 when the WAV did not load
  uint64_t frames = 0;    // as declared in the list
  std::string file;
  std::vector<float> samples;  // interleaved
  uint32_t uses = 0;
};

struct XmaSubstPacket {
  uint32_t sound = 0;
  uint32_t start = 0;
  bool unique = false;  // kind 'u'; 'c' only continues
};

struct XmaSubstTables {
  std::string folder;
  std::vector<XmaSubstSound> sounds;
  // Per key in file order; visited from the back, so the last line of the file wins.
  std::unordered_map<uint64_t, std::vector<XmaSubstPacket>> packets;
  size_t entries = 0;
  size_t malformed = 0;
};

// The tables the decode thread uses: built once by it, read only by it.
extern XmaSubstTables g_xmaSubst;

// 64-bit FNV-1a over one 2,048-byte packet.
inline uint64_t XmaSubst_Key(const uint8_t* packet) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (size_t i = 0; i < kXmaPacketBytes; ++i) {
    h ^= packet[i];
    h *= 0x100000001B3ull;
  }
  return h;
}

// Reads a 16-bit PCM WAV of `channels` channels holding at least `frames` frames into
// floats; false when the bytes are not one.
bool XmaSubst_ReadWav(const uint8_t* data, size_t size, uint32_t channels, uint64_t frames,
                      std::vector<float>& samples);

// Reads a sound file named in the list; false when it cannot be read or its name would
// leave the mod folder.
using XmaSubstReader = std::function<bool(const std::string& name, std::vector<uint8_t>& bytes)>;
bool XmaSubst_ReadModFile(const std::string& folder, const std::string& name,
                          std::vector<uint8_t>& bytes);

// Parses a substitution list; sounds are read through `read` and named under `folder` in
// the messages.
void XmaSubst_Parse(std::string_view list, const std::string& folder, const XmaSubstReader& read,
                    XmaSubstTables& out);
// Loads `folder`/substitutions.txt into g_xmaSubst and prints the summary; nothing when the
// list cannot be opened.
void XmaSubst_LoadFrom(const std::string& folder);

// The swap over given tables (XmaSubst_Swap uses g_xmaSubst).
void XmaSubst_SwapWith(XmaSubstTables& tables, unsigned slot, XmaHostCtx& host,
                       const uint8_t* packet, int channels, size_t firstFloat);
