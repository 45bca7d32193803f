// The texture path of the renderer: the staging ring that carries decoded texels to the GPU,
// the texture table with its bindless slots and content guard, the upload from guest memory
// and the resolve snapshots served as textures. Private to the renderer unit and its tests.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include <vulkan/vulkan.h>

#include "runtime/gpu/cache/flat_cache.h"
#include "runtime/gpu/cache/texture_fetch.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"

// --- staging ring ---
// One queued copy: the image and what its record said when queued, and regions whose buffer
// offsets already include the staging offset.
struct TexUploadJob {
  VkImage image = VK_NULL_HANDLE;
  uint32_t format = 0, layers = 1, mips = 1, layout = 0;
  std::vector<VkBufferImageCopy> regions;
};
extern std::vector<TexUploadJob> g_texBatch;

struct StagingStats {
  uint64_t flushesWithWork = 0, flushNs = 0, jobsFlushed = 0, largestBatch = 0;
  uint64_t forcedFlushes = 0, stalls = 0, stallNs = 0;
  uint64_t immN = 0, immWaitNs = 0, immTotalNs = 0;
};
extern StagingStats g_stagingStats;

inline constexpr uint64_t kStagingSlotBytes = 0x2000000;  // 32 MiB
// 32 MiB per reservation with the ring, else the whole staging buffer.
uint64_t StagingCapacity();
// A 16-byte aligned offset for n bytes in the current slot, flushing into the next slot when
// they do not fit; all ones when n exceeds the capacity.
uint64_t StagingReserve(uint64_t n);
// Records f into a one-shot command buffer, submits it and waits for the queue; f is not
// called when no command buffer can be had.
void RunImmediate(const std::function<void(VkCommandBuffer)>& f);
// Records one job: to transfer-destination, the copy, to shader-read-only.
void RecordTextureCopy(VkCommandBuffer cmd, const TexUploadJob& job);
// Queues (or, with TG_VK_NO_TEX_BATCH, runs at once) the copy of regions already written at
// their staging offsets into img; the image's layout becomes shader-read-only.
void QueueTextureCopy(Image& img, std::vector<VkBufferImageCopy> regions);

// --- texture table and bindless slots ---
struct TextureEntry {
  Image image;
  uint32_t slot = 0;  // in the cube set when layers is 6, else the 2D set; never 0 when real
  uint64_t key = 0;
  uint32_t sourceAddress = 0;
  uint64_t guardBytes = 0;  // 0: no guard
  uint64_t contentHash = 0;
  uint32_t layers = 1;
  uint64_t guardCheckedFrame = 0;  // frame + 1 of the last check
  int32_t guardJob = -1;
  uint64_t guardJobFrame = 0;
  uint64_t lastUseFrame = 0;
  TextureEntry() {
    image.layers = 1;
    image.mips = 1;
  }
};

// The key of a fetch constant's six raw dwords seen as a dimension (1 2D, 3 cube).
uint64_t TextureKey(const uint32_t raw[6], uint32_t dim);
TextureEntry* TexFind(uint64_t key);
void TexInsert(uint64_t key, TextureEntry&& entry);
// A slot freed from the least recently used entry of the kind, or 0xFFFFFFFF.
uint32_t ReclaimTextureSlot(bool cube);
// A slot for a new texture: the free list, the counter, then the LRU; 0 when the heap is
// full (counted).
uint32_t TakeTextureSlot(bool cube);
// A free or next slot without recycling; 0 when none is left.
uint32_t TakeFreshSlot(bool cube);
// Gives a slot back: to the counter when it was the last one handed out, else to the free list.
void GiveTextureSlot(uint32_t slot, bool cube);
// Live entries of the table (or the fallback map), for the report and the tests.
size_t TextureCount();
void ForEachTexture(const std::function<void(uint64_t, TextureEntry&)>& f);
void WriteTextureDescriptor(bool cube, uint32_t slot, VkImageView view);

// The draw path's one texture entry point: the slot to sample for fetch constant `index`
// (0..31) seen as `dim` (1 two-dimensional, 3 cube); 0 is the white dummy.
uint32_t UploadTexture(uint8_t* base, const uint32_t* registers, uint32_t index, uint32_t dim);
uint32_t UploadTextureUncached(uint8_t* base, const uint32_t* registers, uint32_t index,
                               uint32_t dim);
// What the memo falls back to: UploadTextureUncached unless a test counts through its own.
extern uint32_t (*g_uploadTextureUncached)(uint8_t* base, const uint32_t* registers, uint32_t index,
                                           uint32_t dim);
// The cache-hit check with the content guard: the entry's slot when it is served, or null
// with `rebuild` set to the entry to rebuild in place (null for a new texture).
bool TextureCacheHit(uint8_t* base, uint64_t key, const xenos::TextureFetch& f, uint32_t& slot,
                     TextureEntry*& rebuild);

struct TexGuardStats {
  uint64_t checks = 0, skipped = 0, bytesHashed = 0, changed = 0, uploadHashes = 0;
  uint64_t histCount[11] = {}, histBytes[11] = {};
};
extern TexGuardStats g_texGuardStats;
struct TexMemoStats {
  uint64_t hits = 0, misses = 0, disagreements = 0;
};
extern TexMemoStats g_texMemoStats;
struct TexGuardAddr {
  uint64_t checks = 0, changed = 0;
  uint32_t width = 0, height = 0, format = 0;
  uint64_t bytes = 0;
};
struct TexSource {
  uint32_t width = 0, height = 0, format = 0;
  uint64_t uploads = 0, zeroUploads = 0, snapshotServed = 0, snapshotTooOld = 0, maxAge = 0;
  uint8_t hasSnapshot = 0;
  const uint8_t* lastSource = nullptr;
  uint64_t lastBytes = 0;
};
std::unordered_map<uint32_t, TexGuardAddr>& TexGuardAddrCensus();
std::unordered_map<uint32_t, TexSource>& TexSourceCensus();
// The histogram bucket of a guarded byte count: upper bounds 1 KiB .. 1 MiB, the last
// taking everything from 512 KiB up.
uint32_t GuardBucket(uint64_t bytes);

struct TexUploadStats {
  uint64_t fetches = 0, uploads = 0, bytes = 0, largest = 0;
  uint64_t decodeNs = 0, allocNs = 0, baseNs = 0, mipNs = 0, mipCheckNs = 0, scanNs = 0, hashNs = 0,
           imageNs = 0, baseBlocks = 0, mipDisagreements = 0;
};
extern TexUploadStats g_texUploadStats;

// --- resolve snapshots served as textures ---
// A 2D request whose base has a usable snapshot: its slot (or a view's) in `slot`, true.
// A cube request at a resolve destination sets `cubeSnapshot` instead.
bool SnapshotStep(const xenos::TextureFetch& f, uint32_t dim, uint32_t& slot, bool& cubeSnapshot);
uint32_t SnapshotViewSlot(Snapshot& snapshot, uint32_t width, uint32_t height);
uint32_t CubeSnapshotSlot(const xenos::TextureFetch& f, uint32_t stride);
// The render scale cube snapshots are built for: (internal height + 360) / 720 in 1..4.
uint32_t CubeRenderScale();
