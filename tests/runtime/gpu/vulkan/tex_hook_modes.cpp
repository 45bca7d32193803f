// The texture child's upload, cache and snapshot modes.
//   upload       every mapped format, tiled and linear, each endian mode, a power-of-two size
//                with a mip chain and a non-power-of-two size, read back level by level;
//                cube requests with six faces and with a 2D constant replicated
//   cache        the memo, 2D and cube keys, slots with the LRU, ties, kinds, the content
//                guard once per frame, the staging refusal that keeps its slot
//   cache-nolru  TG_VK_NO_TEX_LRU: a full heap serves the dummy
//   snapshot     resolves served as textures: views, pitch-served, depth by colour, age,
//                cubes from five faces, a changed scale and a non-square cube
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/gpu/cache/texture_decode.h"
#include "runtime/gpu/caches.h"
#include "runtime/gpu/renderer.h"
#include "runtime/gpu/vulkan/resolve_internal.h"
#include "runtime/gpu/vulkan/switches_internal.h"
#include "runtime/gpu/vulkan/texture_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "tests/runtime/gpu/vulkan/tex_hook_internal.h"
#include "tests/support/guest_memory.h"
#include "tests/support/xenos_tiling.h"

namespace {
std::string Num(uint64_t v) { return std::to_string(v); }

uint64_t Counter(const char* name) {
  for (const auto& [k, v] : CounterSnapshot())
    if (k == name) return v;
  return 0;
}

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t s = seed * 2654435761u + 12345;
  for (auto& b : v) {
    s = s * 1664525u + 1013904223u;
    b = uint8_t(s >> 24);
  }
  return v;
}

uint8_t* Mem() { return EnsureTestGuestMemory(); }
uint8_t* Phys(uint32_t address) { return Mem() + kTexWindowBase + (address & 0x1FFFFFFFu); }

struct Regs {
  std::vector<uint32_t> r = std::vector<uint32_t>(0x10000, 0);
};

uint32_t Align32(uint32_t v) { return (v + 31) & ~31u; }

// Writes a texture (and its chain) into guest memory, returns the dense levels.
std::vector<std::vector<uint8_t>> WriteTexture(const FetchSpec& s, uint32_t levels, uint32_t faces,
                                               uint32_t seed) {
  const TexFormatInfo& info = *XenosTextureFormat(s.format);
  std::vector<std::vector<uint8_t>> out;
  uint64_t running = 0;
  for (uint32_t l = 0; l < levels; ++l) {
    const uint32_t w = std::max(1u, s.width >> l), h = std::max(1u, s.height >> l);
    GuestTexture t;
    t.wb = (w + info.block - 1) / info.block;
    t.hb = (h + info.block - 1) / info.block;
    t.bpb = info.bytes;
    t.tiled = s.tiled;
    t.endian = s.endian;
    t.fpPitch = Align32(t.wb);
    const uint64_t faceBytes = GuestFaceBytes(t);
    for (uint32_t f = 0; f < (l == 0 ? faces : 1); ++f) {
      std::vector<uint8_t> dense = Pattern(uint64_t(t.wb) * t.hb * t.bpb, seed * 31 + l * 7 + f);
      uint8_t* at = l == 0 ? Phys(s.base) + f * faceBytes : Phys(s.mipAddress) + running;
      std::memset(at, 0, faceBytes);
      WriteGuestTexture(at, t, dense.data());
      out.push_back(std::move(dense));
    }
    if (l > 0) running += faceBytes;
  }
  return out;
}

TextureEntry* EntryOf(const Regs& regs, uint32_t n, uint32_t dim) {
  return TexFind(TextureKey(regs.r.data() + 0x4800 + 6 * n, dim));
}

void Settle() {
  FlushTextureUploads();
  vkQueueWaitIdle(R->queue);
}

bool LevelIs(Image& img, uint32_t level, uint32_t layer, const std::vector<uint8_t>& dense) {
  std::vector<uint8_t> got;
  if (!ReadImage(img, level, layer, uint32_t(dense.size()), got, VK_IMAGE_ASPECT_COLOR_BIT))
    return false;
  return got == dense;
}

const uint32_t kFormats[] = {2,  3,  4,  6,  7,  8,  9,  10, 14, 15, 18, 19, 20, 22, 24, 25, 26,
                             27, 28, 29, 30, 31, 32, 36, 37, 38, 49, 50, 51, 52, 53, 54, 58, 59};

int UploadMode() {
  if (!VkRenderer_Init()) return 3;
  Regs regs;
  uint32_t seed = 1, cases = 0;
  uint32_t address = 0x01000000;
  for (uint32_t format : kFormats)
    for (bool tiled : {true, false})
      for (uint32_t endian = 0; endian < 4; ++endian)
        for (bool pow2 : {true, false}) {
          FetchSpec s;
          s.format = format;
          s.width = pow2 ? 256 : 100;
          s.height = pow2 ? 256 : 70;
          s.tiled = tiled;
          s.endian = endian;
          s.base = address;
          s.mipAddress = pow2 ? address + 0x100000 : 0;
          s.mipMax = pow2 ? 2 : 0;
          address += 0x200000;
          const auto dense = WriteTexture(s, pow2 ? 3 : 1, 1, ++seed);
          WriteFetch(regs.r.data(), 0, s);
          const uint32_t slot = UploadTexture(Mem(), regs.r.data(), 0, 1);
          const std::string name = "format " + Num(format) + (tiled ? " tiled" : " linear") +
                                   " endian " + Num(endian) + (pow2 ? " 256x256" : " 100x70");
          Check(slot != 0, "uploaded", name);
          TextureEntry* e = EntryOf(regs, 0, 1);
          if (!e) continue;
          Check(e->image.mips == dense.size(), "levels taken", name + " " + Num(e->image.mips));
          Check(e->image.format == uint32_t(XenosTextureFormat(format)->vk), "format", name);
          Settle();
          for (uint32_t l = 0; l < std::min<uint32_t>(e->image.mips, dense.size()); ++l)
            Check(LevelIs(e->image, l, 0, dense[l]), "level equals the dense input",
                  name + " level " + Num(l));
          ++cases;
        }
  std::printf("upload cases=%u\n", cases);
  // A cube constant: six faces one face's bytes apart.
  FetchSpec cube;
  cube.format = 6;
  cube.width = cube.height = 64;
  cube.dimension = 3;
  cube.depth = 6;
  cube.endian = 2;
  cube.base = address;
  address += 0x200000;
  const auto faces = WriteTexture(cube, 1, 6, 77);
  WriteFetch(regs.r.data(), 1, cube);
  const uint32_t cubeSlot = UploadTexture(Mem(), regs.r.data(), 1, 3);
  Check(cubeSlot != 0, "cube uploaded", "");
  if (TextureEntry* e = EntryOf(regs, 1, 3)) {
    Check(e->layers == 6 && e->image.layers == 6, "six layers", Num(e->image.layers));
    Settle();
    for (uint32_t f = 0; f < 6; ++f)
      Check(LevelIs(e->image, 0, f, faces[f]), "cube face equals its input", Num(f));
  }
  Check(Counter("texture: CUBE MAP uploaded (six faces)") == 1, "cube counted", "");
  // A 2D constant sampled as a cube: one face replicated over six.
  FetchSpec flat;
  flat.format = 6;
  flat.width = flat.height = 32;
  flat.base = address;
  address += 0x200000;
  const auto one = WriteTexture(flat, 1, 1, 78);
  WriteFetch(regs.r.data(), 2, flat);
  Check(UploadTexture(Mem(), regs.r.data(), 2, 3) != 0, "replicated cube uploaded", "");
  Check(Counter("texture: CUBE fetch whose constant says otherwise \xe2\x80\x94 ONE FACE "
                "replicated across six") == 1,
        "replication counted", "");
  if (TextureEntry* e = EntryOf(regs, 2, 3)) {
    Settle();
    for (uint32_t f = 0; f < 6; ++f)
      Check(LevelIs(e->image, 0, f, one[0]), "replicated face", Num(f));
  }
  std::printf("uploads=%" PRIu64 " bytes=%" PRIu64 "\n", g_texUploadStats.uploads,
              g_texUploadStats.bytes);
  return 0;
}

// A small RGBA8 texture of its own at `address`, as constant n.
FetchSpec Small(Regs& regs, uint32_t n, uint32_t address, uint32_t seed) {
  FetchSpec s;
  s.format = 6;
  s.width = s.height = 32;
  s.base = address;
  WriteTexture(s, 1, 1, seed);
  WriteFetch(regs.r.data(), n, s);
  return s;
}

// Ends the frame and opens the next one.
void NextFrame() {
  BeginFrame();
  DoSwapImpl(0);
  BeginFrame();
}

int CacheMode() {
  if (!VkRenderer_Init()) return 3;
  Regs regs;
  BeginFrame();
  // Two identical fetches: one uncached call.
  Small(regs, 0, 0x02000000, 1);
  uint64_t before = g_texUploadStats.fetches;
  const uint32_t a = UploadTexture(Mem(), regs.r.data(), 0, 1);
  const uint32_t b = UploadTexture(Mem(), regs.r.data(), 0, 1);
  Check(a != 0 && a == b, "same slot twice", Num(a) + " " + Num(b));
  Check(g_texUploadStats.fetches == before + 1, "one uncached call",
        Num(g_texUploadStats.fetches - before));
  // The same constant as 2D and as a cube: two keys, two entries.
  const size_t entries = TextureCount();
  const uint32_t c = UploadTexture(Mem(), regs.r.data(), 0, 3);
  Check(c != 0 && TextureCount() == entries + 1, "2D and cube are two entries",
        Num(TextureCount()));
  Check(EntryOf(regs, 0, 1) && EntryOf(regs, 0, 3) && EntryOf(regs, 0, 1) != EntryOf(regs, 0, 3),
        "two keys", "");

  // A changed byte inside the first 16,384: seen at the next frame's first fetch, rebuilt in
  // the same slot.
  const uint32_t base = 0x02000000;
  Phys(base)[100] ^= 0xFF;
  Check(UploadTexture(Mem(), regs.r.data(), 0, 1) == a, "same frame: the memo serves it", "");
  const uint64_t changed = g_texGuardStats.changed;
  NextFrame();
  Check(UploadTexture(Mem(), regs.r.data(), 0, 1) == a, "rebuilt in the same slot", "");
  Check(g_texGuardStats.changed == changed + 1, "the change was seen",
        Num(g_texGuardStats.changed));
  if (TextureEntry* e = EntryOf(regs, 0, 1)) {
    Settle();
    std::vector<uint8_t> px;
    ReadImage(e->image, 0, 0, 32 * 32 * 4, px, VK_IMAGE_ASPECT_COLOR_BIT);
    // Byte 100 of the tiled face is block 25's byte 0 in the tiled order.
    std::vector<uint8_t> dense(32 * 32 * 4);
    TexDecoded d;
    const auto w = FetchWords(FetchSpec{2, 6, 32, 32, 1, base});
    DecodeTexture(Mem() + kTexWindowBase, uint64_t(kTexWindowEnd) - kTexWindowBase,
                  xenos::DecodeTextureFetchWords(w.data()), false, false, TexDecodeOptions{}, d);
    Check(px == d.data, "the slot shows the new contents", "");
  }
  // Five fetches in a frame: one guard.
  NextFrame();
  const uint64_t checks = g_texGuardStats.checks, skipped = g_texGuardStats.skipped;
  for (int i = 0; i < 5; ++i) UploadTextureUncached(Mem(), regs.r.data(), 0, 1);
  Check(g_texGuardStats.checks == checks + 1 && g_texGuardStats.skipped == skipped + 4,
        "one guard in five fetches", Num(g_texGuardStats.checks - checks));

  // Three slots left, four new textures in one frame, nothing old enough: the fourth gets
  // the dummy.
  NextFrame();
  g_maxDescriptors = R->nextSlot2D + 3;
  uint32_t got[4];
  Check(UploadTexture(Mem(), regs.r.data(), 0, 1) == a, "the first texture used again", "");
  for (uint32_t i = 0; i < 4; ++i) {
    Small(regs, 4 + i, 0x02100000 + i * 0x10000, 10 + i);
    got[i] = UploadTexture(Mem(), regs.r.data(), 4 + i, 1);
  }
  Check(got[0] && got[1] && got[2] && got[3] == 0, "the fourth gets the dummy", Num(got[3]));
  Check(Counter("texture: bindless heap full") == 1, "heap full counted", "");
  // Three frames later (two in flight) the oldest entries may be recycled; among equal ages
  // the first in the table's order goes.
  for (int i = 0; i < 3; ++i) NextFrame();
  uint64_t firstKey = 0;
  uint32_t firstSlot = 0;
  // The four 2D entries were all last used in that frame: a tie, broken by table order.
  uint64_t oldest = ~0ull;
  ForEachTexture([&](uint64_t, TextureEntry& e) {
    if (e.layers == 1) oldest = std::min(oldest, e.lastUseFrame);
  });
  ForEachTexture([&](uint64_t k, TextureEntry& e) {
    if (e.layers == 1 && e.lastUseFrame == oldest && firstKey == 0) {
      firstKey = k;
      firstSlot = e.slot;
    }
  });
  const size_t cubesBefore = [] {
    size_t n = 0;
    ForEachTexture([&](uint64_t, TextureEntry& e) { n += e.layers == 6; });
    return n;
  }();
  Small(regs, 8, 0x02200000, 20);
  const uint32_t recycled = UploadTexture(Mem(), regs.r.data(), 8, 1);
  Check(recycled == firstSlot && recycled != 0, "the first of the oldest is recycled",
        Num(recycled) + " vs " + Num(firstSlot));
  Check(TexFind(firstKey) == nullptr, "its entry is gone", "");
  uint32_t tied = 0;
  ForEachTexture(
      [&](uint64_t, TextureEntry& e) { tied += e.layers == 1 && e.lastUseFrame == oldest; });
  Check(tied == 3, "three of the tie remain", Num(tied));
  Check(Counter("texture: slot recycled (LRU)") == 1, "recycling counted", "");
  size_t cubesAfter = 0;
  ForEachTexture([&](uint64_t, TextureEntry& e) { cubesAfter += e.layers == 6; });
  Check(cubesAfter == cubesBefore, "a 2D request never takes a cube entry", "");
  // A cube request with its heap full recycles only a cube entry.
  g_maxDescriptors = std::max(R->nextSlot2D, R->nextSlotCube);
  R->nextSlotCube = g_maxDescriptors;
  for (int i = 0; i < 3; ++i) NextFrame();
  size_t flat = 0;
  ForEachTexture([&](uint64_t, TextureEntry& e) { flat += e.layers == 1; });
  Small(regs, 9, 0x02300000, 21);
  const uint32_t cubeSlot = UploadTexture(Mem(), regs.r.data(), 9, 3);
  size_t flatAfter = 0;
  ForEachTexture([&](uint64_t, TextureEntry& e) { flatAfter += e.layers == 1; });
  Check(cubeSlot != 0 && cubeSlot == c, "the cube takes the old cube's slot", Num(cubeSlot));
  Check(flatAfter == flat, "no 2D entry was taken for the cube", "");
  Check(Counter("texture: CUBE slot recycled (LRU)") == 1, "cube recycling counted", "");
  // A texture too large for the staging buffer is refused before it takes a slot, so it
  // evicts nothing however often it is fetched.
  const uint32_t next = R->nextSlot2D;
  const size_t live = TextureCount();
  FetchSpec huge;
  huge.format = 6;
  huge.width = huge.height = 4096;
  huge.base = 0x04000000;
  WriteFetch(regs.r.data(), 10, huge);
  for (int i = 0; i < 3; ++i) {
    NextFrame();
    Check(UploadTexture(Mem(), regs.r.data(), 10, 1) == 0, "4096x4096 refused", "");
  }
  Check(R->nextSlot2D == next && TextureCount() == live, "no slot taken, nothing evicted",
        Num(TextureCount()) + " " + Num(live));
  Check(Counter("texture: larger than the staging buffer") == 3, "refusal counted", "");
  Settle();
  return 0;
}

int CacheNoLruMode() {
  if (!VkRenderer_Init()) return 3;
  Regs regs;
  BeginFrame();
  g_maxDescriptors = R->nextSlot2D + 1;
  Small(regs, 0, 0x02000000, 1);
  Check(UploadTexture(Mem(), regs.r.data(), 0, 1) != 0, "the last slot", "");
  for (int i = 0; i < 4; ++i) NextFrame();
  for (uint32_t i = 0; i < 3; ++i) {
    Small(regs, 1 + i, 0x02100000 + i * 0x10000, 2 + i);
    Check(UploadTexture(Mem(), regs.r.data(), 1 + i, 1) == 0, "the dummy", Num(i));
  }
  Check(Counter("texture: slot recycled (LRU)") == 0, "nothing recycled", "");
  Settle();
  return 0;
}

// Resolves a surface of w x h (title units) at `dest` holding `colour`: a resolve clears the
// EDRAM after its copy, so a first one into a scratch surface clears it.
void Resolve(std::vector<uint32_t>& regs, uint32_t dest, uint32_t w, uint32_t h, uint32_t colour) {
  static std::vector<uint8_t> guest(16);
  regs[kRegColorClear] = colour;
  regs[kRegWindowScissorTL] = 0;
  regs[kRegWindowScissorBR] = (h << 16) | w;
  regs[kRegCopyDestPitch] = (h << 16) | w;
  regs[kRegCopyControl] = 1u << 8;
  regs[kRegCopyDestBase] = 0x01F00000;
  DoResolve(guest.data(), regs.data());
  regs[kRegCopyControl] = 0;
  regs[kRegCopyDestBase] = dest;
  DoResolve(guest.data(), regs.data());
}

uint32_t PixelAt(Image& img, uint32_t layer, uint32_t x, uint32_t y) {
  std::vector<uint8_t> px;
  ReadImage(img, 0, layer, img.width * img.height * 4, px, VK_IMAGE_ASPECT_COLOR_BIT);
  const uint8_t* p = px.data() + (uint64_t(y) * img.width + x) * 4;
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

int SnapshotMode() {
  if (!VkRenderer_Init()) return 3;
  Regs regs;
  const Resolution res = InternalRes();
  Check(res.width == 2560 && res.height == 1440, "internal resolution", Num(res.width));
  BeginFrame();
  // A 1280x720 resolve fetched at 640x360: a view of 1280x720 host pixels from the top left,
  // recorded after the resolve in the same frame.
  Resolve(regs.r, 0x00A00000, 1280, 720, 0xFF336699);
  Snapshot* s = FindSnapshot(0x00A00000);
  Check(s != nullptr, "snapshot made", "");
  if (!s) return 4;
  FetchSpec f;
  f.format = 6;
  f.width = 640;
  f.height = 360;
  f.base = 0x00A00000;
  WriteFetch(regs.r.data(), 0, f);
  const uint32_t view = UploadTextureUncached(Mem(), regs.r.data(), 0, 1);
  Check(view != 0 && view != s->slot, "served a view", Num(view));
  Check(s->views.size() == 1, "one view", Num(s->views.size()));
  Check(UploadTextureUncached(Mem(), regs.r.data(), 0, 1) == view, "the view is reused", "");
  Check(Counter("texture: snapshot view created at the fetch's declared size") == 1, "one created",
        "");
  // Larger than the surface: the snapshot itself, counted as pitch-served.
  f.width = 2048;
  f.height = 1024;
  WriteFetch(regs.r.data(), 1, f);
  Check(UploadTextureUncached(Mem(), regs.r.data(), 1, 1) == s->slot, "larger: the snapshot", "");
  const uint64_t pitched = Counter(
      "texture: snapshot served at the surface PITCH, not the fetch's declared size \xe2\x80\x94 "
      "texture coordinates would be scaled wrong");
  Check(pitched == 3, "pitch-served counted", Num(pitched));
  // A depth fetch where only colour was resolved.
  FetchSpec d = f;
  d.format = 22;
  d.width = 1280;
  d.height = 720;
  WriteFetch(regs.r.data(), 2, d);
  Check(UploadTextureUncached(Mem(), regs.r.data(), 2, 1) == s->slot, "depth by colour", "");
  Check(Counter("texture: depth fetch served by a COLOUR resolve snapshot") == 1, "counted", "");
  // Five faces of a cube resolved, the sixth not.
  const uint32_t cubeBase = 0x00C00000, stride = 64 * 64 * 4;
  for (uint32_t i = 0; i < 5; ++i)
    Resolve(regs.r, cubeBase + i * stride, 64, 64, 0xFF000000u | (0x10u << (i % 3 * 8)) | i);
  FetchSpec cube;
  cube.format = 6;
  cube.width = cube.height = 64;
  cube.dimension = 3;
  cube.depth = 6;
  cube.base = cubeBase;
  WriteFetch(regs.r.data(), 3, cube);
  const uint32_t cubeSlot = UploadTextureUncached(Mem(), regs.r.data(), 3, 3);
  Check(cubeSlot != 0, "cube assembled", "");
  Check(Counter("texture: CUBE snapshot assembled with FEWER THAN SIX faces") == 1, "five faces",
        "");
  Check(R->cubeFaces.size() == 6, "six faces registered", Num(R->cubeFaces.size()));
  Check(UploadTextureUncached(Mem(), regs.r.data(), 3, 3) == cubeSlot, "the cube is reused", "");
  // A non-square cube at a resolve destination.
  Resolve(regs.r, 0x00E00000, 64, 64, 0xFF00FF00);
  FetchSpec thin = cube;
  thin.base = 0x00E00000;
  thin.height = 32;
  WriteFetch(regs.r.data(), 4, thin);
  Check(UploadTextureUncached(Mem(), regs.r.data(), 4, 3) == 0, "non-square cube: dummy", "");
  // Everything above was recorded after its resolves in this frame: submit and look.
  DoSwapImpl(0);
  vkQueueWaitIdle(R->queue);
  SnapshotView& v = s->views.begin()->second;
  Check(v.image.width == 1280 && v.image.height == 720, "view extent",
        Num(v.image.width) + "x" + Num(v.image.height));
  Check(PixelAt(v.image, 0, 0, 0) == 0x336699FFu && PixelAt(v.image, 0, 1279, 719) == 0x336699FFu,
        "the view holds the resolved pixels", "");
  CubeSnapshot& c = R->cubeSnapshots[cubeBase];
  Check(c.facesMask == 31, "faces 0 to 4 filled", Num(c.facesMask));
  Check(PixelAt(c.image, 5, 10, 10) == 0, "face 5 black", "");
  Check(PixelAt(c.image, 1, 10, 10) != 0 &&
            PixelAt(c.image, 1, 10, 10) != PixelAt(c.image, 0, 10, 10),
        "faces 0 and 1 hold their own resolves", "");
  // A cube built at another render scale is declined.
  BeginFrame();
  c.scale += 1;
  Check(UploadTextureUncached(Mem(), regs.r.data(), 3, 3) == 0, "scale changed: dummy", "");
  Check(Counter("texture: CUBE snapshot extent changed \xe2\x80\x94 declined") == 1, "counted", "");
  c.scale -= 1;
  // With a maximum age of 2, three frames after its resolve the snapshot is passed over.
  for (int i = 0; i < 3; ++i) NextFrame();
  FetchSpec old;
  old.format = 6;
  old.width = 1280;
  old.height = 720;
  old.base = 0x00A00000;
  WriteFetch(regs.r.data(), 5, old);
  const uint32_t fromGuest = UploadTextureUncached(Mem(), regs.r.data(), 5, 1);
  Check(fromGuest != 0 && fromGuest != s->slot && fromGuest != view, "old: read from guest memory",
        Num(fromGuest));
  Check(Counter("texture: resolve snapshot too old, falling back to guest memory") == 1, "counted",
        "");
  Settle();
  DoSwapImpl(0);
  vkQueueWaitIdle(R->queue);
  return 0;
}
}  // namespace

int RunTextureMode(const std::string& mode) {
  if (mode == "upload") return UploadMode();
  if (mode == "cache") return CacheMode();
  if (mode == "cache-nolru") return CacheNoLruMode();
  if (mode == "snapshot") return SnapshotMode();
  return 2;
}
