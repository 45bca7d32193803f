// The window icon: a small strict PNG decoder with its own DEFLATE decoder, and the
// title's tile picture applied to the program's windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

struct SDL_Window;

namespace PngIcon {
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // RGBA, rows top to bottom, no padding
};

// Decodes a PNG file; false on any refusal, which prints one "[icon]" line.
bool Load(const std::filesystem::path& path, Image& out);
// Decodes PNG bytes in memory without printing; on refusal *why (when given) names the reason.
bool Decode(const uint8_t* data, size_t size, Image& out, const char** why = nullptr);
// The title's tile, "X_IMAGEID_GAME.PNG" in the game directory, loaded on demand; a failed
// load is tried again on the next call. Empty while not loaded.
const Image& GameTile();

// A canonical code table as RFC 1951 builds it.
struct Huffman {
  uint16_t lengthCounts[16] = {};
  uint16_t sortedSymbols[320] = {};
  bool Build(const uint8_t* lengths, int n);
};

struct BitReader {
  const uint8_t* data = nullptr;
  size_t length = 0;
  size_t pos = 0;
  uint32_t bits = 0;
  int count = 0;
  bool exhausted = false;  // a read ran past the input and yielded zero bits
  uint32_t Get(int n);
};

// DEFLATE decoding into out, reserved for `expected` bytes and never grown beyond it.
bool Inflate(const uint8_t* data, size_t length, std::vector<uint8_t>& out, size_t expected);
bool InflateBlockData(BitReader& in, const Huffman& literal, const Huffman& distance,
                      std::vector<uint8_t>& out, size_t expected);
int Paeth(int a, int b, int c);
}  // namespace PngIcon

// Sets the game tile as the window's icon; the default icon stays when there is none.
void ApplyGameIcon(SDL_Window* window);
