/*
 * Builds a PNG in memory from raw samples. PngFixture_Build writes the head, then the optional
 * palette, then the samples after they have been filtered row by row, deflated and cut into IDAT
 * chunks, and last the optional end chunk. The steps are public too, so a test can assemble a
 * stream by hand from the same parts.
 */
#include "tests/support/png_fixture.h"

#include <cstdlib>
#include <fstream>

#include <zlib.h>

namespace {
void PutBe32(std::vector<uint8_t>& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(x >> s));
}
// Picks the neighbour nearest to a + b - c, with ties going to a, then b. For a=10, b=20, c=12 the
// estimate is 18, the distances are 8, 2 and 6, and b wins.
int PaethPredict(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}
}  // namespace

int PngFixture_BytesPerPixel(uint8_t colour, uint8_t depth) {
  int channels = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
  // Depths below 8 count as one whole byte, the distance PNG filters use for them; 16-bit RGBA
  // gives 4 * 2 = 8.
  return channels * (depth >= 8 ? depth / 8 : 1);
}

std::vector<uint8_t> PngFixture_Chunk(const char* type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out;
  // The length counts the body alone, without type and CRC. `type` must have at least four
  // characters, as four are copied unchecked.
  PutBe32(out, uint32_t(body.size()));
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
  crc = crc32(crc, body.data(), uInt(body.size()));
  PutBe32(out, uint32_t(crc));
  return out;
}

std::vector<uint8_t> PngFixture_Zlib(const std::vector<uint8_t>& raw, int level, int strategy) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, 15, 9, strategy);
  // deflateBound covers the worst case, so the single Z_FINISH call below has room for the whole
  // stream.
  std::vector<uint8_t> out(deflateBound(&z, uLong(raw.size())) + 64);
  z.next_in = const_cast<Bytef*>(raw.data());
  z.avail_in = uInt(raw.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::vector<uint8_t> PngFixture_Scanlines(const PngFixture& f) {
  const size_t bpp = size_t(PngFixture_BytesPerPixel(f.colour, f.depth));
  const size_t stride = f.width * bpp;
  std::vector<uint8_t> out;
  for (size_t y = 0; y < f.height; ++y) {
    // `samples` must hold height * stride bytes; the size is not checked here.
    const uint8_t* cur = f.samples.data() + y * stride;
    const uint8_t* prev = y > 0 ? cur - stride : nullptr;
    // With -1, row 0 gets filter 0 and row 7 gets filter 2, so five rows cover the five filters.
    const int filter = f.filter >= 0 ? f.filter : int(y % 5);
    out.push_back(uint8_t(filter));
    for (size_t i = 0; i < stride; ++i) {
      // Neighbours come from the unfiltered samples, which is what a decoder has rebuilt by then;
      // those outside the picture count as 0.
      const int a = i >= bpp ? cur[i - bpp] : 0;
      const int b = prev ? prev[i] : 0;
      const int c = (prev && i >= bpp) ? prev[i - bpp] : 0;
      const int p = filter == 1   ? a
                    : filter == 2 ? b
                    : filter == 3 ? (a + b) >> 1
                    : filter == 4 ? PaethPredict(a, b, c)
                                  : 0;
      // The difference wraps modulo 256: sample 5 with prediction 10 is stored as 251, and adding
      // 10 gives 5 again.
      out.push_back(uint8_t(cur[i] - p));
    }
  }
  return out;
}

std::vector<uint8_t> PngFixture_Head(const PngFixture& f) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<uint8_t> ihdr;
  PutBe32(ihdr, f.width);
  PutBe32(ihdr, f.height);
  ihdr.insert(ihdr.end(), {f.depth, f.colour, 0, 0, 0});
  const std::vector<uint8_t> chunk = PngFixture_Chunk("IHDR", ihdr);
  out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

std::vector<uint8_t> PngFixture_Build(const PngFixture& f) {
  std::vector<uint8_t> out = PngFixture_Head(f);
  auto append = [&out](const std::vector<uint8_t>& v) {
    out.insert(out.end(), v.begin(), v.end());
  };
  if (!f.palette.empty()) append(PngFixture_Chunk("PLTE", f.palette));
  const std::vector<uint8_t> z = PngFixture_Zlib(PngFixture_Scanlines(f), f.level, f.strategy);
  // With idatChunk 1000, a 2500-byte stream becomes chunks of 1000, 1000 and 500.
  const size_t step = f.idatChunk ? f.idatChunk : z.size();
  for (size_t at = 0; at < z.size(); at += step)
    append(PngFixture_Chunk("IDAT",
                            std::vector<uint8_t>(z.begin() + long(at),
                                                 z.begin() + long(std::min(z.size(), at + step)))));
  if (f.iend) append(PngFixture_Chunk("IEND", {}));
  return out;
}

bool PngFixture_Write(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(file);
}
