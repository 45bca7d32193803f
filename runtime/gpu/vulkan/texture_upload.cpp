// One texture fetch constant to a sampled image behind a bindless slot: decode, the resolve
// snapshots and the cache in front, then the texels decoded from guest memory into the
// staging ring, the image, its descriptor and its table entry.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/cache/guard_hash.h"
#include "runtime/gpu/cache/texture_decode.h"
#include "runtime/gpu/vulkan/profile_internal.h"
#include "runtime/gpu/vulkan/switches_internal.h"
#include "runtime/gpu/vulkan/texture_internal.h"

// Turns a fetch constant into a slot, trying the cheap answers first: a resolve snapshot, then a
// table entry whose guest bytes still match, and last a decode from guest memory. A decode either
// refreshes the existing entry's image in place or takes a slot, creates an image, queues the
// copy, writes the descriptor and inserts the entry, in that order. Slot 0, the dummy, is the
// answer when a step refuses. The hash stored with an entry is what TextureCacheHit later
// compares, so both sides must hash the same range in the same way.
TexUploadStats g_texUploadStats;

namespace {
// Taken from a steady clock, so only differences between two calls mean anything.
uint64_t NowNs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

struct UploadSwitches {
  // noCube skips the comparison of the shader's dimension with the constant's, and with it the
  // face replication. cacheFirst serves a table entry ahead of both the snapshots and the content
  // guard.
  bool noCube, noCubeReplicate, cacheFirst, noSwizzle, tint;
  std::string dumpDir, dumpAddr;
};
const UploadSwitches& Sw() {
  static const UploadSwitches s = [] {
    UploadSwitches u{};
    u.noCube = Env_Present("TG_VK_NO_CUBE");
    u.noCubeReplicate = Env_Present("TG_VK_NO_CUBE_REPLICATE");
    u.cacheFirst = Env_Present("TG_VK_TEX_CACHE_FIRST");
    u.noSwizzle = Env_Present("TG_VK_NO_TEX_SWIZZLE");
    if (Env_Present("TG_VK_TEX_DUMP")) u.dumpDir = Env_Value("TG_VK_TEX_DUMP");
    if (Env_Present("TG_VK_TEX_DUMP_ADDR")) u.dumpAddr = Env_Value("TG_VK_TEX_DUMP_ADDR");
    return u;
  }();
  return s;
}

// fetch_add returns the old value, so a test for less than 12 lets exactly the first twelve
// reports through; the counts themselves go on.
std::atomic<uint32_t> g_uniformReports{0}, g_cubeReports{0};

void CountEvents(const TexDecoded& d) {
  for (const char* e : d.events) TG_COUNT_NAMED(e);
}

// Writes the base level one file per face, then each further region to its own file. One-byte
// formats become viewable PGM images, the others raw blocks. A file that cannot be opened is
// skipped.
void Dump(const xenos::TextureFetch& f, const TexDecoded& d, bool cube) {
  const UploadSwitches& sw = Sw();
  if (sw.dumpDir.empty()) return;
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X", f.baseAddress);
  if (!sw.dumpAddr.empty() && sw.dumpAddr.find(hex) == std::string::npos) return;
  // Counted in blocks, not texels: 64 by 64 blocks of 8 bytes make 32768 bytes per face, and the
  // faces are read back to back from offset 0.
  const uint64_t faceBytes = uint64_t(d.geo.widthBlocks) * d.geo.heightBlocks * d.info->bytes;
  for (uint32_t face = 0; face < d.geo.faces; ++face) {
    char path[1024];
    char faceText[16] = "";
    if (cube) std::snprintf(faceText, sizeof faceText, "%u", face);
    const bool grey = d.info->bytes == 1;
    if (grey)
      std::snprintf(path, sizeof path, "%s/tex_%08X_%ux%u%s%s.pgm", sw.dumpDir.c_str(),
                    f.baseAddress, f.width, f.height, cube ? "_face" : "", faceText);
    else
      std::snprintf(path, sizeof path, "%s/tex_%08X_%ux%u_fmt%u%s%s.bin", sw.dumpDir.c_str(),
                    f.baseAddress, f.width, f.height, f.format, cube ? "_face" : "", faceText);
    if (FILE* out = std::fopen(path, "wb")) {
      if (grey) std::fprintf(out, "P5\n%u %u\n255\n", d.geo.widthBlocks, d.geo.heightBlocks);
      std::fwrite(d.data.data() + face * faceBytes, 1, faceBytes, out);
      std::fclose(out);
    }
  }
  // Region 0 was covered by the face loop. A region ends where the next begins, so offsets must
  // ascend: with offsets 0, 32768 and 40960 in 43008 bytes, region 1 is 8192 bytes long and region
  // 2 is 2048.
  for (size_t r = 1; r < d.regions.size(); ++r) {
    const uint64_t at = d.regions[r].bufferOffset;
    const uint64_t end = r + 1 < d.regions.size() ? d.regions[r + 1].bufferOffset : d.data.size();
    char path[1024];
    std::snprintf(path, sizeof path, "%s/tex_%08X_L%u_%ux%u_fmt%u.bin", sw.dumpDir.c_str(),
                  f.baseAddress, d.regions[r].imageSubresource.mipLevel,
                  d.regions[r].imageExtent.width, d.regions[r].imageExtent.height, f.format);
    if (FILE* out = std::fopen(path, "wb")) {
      std::fwrite(d.data.data() + at, 1, end - at, out);
      std::fclose(out);
    }
  }
  TG_COUNT("texture: dumped for TG_VK_TEX_DUMP");
}

// Copies the decoded buffer into the staging ring and queues its regions into img.
void Upload(Image& img, const TexDecoded& d, uint32_t maxRegions) {
  ++R->passUploads;
  ++g_texUploadStats.uploads;
  g_texUploadStats.bytes += d.data.size();
  if (d.data.size() > g_texUploadStats.largest) g_texUploadStats.largest = d.data.size();
  // The reservation returns all ones for a size above StagingCapacity, which would send the memcpy
  // out of the buffer. Callers therefore compare the size first.
  const uint64_t off = StagingReserve(d.data.size());
  std::memcpy(static_cast<uint8_t*>(R->staging.mapped) + off, d.data.data(), d.data.size());
  // A rebuild passes the mip count of the image it already has, so a decode with more levels
  // cannot copy into levels the image lacks: with 4 mips and 6 regions, the first 4 are queued.
  std::vector<VkBufferImageCopy> regions(
      d.regions.begin(), d.regions.begin() + std::min<size_t>(maxRegions, d.regions.size()));
  // The decoder counts offsets from its own buffer. For a reservation at 4096, a region at 32768
  // moves to 36864.
  for (VkBufferImageCopy& r : regions) r.bufferOffset += off;
  QueueTextureCopy(img, std::move(regions));
}
}  // namespace

uint32_t UploadTextureUncached(uint8_t* base, const uint32_t* registers, uint32_t index,
                               uint32_t dim) {
  ProfScope prof(&g_prof.phase[8]);
  const UploadSwitches& sw = Sw();
  ++g_texUploadStats.fetches;
  const bool cube = dim == 3;
  if (cube) TG_COUNT("texture: CUBE fetch");
  uint32_t raw[6];
  // One local copy feeds both the decoder and the key, so the two describe the same words.
  std::memcpy(raw, registers + xenos::kFetchConstantBase + 6 * index, sizeof raw);
  const uint64_t t0 = NowNs();
  const xenos::TextureFetch f = xenos::DecodeTextureFetchWords(raw);
  g_texUploadStats.decodeNs += NowNs() - t0;
  if (f.type != 2) {
    TG_COUNT("texture: fetch constant is not a texture");
    if (cube)
      TG_COUNT("texture: CUBE fetch whose constant is NOT A TEXTURE \xe2\x80\x94 served the dummy");
    return 0;
  }
  bool replicated = false;
  // A cube fetch of a constant that is no cube reads one face and repeats it. A 2D fetch of a cube
  // constant is only counted and goes on as 2D.
  if (dim != f.dimension && !sw.noCube) {
    TG_COUNT("texture: the SHADER and the FETCH CONSTANT disagree about the dimension");
    if (cube) {
      if (sw.noCubeReplicate) {
        TG_COUNT(
            "texture: CUBE fetch whose constant says otherwise \xe2\x80\x94 served the dummy "
            "(TG_VK_NO_CUBE_REPLICATE)");
        return 0;
      }
      TG_COUNT(
          "texture: CUBE fetch whose constant says otherwise \xe2\x80\x94 ONE FACE replicated "
          "across six");
      replicated = true;
    }
  }
  // Built from the dimension the shader asked for, not the one in the constant.
  const uint64_t key = TextureKey(raw, dim);
  if (sw.cacheFirst) {
    if (TextureEntry* e = TexFind(key)) {
      TG_COUNT("texture: cache hit");
      return e->slot;
    }
  }
  uint32_t slot = 0;
  bool cubeSnapshot = false;
  // Snapshots come before the table, so a usable one wins even when an entry exists under the key.
  if (SnapshotStep(f, dim, slot, cubeSnapshot)) return slot;
  TextureEntry* existing = nullptr;
  // On a miss, existing tells the two cases apart: null means a new texture, otherwise the entry
  // to refill.
  if (TextureCacheHit(base, key, f, slot, existing)) return slot;

  TexDecodeOptions options = TexDecodeOptionsFromEnv();
  options.maxBytes = StagingCapacity();
  TexDecoded d;
  // A cube at a resolve destination is assembled from snapshots and needs only the face stride,
  // not a decode. An unknown format or a side outside 1 to 4096 falls through to the decoder.
  if (cubeSnapshot) {
    const TexFormatInfo* info = XenosTextureFormat(f.format);
    if (info && f.width >= 1 && f.width <= 4096 && f.height >= 1 && f.height <= 4096) {
      const TexGeometry g = TexGeometryFor(f, *info, true, replicated);
      // Tested before the cast below, which would silently cut a larger stride to its low 32 bits.
      if (g.faceBytes > 0xFFFFFFFFull) {
        TG_COUNT("texture: CUBE snapshot refused \xe2\x80\x94 face stride does not fit 32 bits");
        return 0;
      }
      return CubeSnapshotSlot(f, uint32_t(g.faceBytes));
    }
    // The decoder reports the refusal.
  }
  const uint64_t t1 = NowNs();
  // The decoder is handed the texture window and its length, yet d.source counts from base, as the
  // additions to base further down show.
  DecodeTexture(base + kTexWindowBase, uint64_t(kTexWindowEnd) - kTexWindowBase, f, cube,
                replicated, options, d);
  g_texUploadStats.baseNs += NowNs() - t1;
  g_texUploadStats.mipDisagreements += d.mipDisagreements;
  // Counted before the status test, so events of a refused decode are recorded as well.
  CountEvents(d);
  if (d.status != TexDecodeStatus::kOk) return 0;
  g_texUploadStats.baseBlocks += d.faceBlocks;
  if (g_sw.texCensus) {
    TexSource& s = TexSourceCensus()[f.baseAddress & 0x1FFFFFFFu];
    s.width = f.width;
    s.height = f.height;
    s.format = f.format;
    ++s.uploads;
    s.lastSource = base + d.source;
    s.lastBytes = d.geo.span;
    if (d.allZero) ++s.zeroUploads;
  }
  Dump(f, d, cube);
  const uint8_t* source = base + d.source;
  const uint64_t th = NowNs();
  // Taken over the guest bytes, not the decoded texels, with the same g_texGuardBytes the cache
  // check uses. A different range or sampling would make unchanged textures look changed.
  const uint64_t hash = GuardOver(source, d.geo.span, g_texGuardBytes, nullptr);
  ++g_texGuardStats.uploadHashes;
  g_texUploadStats.hashNs += NowNs() - th;

  // An equal key means equal constant words, so size and format still fit the image. Slot, view
  // and descriptor stay as they are, which is why neither the descriptor nor the memo generation
  // needs touching.
  if (existing) {
    existing->sourceAddress = d.source;
    existing->guardBytes = d.geo.span;
    existing->contentHash = hash;
    // Marks the entry as checked for this frame, so further fetches in it skip the hash unless
    // texGuardEveryFetch is set.
    existing->guardCheckedFrame = R->frameNo + 1;
    if (d.data.size() <= StagingCapacity()) {
      Upload(existing->image, d, existing->image.mips);
      TG_COUNT("texture: refreshed in place (TG_VK_TEX_REFRESH)");
    }
    return existing->slot;
  }
  // Checked before a slot is taken: a texture that can never be uploaded must not evict one
  // that can.
  if (d.data.size() > StagingCapacity()) {
    TG_COUNT_NAMED(cube ? "texture: CUBE larger than the staging buffer"
                        : "texture: larger than the staging buffer");
    return 0;
  }
  const uint64_t ta = NowNs();
  slot = TakeTextureSlot(cube);
  g_texUploadStats.allocNs += NowNs() - ta;
  if (slot == 0) return 0;
  TextureEntry entry;
  entry.slot = slot;
  entry.key = key;
  entry.sourceAddress = d.source;
  entry.guardBytes = d.geo.span;
  entry.contentHash = hash;
  entry.guardCheckedFrame = R->frameNo + 1;
  // ReclaimTextureSlot tells cube entries from 2D ones by this 6, so it must agree with the set
  // the slot came from.
  entry.layers = cube ? 6 : 1;
  entry.guardJob = -1;
  // Without the current frame here the new entry would carry 0 and look like the longest idle one.
  entry.lastUseFrame = R->frameNo;

  const uint64_t ts = NowNs();
  // Tested ahead of uniform, so an all-zero texture is reported as black and not as one flat
  // colour.
  if (d.allZero) {
    TG_COUNT("texture: uploaded entirely BLACK (the guest has not written it)");
    if (cube)
      std::fprintf(stderr,
                   "[vk] cube %08X %ux%u fmt=%u uploaded ENTIRELY BLACK \xe2\x80\x94 every "
                   "reflection sampling it is dead\n",
                   f.baseAddress, f.width, f.height, f.format);
  } else if (d.uniform) {
    TG_COUNT("texture: uploaded a SINGLE REPEATED BLOCK \xe2\x80\x94 one flat colour");
    if (g_uniformReports.fetch_add(1) < 12) {
      uint8_t b[8] = {};
      // Shows the first eight bytes; shorter data is padded with zeros in the message.
      for (size_t i = 0; i < 8 && i < d.data.size(); ++i) b[i] = d.data[i];
      std::fprintf(stderr,
                   "[vk] texture %08X %ux%u fmt=%u uploaded UNIFORM: every block is "
                   "%02X%02X%02X%02X%02X%02X%02X%02X \xe2\x80\x94 this surface can only render "
                   "one flat colour\n",
                   f.baseAddress, f.width, f.height, f.format, b[0], b[1], b[2], b[3], b[4], b[5],
                   b[6], b[7]);
    }
  }
  g_texUploadStats.scanNs += NowNs() - ts;

  const uint64_t ti = NowNs();
  // A zeroed VkComponentMapping is the identity swizzle on each channel.
  const VkComponentMapping mapping = sw.noSwizzle ? VkComponentMapping{} : XenosSwizzle(f.swizzle);
  bool ok;
  {
    // The scope ends right after CreateImage, the one call whose failure is handled below by
    // giving the slot back.
    RecoverableFailures recoverable;
    ok = CreateImage(entry.image, f.width, f.height, d.info->vk,
                     VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                         VK_IMAGE_USAGE_SAMPLED_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT,
                     cube ? VK_IMAGE_VIEW_TYPE_CUBE : VK_IMAGE_VIEW_TYPE_2D, cube ? 6 : 1, mapping,
                     d.levels, true, VK_SAMPLE_COUNT_1_BIT);
  }
  g_texUploadStats.imageNs += NowNs() - ti;
  if (!ok) {
    DestroyImage(entry.image);
    TG_COUNT("texture: image creation failed");
    // Neither the descriptor nor the table has seen this slot yet, so handing it back undoes the
    // whole attempt.
    GiveTextureSlot(slot, cube);
    return 0;
  }
  NameImage(entry.image, "texture %08X %ux%u fmt=%u %s slot %u", f.baseAddress, f.width, f.height,
            f.format, cube ? "CUBE" : "2D", slot);
  // Queueing the copy also updates the layout kept in entry.image, and the descriptor needs its
  // view. Both must come before TexInsert, which stores that state and may leave entry moved from.
  Upload(entry.image, d, d.levels);
  WriteTextureDescriptor(cube, slot, entry.image.view);
  TexInsert(key, std::move(entry));
  if (cube) {
    TG_COUNT("texture: CUBE MAP uploaded (six faces)");
    if (g_cubeReports.fetch_add(1) < 8)
      std::fprintf(
          stderr,
          "[vk] cube %08X %ux%u fmt=%u tiled=%u pitchBlk=%u faceBytes=%llu -> set 2 slot %u\n",
          f.baseAddress, f.width, f.height, f.format, unsigned(f.tiled), f.pitch,
          (unsigned long long)d.geo.faceBytes, slot);
  } else {
    TG_COUNT("texture: uploaded");
  }
  return slot;
}
