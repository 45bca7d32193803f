// The second half of bring-up: render targets, buffers, the upload ring, samplers, built-in
// shaders, dummies, the caches and the run switches; then the renderer is up.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/caches.h"
#include "runtime/gpu/draw_path.h"
#include "runtime/gpu/vulkan/numeric_switches_internal.h"
#include "runtime/gpu/vulkan/pipeline_internal.h"
#include "runtime/gpu/vulkan/profile_internal.h"
#include "runtime/gpu/vulkan/switches_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"

// Brings up the resources the renderer draws with, and holds the switches and upload-ring state
// that other code reads through globals. InitTargets drives it in a fixed order: sizes and targets
// first, then the guard size and frame count, then the buffers that depend on them, then samplers,
// shaders and pipelines, and last the remaining switches. Results go into R, g_sw and the globals
// below. Most creation steps end bring-up when they fail, but the stream store and the built-in
// shader modules are optional and just report it.
TexUploadSlot g_texSlots[3];
uint32_t g_texSlot = 0;
uint64_t g_stagingCursor = 0;
uint64_t g_guardBytes = 16384;
uint64_t g_texGuardBytes = 16384;
RunSwitches g_sw;

namespace {
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kDefaultGuard = 16384;

uint64_t EnvU64(const char* name, uint64_t fallback) { return Targets_U64Switch(name, fallback); }

bool On(const char* name) { return Env_Present(name); }

void Notice(bool on, const char* text) {
  if (on) std::fputs(text, stderr);
}

// Scales the title's EDRAM size by the internal resolution relative to 1280x720. An EDRAM of
// 1280x1024 at 2560x1440 gives tw = 1280 * 2560 / 1280 = 2560 and th = 1024 * 1440 / 720 = 2048.
// R->edramWidth, R->edramHeight and R->msaaSamples must be set before the call.
bool CreateTargets(uint32_t w, uint32_t h) {
  const uint32_t tw = R->edramWidth * w / 1280, th = R->edramHeight * h / 720;
  const auto samples = VkSampleCountFlagBits(R->msaaSamples);
  // A zeroed mapping is the identity swizzle in Vulkan, so each channel reads as itself.
  const VkComponentMapping id{};
  if (!CreateImage(R->edramColor, tw, th, VK_FORMAT_R8G8B8A8_UNORM,
                   VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                       VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                   VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_VIEW_TYPE_2D, 1, id, 1, false, samples))
    return false;
  if (!CreateImage(R->edramDepth, tw, th, EdramDepthFormat(),
                   VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                       VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                   VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, VK_IMAGE_VIEW_TYPE_2D,
                   1, id, 1, false, samples))
    return false;
  if (!CreateEdramResolveTargets(tw, th)) return false;
  NameImage(R->edramColor, "EDRAM colour %ux%u", tw, th);
  NameImage(R->edramDepth, "EDRAM depth %ux%u", tw, th);
  return true;
}

// Reports what the device can do with the depth format chosen for the EDRAM target. Neither
// message stops bring-up; it reads R->edramDepth.format, so the targets must exist first.
void CheckDepthSampling() {
  VkFormatProperties fp{};
  vkGetPhysicalDeviceFormatProperties(R->physicalDevice, VkFormat(R->edramDepth.format), &fp);
  if (!(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT))
    std::fprintf(stderr,
                 "[vk] WARNING: %u is not sampleable on this device — depth resolves will not be "
                 "readable by the guest\n",
                 R->edramDepth.format);
  else if (!(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT))
    std::fprintf(stderr,
                 "[vk] NOTE: depth format %u has no linear filtering; depth snapshots are sampled "
                 "with the linear sampler\n",
                 R->edramDepth.format);
}

// Sets how many bytes of a stream the guard hashes exactly. An unset variable leaves the 16384
// default, and a value below 8 is refused with the earlier size kept. TG_VK_STREAM_GUARD_EXACT is
// read separately and does not alter g_guardBytes.
void ReadStreamGuard() {
  if (Env_Present("TG_VK_STREAM_GUARD_BYTES")) {
    const uint64_t v = EnvU64("TG_VK_STREAM_GUARD_BYTES", kDefaultGuard);
    if (v < 8) {
      std::fprintf(stderr,
                   "[vk] TG_VK_STREAM_GUARD_BYTES=%llu REFUSED — must be >= %zu; keeping %zu\n",
                   (unsigned long long)v, size_t(8), size_t(g_guardBytes));
    } else {
      g_guardBytes = v;
      std::fprintf(stderr,
                   "[vk] TG_VK_STREAM_GUARD_BYTES=%llu — the store's guard is EXACT up to %llu "
                   "bytes and samples above it (default %zu)\n",
                   (unsigned long long)v, (unsigned long long)v, size_t(kDefaultGuard));
    }
  } else {
    std::fprintf(stderr,
                 "[vk] stream guard exact to %zu bytes, sampled above (TG_VK_STREAM_GUARD_BYTES=N "
                 "to change, item 00c)\n",
                 size_t(g_guardBytes));
  }
  g_sw.streamGuardExact = On("TG_VK_STREAM_GUARD_EXACT");
  Notice(g_sw.streamGuardExact,
         "[vk] TG_VK_STREAM_GUARD_EXACT=1 — the cross-frame store's guard hashes EVERY byte, so it "
         "cannot miss a small edit in a large stream. Diagnostic for open item 00c.\n");
}

// Settles R->framesInFlight, which multiplies the arena and counts the per-slot buffers, so it has
// to run before any of those are created.
void DecideFramesInFlight() {
  const std::string text = Env_Value("TG_VK_FRAMES_IN_FLIGHT");
  // A null pointer tells FramesInFlightFrom that the variable is absent, which a set but unusable
  // text must not be mistaken for: the first is silent, the second prints a message.
  uint32_t n = FramesInFlightFrom(Env_Present("TG_VK_FRAMES_IN_FLIGHT") ? text.c_str() : nullptr);
  // These instruments look at the frame being recorded, so they override even an explicit request
  // for more frames. The notice appears just when the count really changes.
  if (On("TG_VK_SNAP_ON_BLACK") || On("TG_VK_SNAP_ON_DARK") || On("TG_VK_FRAME_STATS_SURFACE") ||
      On("TG_VK_SNAP_DUMP") || On("TG_VK_NO_SUBMIT")) {
    if (n != 1)
      std::fprintf(stderr,
                   "[vk] frames-in-flight forced to 1: a snapshot-chain or no-submit instrument is "
                   "on and those read the resolve state of the frame being RECORDED, not the one "
                   "being presented\n");
    n = 1;
  }
  R->framesInFlight = n;
  std::fprintf(stderr, "[vk] frames in flight: %u%s\n", n,
               n == 1 ? " (submit and wait; the pre-part-23 renderer)" : "");
}

bool CreateBigBuffers(uint64_t arenaMb, uint64_t readbackBytes) {
  const VkMemoryPropertyFlags hostMem =
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  // One buffer serves all frames, with arenaMb for each: 2 frames at the default 128 give 256 MiB.
  // It is host-coherent, so CPU writes need no explicit flush.
  if (!CreateBuffer(R->arena, R->framesInFlight * arenaMb * kMiB,
                    VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
                        VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                    hostMem, true, "per-frame arena"))
    return false;
  g_sw.noTexBatch = On("TG_VK_NO_TEX_BATCH");
  // Exists just for the pre-zero arm, at 54 MiB per frame in flight. InitTargets therefore reads
  // g_sw.prezero before calling this.
  if (g_sw.prezero &&
      !CreateBuffer(R->sharedSubArena, R->framesInFlight * 54 * kMiB,
                    VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, hostMem, true, "shared sub-arena"))
    return false;
  // The 96 MiB are the three 32 MiB regions that CreateUploadRing hands to its slots; changing the
  // slot count or region size means changing this too.
  if (!CreateBuffer(R->staging, 96 * kMiB, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, hostMem, false,
                    nullptr))
    return false;
  return CreateBuffer(R->readback, readbackBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                      ReadbackMemoryProps(), false, nullptr);
}

// Gives each of the three slots its own command buffer, fence and staging region, so one batch can
// be filled while earlier ones are still being copied by the GPU. The fences start unsignalled, so
// a wait makes sense just after a submission.
bool CreateUploadRing() {
  g_sw.texFlushWait = On("TG_VK_TEX_FLUSH_WAIT");
  for (uint32_t i = 0; i < 3; ++i) {
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = R->commandPool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkResult r = vkAllocateCommandBuffers(R->device, &ai, &g_texSlots[i].cmd);
    if (r != VK_SUCCESS) {
      VkFailed("vkAllocateCommandBuffers (texture upload slot)", r);
      return false;
    }
    VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    r = vkCreateFence(R->device, &fi, nullptr, &g_texSlots[i].fence);
    if (r != VK_SUCCESS) {
      VkFailed("vkCreateFence (texture upload slot)", r);
      return false;
    }
    // Regions start at 0, 32 and 64 MiB, and the last one ends exactly at the end of the 96 MiB
    // staging buffer.
    g_texSlots[i].stagingOffset = i * 32 * kMiB;
    NameObject(uint64_t(g_texSlots[i].cmd), VK_OBJECT_TYPE_COMMAND_BUFFER, "texture upload slot %u",
               i);
  }
  g_texSlot = 0;
  g_stagingCursor = 0;
  std::fprintf(
      stderr,
      "[vk] texture upload ring: %u slots x %llu MB staging, flush %s "
      "(TG_VK_TEX_FLUSH_WAIT=1 is the control arm)\n",
      3u, 32ull,
      g_sw.texFlushWait ? "SUBMITS AND WAITS (part 77 behaviour)" : "submits and does NOT wait");
  return true;
}

// Each frame in flight gets its own present readback and a 64 KiB write-back buffer, so a frame's
// results are not overwritten by the next one. Slots beyond framesInFlight get none.
bool CreateSlotBuffers(uint64_t readbackBytes) {
  for (uint32_t i = 0; i < R->framesInFlight; ++i) {
    if (!CreateBuffer(R->slots[i].presentReadback, readbackBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                      ReadbackMemoryProps(), false, nullptr)) {
      std::fprintf(stderr, "[vk] present readback buffer %u allocation FAILED\n", i);
      return false;
    }
    if (!CreateBuffer(R->slots[i].writebackBuffer, 64 * 1024, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                      ReadbackMemoryProps(), false, nullptr)) {
      std::fprintf(stderr, "[vk] resolve write-back buffer %u allocation FAILED\n", i);
      return false;
    }
  }
  return true;
}

bool TryStore(uint64_t mb, const char* name) {
  // Lives until the function returns, so its scope covers this one allocation and ends before
  // CreateStreamStore decides on a retry.
  RecoverableFailures recoverable;
  return CreateBuffer(R->streamStore, mb * kMiB,
                      VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                          VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                      true, name);
}

// Tries the requested size, then smaller ones, and returns nothing because the renderer can run
// without the store. The default 1024 is followed by 512 and 128; a request of 512 goes straight
// to 128, and one of 128 or less is tried once.
void CreateStreamStore(uint64_t mb) {
  if (!R->persistStreams) return;
  if (TryStore(mb, "cross-frame stream store")) return;
  auto retry = [&](uint64_t to) {
    std::fprintf(stderr,
                 "[vk] the %llu MB cross-frame stream store could not be allocated — retrying at "
                 "%llu MB. It will GROW from there, and a growth is a whole frame of pump time "
                 "(72 ms for a 256 MB step, 329 ms for a 1 GB one); TG_VK_PERSIST_MB=N sets the "
                 "start\n",
                 (unsigned long long)mb, (unsigned long long)to);
    return TryStore(to, "cross-frame stream store (fallback)");
  };
  if (mb > 512 && retry(512)) return;
  if (mb > 128 && retry(128)) return;
  std::fprintf(stderr,
               "[vk] the cross-frame stream store could not be allocated at all — running without "
               "it, which is slower and correct\n");
  // Clearing the flag and the buffer together keeps them in agreement: persistStreams still set
  // after this function means that streamStore was allocated.
  R->persistStreams = false;
  R->streamStore = Buffer{};
}

bool CreateSamplers() {
  VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  si.magFilter = si.minFilter = VK_FILTER_LINEAR;
  si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
  si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
  // Above the length of any real mip chain, so the sampler does not limit which levels are read.
  si.maxLod = 1000.0f;
  if (vkCreateSampler(R->device, &si, nullptr, &R->linearSampler) != VK_SUCCESS) return false;
  // The same structure is reused with the min and mag filters alone changed, so the nearest
  // sampler keeps linear mip blending, repeat addressing and the same maxLod.
  si.magFilter = si.minFilter = VK_FILTER_NEAREST;
  if (vkCreateSampler(R->device, &si, nullptr, &R->nearestSampler) != VK_SUCCESS) return false;
  g_sw.noFetchSamplers = On("TG_VK_NO_FETCH_SAMPLERS");
  std::fprintf(stderr, "[vk] per-fetch samplers %s (aniso device limit %.0fx)\n",
               g_sw.noFetchSamplers ? "OFF (TG_VK_NO_FETCH_SAMPLERS)" : "ON",
               double(R->maxAnisotropy));
  return true;
}

// Takes the size in bytes, as codeSize wants, though the code is passed as 32-bit words. A failure
// comes back as a null handle, which the caller reports without ending bring-up.
VkShaderModule Module(const uint32_t* words, size_t bytes) {
  VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  ci.codeSize = bytes;
  ci.pCode = words;
  VkShaderModule m = VK_NULL_HANDLE;
  RecoverableFailures recoverable;
  if (vkCreateShaderModule(R->device, &ci, nullptr, &m) != VK_SUCCESS) return VK_NULL_HANDLE;
  return m;
}

void CreateBuiltinShaders() {
  R->drawIdModule = Module(kDrawIdFragSpv, kDrawIdFragSpvSize);
  if (!R->drawIdModule)
    std::fprintf(stderr,
                 "[vk] the draw-ID shader module failed to create — TG_VK_DRAW_ID will not work "
                 "this run\n");
  g_sw.nullPs = On("TG_VK_NULL_PS");
  // The null fragment module is built just when its switch is on, so R->nullPsModule is not
  // assigned in an ordinary run.
  if (!g_sw.nullPs) return;
  R->nullPsModule = Module(kNullFragSpv, kNullFragSpvSize);
  if (R->nullPsModule)
    std::fprintf(stderr,
                 "[vk] TG_VK_NULL_PS=1 — EVERY pixel shader is the do-nothing fragment stage this "
                 "run (a GPU measurement arm; the picture is garbage by design)\n");
  else
    std::fprintf(stderr,
                 "[vk] TG_VK_NULL_PS: the null fragment module failed to create — the arm is NOT "
                 "engaged\n");
}

// Writes the linear sampler into the first element of binding 0 in set 3, the set that the dummy
// textures leave out. CreateSamplers must have run, as the handle is read here. The image view and
// layout stay empty because a plain sampler descriptor ignores them.
void WriteSamplerSlot0() {
  VkDescriptorImageInfo ii{R->linearSampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
  VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  w.dstSet = R->sets[3];
  w.descriptorCount = 1;
  w.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
  w.pImageInfo = &ii;
  vkUpdateDescriptorSets(R->device, 1, &w, 0, nullptr);
}

void FirstSwitchBatch() {
  g_sw.texCensus = On("TG_VK_TEX_CENSUS");
  g_sw.dimCensus = On("TG_VK_DIM_CENSUS");
  // Any one of four instruments turns this on, since they share the data it collects.
  g_sw.passInputs = On("TG_VK_PSBIND") || On("TG_VK_DRAW_CENSUS") || On("TG_VK_RESOLVE_TRACE") ||
                    On("TG_CAPTURE_KEY");
  g_sw.copyCensus = On("TG_VK_COPY_CENSUS");
  Notice(g_sw.copyCensus,
         "[vk] TG_VK_COPY_CENSUS=1 — resolve-copy produced-vs-sampled census ARMED (part 90 item "
         "2; a diagnostic arm)\n");
  // An unset variable gives 0.
  g_sw.dimDisagree = uint32_t(EnvU64("TG_VK_DIM_DISAGREE", 0));
  g_sw.noTexRevalidate = On("TG_VK_NO_TEX_REVALIDATE");
  g_sw.texGuard = On("TG_VK_TEX_GUARD");
  g_sw.texGuardEveryFetch = On("TG_VK_TEX_GUARD_EVERY_FETCH");
  g_sw.noConstMemo = On("TG_VK_NO_CONST_MEMO");
  g_sw.fetchMemoCensus = On("TG_VK_FETCH_MEMO_CENSUS");
  Notice(g_sw.fetchMemoCensus,
         "[vk] TG_VK_FETCH_MEMO_CENSUS=1 \xe2\x80\x94 every draw counts whether the vertex fetch "
         "constants and their version moved since the last draw. A DIAGNOSTIC ARM.\n");
  g_sw.resolveSplitCensus = On("TG_VK_RESOLVE_SPLIT_CENSUS");
}

// Each branch names one reason to stay serial, and the first that applies is the one reported, so
// their order decides the message when several hold. Just the last branch sets R->parallelRecord
// and sizes the chunk.
void DecideParallelRecord() {
  if (On("TG_VK_NO_PAR_RECORD")) {
    std::fprintf(stderr,
                 "[vk] TG_VK_NO_PAR_RECORD=1 — parallel record OFF (the part-88 serial recorder, "
                 "same binary)\n");
  } else if (NoDriverRecord()) {
    std::fprintf(stderr,
                 "[vk] parallel record OFF: TG_VK_NO_DRIVER_RECORD is set and the two instruments "
                 "measure the same calls\n");
  } else if (!DrawPath_HasChunkRecorder()) {
    std::fprintf(stderr,
                 "[vk] parallel record OFF: the draw path has no chunk recorder — every draw is "
                 "recorded serially; the %u guard workers hash and pre-zero only\n",
                 GuardPoolWorkers());
  } else if (GuardPoolWorkers() == 0) {
    std::fprintf(stderr,
                 "[vk] parallel record OFF: no worker pool (TG_WORKERS=0 or "
                 "TG_VK_NO_PARALLEL_GUARD) — the serial path is the control arm, not a degraded "
                 "mode\n");
  } else if (GpuStatsOn()) {
    std::fprintf(stderr,
                 "[vk] parallel record OFF: TG_VK_GPU_STATS is set and a pipeline-statistics query "
                 "cannot span the worker chunks — the census runs on the serial recorder (same "
                 "draws, same order; the wall time is the part-88 recorder's)\n");
  } else {
    R->parallelRecord = true;
    // A chunk above 0; anything else keeps 512 (a value that is no number with a warning).
    R->recordChunk = uint32_t(Env_Number("TG_VK_RECORD_CHUNK", 512, 0, 0xFFFFFFFFu));
    if (R->recordChunk == 0) R->recordChunk = 512;
    // Room for a full chunk is set aside up front, so filling it does not reallocate the list.
    R->captures.reserve(R->recordChunk);
    std::fprintf(stderr,
                 "[vk] parallel command recording ON (default since part 89): chunks of %u draws "
                 "to %u shared guard-pool workers, resolve serial, order gated. "
                 "TG_VK_NO_PAR_RECORD=1 is the control arm; TG_VK_RECORD_CHUNK=N tunes.\n",
                 R->recordChunk, GuardPoolWorkers());
  }
}

void SecondSwitchBatch() {
  g_sw.bindRunCensus = On("TG_VK_BIND_RUN_CENSUS");
  g_sw.scissor1px = On("TG_VK_SCISSOR_1PX");
  g_sw.tri1 = On("TG_VK_TRI1");
  Notice(g_sw.tri1,
         "[vk] TG_VK_TRI1=1 — every draw issues at most its first primitive this run (a GPU "
         "measurement arm; the picture is garbage by design)\n");
  Notice(g_sw.scissor1px,
         "[vk] TG_VK_SCISSOR_1PX=1 — every draw's scissor is 1x1 this run (a GPU measurement "
         "arm; the picture is garbage by design)\n");
  g_sw.guardCensus = On("TG_VK_GUARD_CENSUS");
  g_sw.noBindBatch = On("TG_VK_NO_BIND_BATCH");
  g_sw.verifyBindBatchPoison = On("TG_VK_VERIFY_BIND_BATCH_POISON");
  // Poison implies verify, because a deliberately wrong value proves nothing unless the check is
  // running. The poison switch is therefore read first; the constant memo and flat cache pairs
  // below follow the same rule.
  g_sw.verifyBindBatch = On("TG_VK_VERIFY_BIND_BATCH") || g_sw.verifyBindBatchPoison;
  g_sw.streamDedupCensus = On("TG_VK_STREAM_DEDUP_CENSUS");
  g_sw.pardrawCensus = On("TG_VK_PARDRAW_CENSUS");
  Notice(g_sw.pardrawCensus,
         "[vk] TG_VK_PARDRAW_CENSUS=1 — the per-draw MUTATION census is ON (part 111 §3, item B's "
         "ask-first step). It counts the shared-state reads and writes on the per-draw path and "
         "TIMES the low-frequency mutations. A DIAGNOSTIC ARM: never quote a frame time from this "
         "run.\n");
  g_sw.reuseCensus = On("TG_VK_REUSE_CENSUS");
  Notice(g_sw.reuseCensus,
         "[reuse] TG_VK_REUSE_CENSUS=1 — the cross-frame draw-identity census is ON (TG lead 2's "
         "ask-first step). A DIAGNOSTIC ARM: it hashes ~0.5-1 KB of registers per draw on the "
         "pump thread. NEVER quote a frame time from this run.\n");
  g_sw.paletteCensus = On("TG_VK_PALETTE_EXTENT_CENSUS");
  Notice(g_sw.paletteCensus,
         "[palcensus] TG_VK_PALETTE_EXTENT_CENSUS=1 — the bone-palette bounded-gather census is "
         "ON (part 88 step 0). A DIAGNOSTIC ARM; it changes no copy and no frame time from this "
         "run is quotable.\n");
  g_sw.verifyConstMemoPoison = On("TG_VK_VERIFY_CONST_MEMO_POISON");
  g_sw.verifyConstMemo = On("TG_VK_VERIFY_CONST_MEMO") || g_sw.verifyConstMemoPoison;
  g_sw.noFlatCache = On("TG_VK_NO_FLAT_CACHE");
  g_sw.verifyFlatCachePoison = On("TG_VK_VERIFY_FLAT_CACHE_POISON");
  g_sw.verifyFlatCache = On("TG_VK_VERIFY_FLAT_CACHE") || g_sw.verifyFlatCachePoison;
}

// Must follow FirstSwitchBatch: the notices about per-fetch guarding and revalidation report
// switches that were read there.
void ThirdSwitchBatch() {
  if (Env_Present("TG_VK_TEX_GUARD_BYTES")) {
    g_texGuardBytes = Targets_TexGuardBytesSwitch();
    std::fprintf(stderr,
                 "[vk] TG_VK_TEX_GUARD_BYTES=%zu — the texture content guard is exact to that many "
                 "bytes and samples 8 spread blocks above it (default 16384)\n",
                 size_t(g_texGuardBytes));
  }
  Notice(g_sw.texGuardEveryFetch,
         "[vk] TG_VK_TEX_GUARD_EVERY_FETCH — the texture content guard runs on EVERY fetch, not "
         "once a frame per entry (the pre-part-47 cadence)\n");
  g_sw.texGuardPoison = On("TG_VK_TEX_GUARD_POISON");
  Notice(g_sw.texGuardPoison,
         "[vk] texture guard POISONED — the changed share must now read 100.0%; anything else "
         "means the census cannot fire\n");
  // Inverted on purpose: revalidation is the default, so the notice appears unless
  // TG_VK_NO_TEX_REVALIDATE is set.
  Notice(!g_sw.noTexRevalidate,
         "[vk] texture cache REVALIDATES on content: a cache hit whose guest bytes changed is "
         "re-uploaded in place\n");
  g_sw.texRefreshAll = On("TG_VK_TEX_REFRESH_ALL");
  Notice(g_sw.texRefreshAll,
         "[vk] EVERY texture is re-read on EVERY fetch (TG_VK_TEX_REFRESH_ALL) — a picture arm, "
         "ruinously slow, and the cache cannot serve a stale image under it\n");
  g_profileOn = On("TG_VK_PROFILE");
  if (g_profileOn) {
    // Runs before the notice below, which uses the clock cost in g_profNowNs10. That value is in
    // tenths of a nanosecond and counts twice per scope: 250 with 4 extra scopes gives 250 * 2 * 4
    // / 10 = 200 ns per draw.
    CalibrateProfNow();
    g_sw.profileExtraScopes = uint32_t(EnvU64("TG_VK_PROFILE_EXTRA_SCOPES", 0));
    if (g_sw.profileExtraScopes > 0)
      std::fprintf(stderr,
                   "[vkprof] TG_VK_PROFILE_EXTRA_SCOPES=%u — the positive control for the "
                   "instrument line; `other`'s residual must rise by about %.0f ns/draw and no "
                   "named phase may move\n",
                   g_sw.profileExtraScopes,
                   double(g_profNowNs10) * 2 * g_sw.profileExtraScopes / 10.0);
  }
  g_sw.streamCensus = uint32_t(EnvU64("TG_VK_STREAM_CENSUS", 0));
  // Depends on g_profileOn, decided just above. Resetting the value to 0 keeps code that tests it
  // from gathering numbers with no window to report them.
  if (g_sw.streamCensus && !g_profileOn) {
    std::fprintf(stderr,
                 "[vk] TG_VK_STREAM_CENSUS needs TG_VK_PROFILE — it reports through that window; "
                 "census OFF\n");
    g_sw.streamCensus = 0;
  }
  g_sw.streamCensusPoison = On("TG_VK_STREAM_CENSUS_POISON");
  Notice(g_sw.streamCensusPoison,
         "[vk] stream census POISONED — the content check must now read 0.0%; anything else "
         "means it cannot fail\n");
}
}  // namespace

// Maps the variable's text to 1, 2 or 3 frames. No text gives 2 silently and an unreadable one
// gives 2 with a message; "0" becomes 1 and "5" becomes 3.
uint32_t FramesInFlightFrom(const char* text) {
  if (!text) return 2;
  // Read as an unsigned 32-bit number, so a negative count wraps far above 3.
  const bool negative = text[0] == '-';
  uint64_t value = 0;
  if (!Env_ParseNumber(text + (negative ? 1 : 0), 0, UINT64_MAX, &value)) {
    std::fprintf(stderr,
                 "[env] TG_VK_FRAMES_IN_FLIGHT=%s is not a whole number in 0..4294967295 — using "
                 "2\n",
                 text);
    return 2;
  }
  // For "-1" the subtraction wraps in 64 bits and the cast leaves 4294967295, which the next line
  // limits to 3.
  const uint32_t n = uint32_t(negative ? 0 - value : value);
  return n == 0 ? 1 : n > 3 ? 3 : n;
}

uint64_t TexGuardBytesFrom(uint64_t value) {
  // Clearing the low three bits rounds down to a multiple of 8: 100 gives 96 and 79 gives 72,
  // while 71 falls to 64. Small values, 0 included, also end at 64.
  const uint64_t v = value & ~7ull;
  return v < 72 ? 64 : v;
}

// Both sizes are scaled by the internal resolution and the larger is taken at 4 bytes per pixel.
// For a 1280x720 title at 1280x720, 4096 * 1024 = 4194304 pixels beats 921600, so the result is 16
// MiB. Each side is divided before the two are multiplied, which matches the whole-pixel size of a
// surface.
uint64_t ReadbackBytes(uint32_t titleW, uint32_t titleH, uint32_t w, uint32_t h) {
  const uint64_t a = uint64_t(uint32_t(4096 * w / 1280)) * uint32_t(1024 * h / 720);
  const uint64_t b = uint64_t(uint32_t(titleW * w / 1280)) * uint32_t(titleH * h / 720);
  return 4 * (a > b ? a : b);
}

// Runs bring-up once the device exists and returns false at the first required step that fails,
// before g_active is set. The order matters: later steps read sizes, counts and switches that
// earlier ones stored in R and g_sw.
bool InitTargets() {
  static const bool smallEdram = Env_Present("TG_VK_SMALL_EDRAM");
  R->edramWidth = R->titleWidth;
  // At least 1024 rows unless the small switch is on: a 720-row title gets 1024, or 720 with
  // TG_VK_SMALL_EDRAM. CreateTargets reads both sides, so they are set first.
  R->edramHeight = smallEdram ? R->titleHeight : (R->titleHeight > 1024 ? R->titleHeight : 1024);
  const Resolution res = InternalRes();
  if (!CreateTargets(res.width, res.height)) {
    std::fprintf(stderr, "[vk] render target creation FAILED\n");
    return false;
  }
  CheckDepthSampling();
  const uint64_t arenaMb = EnvU64("TG_VK_ARENA_MB", 128);
  const uint64_t persistMb = EnvU64("TG_VK_PERSIST_MB", 1024);
  // Decided before CreateStreamStore, which returns at once when this is false and clears it
  // itself if no size can be allocated.
  R->persistStreams = !On("TG_VK_NO_PERSIST_STREAMS");
  ReadStreamGuard();
  DecideFramesInFlight();
  g_sw.prezero = On("TG_VK_PREZERO");
  Notice(g_sw.prezero,
         "[vk] TG_VK_PREZERO=1 — the shared-block pre-zero is ON (part 111 B1). MEASURED A NULL "
         "on this box: the memset leaves the pump and the frame does not move. An arm, not a "
         "default.\n");
  g_sw.prezeroPoison = On("TG_VK_PREZERO_POISON");
  Notice(g_sw.prezeroPoison,
         "[vk] TG_VK_PREZERO_POISON=1 — the pre-zero writes 0xAA instead of 0. THE PICTURE MUST "
         "BREAK; if it does not, the fast path never engaged and every number from it is "
         "meaningless\n");
  const uint64_t readbackBytes =
      ReadbackBytes(R->titleWidth, R->titleHeight, res.width, res.height);
  if (!CreateBigBuffers(arenaMb, readbackBytes)) {
    std::fprintf(stderr, "[vk] buffer allocation FAILED\n");
    return false;
  }
  if (!CreateUploadRing()) return false;
  if (!CreateSlotBuffers(readbackBytes)) return false;
  // No result to check: a missing store shows up as persistStreams being false.
  CreateStreamStore(persistMb);
  CreateStoreMirror();
  if (!CreateSamplers()) return false;
  CreateBuiltinShaders();
  static const VkImageViewType kViews[4] = {VK_IMAGE_VIEW_TYPE_2D, VK_IMAGE_VIEW_TYPE_3D,
                                            VK_IMAGE_VIEW_TYPE_CUBE, VK_IMAGE_VIEW_TYPE_1D};
  // Layers and sets line up with kViews by index. A cube view needs six layers, and set 3 is
  // skipped because it holds samplers.
  static const uint32_t kLayers[4] = {1, 1, 6, 1}, kSets[4] = {0, 1, 2, 4};
  for (int i = 0; i < 4; ++i)
    if (!CreateDummy(R->dummies[i], kViews[i], kLayers[i], kSets[i])) {
      std::fprintf(stderr, "[vk] dummy texture creation FAILED\n");
      return false;
    }
  WriteSamplerSlot0();
  // The shader table has to be loaded before its size is taken and before the pipelines are
  // prewarmed.
  if (!LoadShaders()) return false;
  R->shaderCount = ShaderTableSize();
  PrewarmPipelines();
  MarkBootDone();
  PipelineStats_Publish();
  // Dividing by 320 instead of 1280 yields four elements per pixel, so a row holds RGBA bytes:
  // 1280 * 1280 / 320 = 5120, times 720 rows. The mask keeps each row a whole number of pixels
  // when the scaled width is not exact.
  R->windowPixels.resize(size_t((R->titleWidth * res.width / 320) & ~3u) *
                         (R->titleHeight * res.height / 720));
  FirstSwitchBatch();
  DecideParallelRecord();
  SecondSwitchBatch();
  ReserveCacheTables();
  ThirdSwitchBatch();
  // Set after the last step that can fail, so a bring-up that returned false has not marked the
  // renderer active.
  g_active = true;
  std::fprintf(stderr, "[vk] renderer UP: %ux%u target, %zu shaders\n", R->titleWidth,
               R->titleHeight, R->shaderCount);
  const uint32_t scale = ResScale();
  if (scale != 1) {
    // At 2560x1440 with a 1280x720 title this gives 2560x1440, and the readback line shows 2560 *
    // 1440 * 4 / 1048576, about 14.1 MB per frame.
    const uint32_t hw = R->titleWidth * res.width / 1280, hh = R->titleHeight * res.height / 720;
    std::fprintf(stderr,
                 "[vk] internal resolution %ux%u (%ux the title's own 1280x720): the guest's "
                 "geometry is unchanged and the rasterisation target is not. The present readback "
                 "is %ux the bytes — %.1f MB/frame — so read `readback` in TG_VK_PROFILE before "
                 "quoting a frame time.\n",
                 hw, hh, scale, scale * scale, double(hw) * hh * 4 / double(1 << 20));
  }
  if (g_profileOn) std::fprintf(stderr, "[vkprof] frame CPU profile ON\n");
  return true;
}

// Opens CreateTargets, which is private to this file, to other code. The arguments are the
// internal resolution and not the EDRAM size, which still comes from R.
bool CreateEdramTargets(uint32_t width, uint32_t height) { return CreateTargets(width, height); }
