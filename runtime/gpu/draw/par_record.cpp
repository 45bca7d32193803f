// Parallel command recording. The draw spine captures draws instead of recording them; every
// `chunkDraws` captures become a chunk that a guard worker records into a primary command
// buffer of its own pool while the draw thread goes on. The frame's submission lists the
// recording thread's buffers and the chunks' buffers in capture order, so the device sees the
// serial order. The draw thread never waits for a worker until the swap.
#include "runtime/gpu/draw/par_record.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/fatal.h"
#include "runtime/gpu/draw/draw_internal.h"
#include "runtime/gpu/draw/guard_pool.h"
#include "runtime/gpu/draw_path.h"
#include "runtime/gpu/draw_stats.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"

namespace {
// Based on the steady clock, so the difference of two readings is a true duration even if the wall
// clock is changed in between; the swap times its wait with it.
uint64_t NowNs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

ParRecDevice g_dev = ParRec_DefaultDevice();

// Entries below `used` are taken for the current frame and the rest are free. A recorder reset
// sets `used` back to zero without freeing, so a list grows to the need of its busiest frame and
// stays there.
struct CbList {
  std::vector<VkCommandBuffer> buffers;
  uint32_t used = 0;
};
// Pool p of slot s is touched only by the thread that owns p (worker p, or the recording
// thread for pool 8), and by the recording thread between frames.
struct Resources {
  VkCommandPool pools[kParRecFrameSlots][kParRecPools] = {};
  CbList lists[kParRecFrameSlots][kParRecPools];
  // Held by pointer because the queue and the frame's segments keep raw chunk addresses, which
  // must survive growth of the vector. Chunks are reused between frames, so their own vectors keep
  // their capacity.
  std::vector<std::unique_ptr<ParRecChunk>> chunks[kParRecFrameSlots];
  uint32_t chunksUsed[kParRecFrameSlots] = {};
};
Resources g_res;

// The chunk queue. A chunk pointer is written before the queued count that covers it is
// released; a claim is a compare-and-swap on `claim`, whose high half is the frame's
// generation: a worker that read the word before a frame's reset cannot move the next
// frame's index (it would take a chunk not yet queued there, and that chunk would never be
// recorded). `done` counts recorded chunks.
struct Queue {
  ParRecChunk* chunks[kParRecMaxChunks] = {};
  std::atomic<uint32_t> queued{0}, done{0};
  std::atomic<uint64_t> claim{0};
  // Frame slot whose pools the queued chunks are recorded into. The hand-off stores it before it
  // releases `queued`, which is why a relaxed load after a successful claim is enough.
  std::atomic<uint32_t> slot{0};
  uint32_t generation = 0;  // recording thread only
};
Queue g_queue;

// Tests only: run inside a claim between its check and its compare-and-swap.
std::atomic<void (*)(void*)> g_claimPause{nullptr};
void* g_claimPauseCtx = nullptr;

// Fingerprint lists of the instances the recording thread recorded (order gate only).
std::deque<std::vector<uint64_t>> g_inlineLists;

// When false, g_testPool is used as it stands; null there means no workers, so each hand-off is
// recorded inline.
bool g_useProcessPool = true;
GuardPool* g_testPool = nullptr;
// TG_VK_NO_STATE_CACHE as the recording thread read it: workers never read the switches.
std::atomic<bool> g_noCache{false};
// Test overrides: -1 follows the environment, 0 forces the switch off and a positive value forces
// it on.
int g_noDriverRecordForced = -1, g_orderGateForced = -1;

struct Counters {
  std::atomic<uint64_t> chunks[kParRecPools] = {};
  std::atomic<uint64_t> swapRecorded{0}, swapWaitNs{0};
  // Recording thread only.
  uint64_t captures = 0, inlineOverflows = 0, tailInstances = 0, tailDraws = 0, emptyInstances = 0,
           bindOverflows = 0;
  // Indexed in the order of the hit counts of ParRec_RecordInstance. The first two are running
  // totals; `frameInlineHits` is cleared by the swap once it has gone into the named counters.
  uint64_t inlineHits[8] = {}, chunkHits[8] = {}, frameInlineHits[8] = {};
};
Counters g_count;

GuardPool* Pool() { return g_useProcessPool ? GuardPool_Process() : g_testPool; }

[[noreturn]] void Fatal(const char* call, VkResult r) {
  std::fprintf(stderr, "[vk] parallel record: %s failed: %d\n", call, int(r));
  // The line must reach the log file before the process ends.
  TgFatalAbort();
}

// One-time submit fits the life of these buffers: each recording serves one submission, and a
// buffer becomes free again only when its whole pool is reset.
void BeginOneTime(VkCommandBuffer cb) {
  VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  const VkResult r = g_dev.BeginCommandBuffer(cb, &bi);
  if (r != VK_SUCCESS) Fatal("vkBeginCommandBuffer", r);
}

void EndCb(VkCommandBuffer cb) {
  const VkResult r = g_dev.EndCommandBuffer(cb);
  if (r != VK_SUCCESS) Fatal("vkEndCommandBuffer", r);
}

void AddHits(uint64_t* into, const uint64_t* hits) {
  for (int i = 0; i < 8; ++i) into[i] += hits[i];
}

// Opens the fingerprint list of an inline instance and enters it in the frame's order at once, so
// that it lines up with the lists of the chunks around it. The deque matters: growth at its end
// leaves earlier elements in place, and `orderLists` holds their addresses.
std::vector<uint64_t>* NewInlineList() {
  if (!OrderGateArmed()) return nullptr;
  g_inlineLists.emplace_back();
  R->orderLists.push_back(&g_inlineLists.back());
  return &g_inlineLists.back();
}

// An instance of the recording thread on the current recording command buffer, with the
// pending clears when it is the pass's first.
void RecordOnRecordingThread(const char* clearCounter) {
  g_noCache.store(DrawSw().noStateCache, std::memory_order_relaxed);
  // Only the first instance may clear. Later ones load what earlier ones stored, so a clear
  // repeated there would wipe draws already made.
  const bool first = R->parRecInstances == 0 && !R->pendingClears.empty();
  uint64_t hits[8] = {};
  ParRec_RecordInstance(R->cmd, R->captures.data(), R->captures.size(), R->passColorView,
                        R->passDepthView, R->passWidth, R->passHeight, NewInlineList(), hits,
                        first ? R->pendingClears.data() : nullptr,
                        first ? R->pendingClears.size() : 0);
  AddHits(g_count.inlineHits, hits);
  AddHits(g_count.frameInlineHits, hits);
  if (first) {
    TG_COUNT_NAMED(clearCounter);
    R->pendingClears.clear();
  }
  ++R->parRecInstances;
  R->captures.clear();
}

void RecordClaimed(uint32_t index, uint32_t pool) {
  ParRecChunk* chunk = g_queue.chunks[index];
  ParRec_RecordChunk(pool, *chunk, g_queue.slot.load(std::memory_order_relaxed));
  // Counted only once the chunk is fully recorded. The release half of this step publishes the
  // chunk's command buffer and hits to the swap, which loads `done` with acquire before it reads
  // either.
  g_queue.done.fetch_add(1, std::memory_order_acq_rel);
}

// One claim by compare-and-swap: the index claimed, or -1 when every queued chunk is taken.
int64_t Claim() {
  uint64_t w = g_queue.claim.load(std::memory_order_acquire);
  // The low half of the word is the next index. A failed exchange reloads `w`, so the test against
  // `queued` is repeated with the fresh index.
  for (;;) {
    if (uint32_t(w) >= g_queue.queued.load(std::memory_order_acquire)) return -1;
    if (void (*pause)(void*) = g_claimPause.load(std::memory_order_acquire)) pause(g_claimPauseCtx);
    // Say a worker read index 3 with four chunks queued and then stalled through a reset. After
    // three claims in the next frame the index is 3 again, but the generation differs, so the
    // stale exchange fails. Adding one cannot carry into the generation, as the index stops at 256
    // at most.
    if (g_queue.claim.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel))
      return int64_t(w & 0xFFFFFFFFu);
  }
}

// The frame's captures go to the profiler's figures once, at the swap.
void PublishCaptures() {
  g_drawProf[kParCaptured].fetch_add(g_count.captures, std::memory_order_relaxed);
  // Zeroed after the add so that each capture is counted once; ParRec_Stats sums both parts and is
  // therefore right in mid-frame too.
  g_count.captures = 0;
}

// The environment is read at the first call and the answer kept, so the warning prints once and
// later changes of the variable have no effect.
bool NoDriverRecordEnv() {
  static const bool on = [] {
    const bool set = Env_Present("TG_VK_NO_DRIVER_RECORD");
    if (set)
      std::fprintf(stderr,
                   "[vk] TG_VK_NO_DRIVER_RECORD=1 \xe2\x80\x94 DESTRUCTIVE CEILING PROBE. Every "
                   "vkCmd* in the record path is skipped; all decode, uploads and caches still "
                   "run. NOTHING WILL BE DRAWN. Read `record` from TG_VK_PROFILE and read nothing "
                   "else \xe2\x80\x94 frame time here is meaningless.\n");
    return set;
  }();
  return on;
}

const GuardChunkHooks kHooks{[](void*) { return ParRec_Unclaimed(); },
                             [](void*, uint32_t worker) { return ParRec_ClaimOne(worker); },
                             nullptr};
}  // namespace

ParRecDevice ParRec_DefaultDevice() {
  return ParRecDevice{vkCreateCommandPool,  vkAllocateCommandBuffers, vkResetCommandPool,
                      vkBeginCommandBuffer, vkEndCommandBuffer,       vkCmdBeginRendering,
                      vkCmdEndRendering,    vkCmdClearAttachments};
}

void ParRec_SetDevice(const ParRecDevice& device) { g_dev = device; }

void ParRec_SetClaimPauseForTesting(void (*pause)(void*), void* ctx) {
  // The context goes first: a claim that sees the new function through its acquire load then sees
  // the matching context as well.
  g_claimPauseCtx = ctx;
  g_claimPause.store(pause, std::memory_order_release);
}

void ParRec_UsePool(GuardPool* pool) {
  g_useProcessPool = false;
  g_testPool = pool;
}

void ParRec_UseProcessPool() {
  g_useProcessPool = true;
  g_testPool = nullptr;
}

bool NoDriverRecord() {
  // A forced value is tested first, so a test that sets one neither reads the environment nor
  // triggers the warning.
  if (g_noDriverRecordForced >= 0) return g_noDriverRecordForced != 0;
  return NoDriverRecordEnv();
}

void DrawPath_SetNoDriverRecordForTesting(int on) { g_noDriverRecordForced = on; }

void DrawPath_SkipRecordCall() {
  TG_COUNT("draw: record call skipped (TG_VK_NO_DRIVER_RECORD)");
  g_drawReport[kRepNoDriverRecordSkipped].fetch_add(1, std::memory_order_relaxed);
}

// A plain int that workers read through OrderGateArmed, so it may change only while no chunk is
// being recorded.
void DrawPath_SetOrderGateForTesting(int on) { g_orderGateForced = on; }

bool OrderGateArmed() {
  if (g_orderGateForced >= 0) return g_orderGateForced != 0;
  static const bool on = [] {
    const bool set = Env_Present("TG_VK_ORDER_GATE");
    if (set)
      std::fprintf(stderr,
                   "[order] TG_VK_ORDER_GATE=1 \xe2\x80\x94 the draw-order gate is ARMED (one "
                   "uint64 per draw; the serial path must always pass)\n");
    return set;
  }();
  return on;
}

bool DrawPath_HasChunkRecorder() {
  // The process pool takes its chunk hooks when the first swap creates it; this is asked at
  // bring-up, before any swap.
  static const bool registered = (GuardPool_SetChunkHooks(kHooks), true);
  return registered;
}

uint64_t ParRec_Fingerprint(uint32_t drawIndex, VkPipeline pipeline, uint32_t prim,
                            uint32_t indexCount, uint32_t guestBaseVertex, uint32_t indexAddress,
                            uint64_t vsHash, uint64_t psHash) {
  // Two 32-bit values share a word without overlap: prim 4 with 6 indices becomes
  // 0x0000000400000006. The pipeline enters by its handle value, so fingerprints are comparable
  // only within one run.
  const uint64_t words[6] = {drawIndex,
                             uint64_t(reinterpret_cast<uintptr_t>(pipeline)),
                             (uint64_t{prim} << 32) | indexCount,
                             (uint64_t{guestBaseVertex} << 32) | indexAddress,
                             vsHash,
                             psHash};
  // Each step xors a word in and multiplies by an odd constant modulo 2^64, which is reversible.
  // Two draws that differ in exactly one word therefore never share a fingerprint.
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint64_t x : words) h = (h ^ x) * 0x100000001b3ull;
  return h;
}

// Takes no lock, because Vulkan wants a command pool used by one thread at a time and the caller
// must own this one. With growth by 8, a pool's first call allocates eight buffers, the next seven
// only advance `used`, and a ninth in the same frame allocates eight more. The returned count
// includes the buffer handed out.
ParRecCb ParRec_AcquireCb(uint32_t frameSlot, uint32_t pool) {
  VkCommandPool& vkPool = g_res.pools[frameSlot][pool];
  if (vkPool == VK_NULL_HANDLE) {
    VkCommandPoolCreateInfo ci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    ci.queueFamilyIndex = R->queueFamily;
    const VkResult r = g_dev.CreateCommandPool(R->device, &ci, nullptr, &vkPool);
    if (r != VK_SUCCESS) {
      vkPool = VK_NULL_HANDLE;
      Fatal("vkCreateCommandPool", r);
    }
  }
  CbList& list = g_res.lists[frameSlot][pool];
  if (list.used == list.buffers.size()) {
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = vkPool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = kParRecGrowBy;
    VkCommandBuffer added[kParRecGrowBy] = {};
    const VkResult r = g_dev.AllocateCommandBuffers(R->device, &ai, added);
    if (r != VK_SUCCESS) Fatal("vkAllocateCommandBuffers", r);
    list.buffers.insert(list.buffers.end(), added, added + kParRecGrowBy);
  }
  const VkCommandBuffer cb = list.buffers[list.used++];
  return {cb, list.used};
}

void ParRec_RecordInstance(VkCommandBuffer cb, const DrawCapture* captures, size_t count,
                           VkImageView colourView, VkImageView depthView, uint32_t width,
                           uint32_t height, std::vector<uint64_t>* fingerprints, uint64_t hits[8],
                           const PendingClear* clears, size_t clearCount) {
  BeginLoadStoreRendering(g_dev.CmdBeginRendering, cb, colourView, depthView, width, height);

  // The clears run inside the rendering scope, after the load and before the first draw, so pixels
  // outside their rectangles keep what earlier work stored.
  for (size_t i = 0; i < clearCount; ++i) {
    const PendingClear& p = clears[i];
    VkClearAttachment a{};
    a.aspectMask = p.colour ? VK_IMAGE_ASPECT_COLOR_BIT
                            : VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    a.colorAttachment = 0;
    a.clearValue = p.value;
    const VkClearRect rect{p.rect, 0, 1};
    g_dev.CmdClearAttachments(cb, 1, &a, 1, &rect);
  }

  // Read once so that the whole instance follows one setting. With the cache off, every test below
  // fails, each state a draw uses is sent again and the hit counts stay zero.
  const bool cache = !g_noCache.load(std::memory_order_relaxed);
  for (int i = 0; i < 8; ++i) hits[i] = 0;
  // The instance's state cache: it starts empty, since every instance is its own command
  // buffer or follows work that bound other state.
  VkPipeline pipeline = VK_NULL_HANDLE;
  bool viewportValid = false, scissorValid = false, blendValid = false, stencilValid = false,
       setsBound = false, indexValid = false;
  VkViewport viewport{};
  VkRect2D scissor{};
  uint32_t blend[4] = {}, stencil[3] = {};
  bool vValid[16] = {};
  VkBuffer vBuffer[16] = {};
  uint64_t vOffset[16] = {};
  VkBuffer iBuffer = VK_NULL_HANDLE;
  uint64_t iOffset = 0;
  uint32_t iType = 0;
  const VkShaderStageFlags stages = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;

  for (size_t n = 0; n < count; ++n) {
    const DrawCapture& c = captures[n];
    if (!cache || c.pipeline != pipeline) {
      g_dfn.CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, c.pipeline);
      pipeline = c.pipeline;
      // Binding a pipeline whose stencil state is static would leave the dynamic values undefined,
      // so the triple counts as lost after a pipeline change. Viewport, scissor and blend
      // constants are carried across it.
      stencilValid = false;
    } else {
      ++hits[0];
    }
    // Bytes are compared, not numbers: 0.0 against -0.0 counts as a change and costs one extra
    // call, while a NaN with the same bits counts as unchanged.
    if (cache && viewportValid && std::memcmp(&viewport, &c.viewport, sizeof viewport) == 0) {
      ++hits[1];
    } else {
      g_dfn.CmdSetViewport(cb, 0, 1, &c.viewport);
      viewport = c.viewport;
      viewportValid = true;
    }
    if (cache && scissorValid && std::memcmp(&scissor, &c.scissor, sizeof scissor) == 0) {
      ++hits[2];
    } else {
      g_dfn.CmdSetScissor(cb, 0, 1, &c.scissor);
      scissor = c.scissor;
      scissorValid = true;
    }
    if (cache && blendValid && std::memcmp(blend, c.blend, sizeof blend) == 0) {
      ++hits[3];
    } else {
      // The capture holds the constants as bit patterns. Copying the bytes keeps them, where an
      // assignment would convert the integer values to floats.
      float f[4];
      std::memcpy(f, c.blend, sizeof f);
      g_dfn.CmdSetBlendConstants(cb, f);
      std::memcpy(blend, c.blend, sizeof blend);
      blendValid = true;
    }
    if (c.stencilEnabled) {
      const uint32_t triple[3] = {c.stencilReference, c.stencilCompareMask, c.stencilWriteMask};
      if (cache && stencilValid && std::memcmp(stencil, triple, sizeof triple) == 0) {
        ++hits[4];
      } else {
        g_dfn.CmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, triple[0]);
        g_dfn.CmdSetStencilCompareMask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, triple[1]);
        g_dfn.CmdSetStencilWriteMask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, triple[2]);
        std::memcpy(stencil, triple, sizeof triple);
        stencilValid = true;
      }
    }
    // Sets and layout are the same for all draws of the instance, so one bind serves them all. The
    // push constants below are sent for each draw without a cache test.
    if (cache && setsBound) {
      ++hits[5];
    } else {
      g_dfn.CmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, R->pipelineLayout, 0,
                                  R->setCount, R->sets, 0, nullptr);
      setsBound = true;
    }
    g_dfn.CmdPushConstants(cb, R->pipelineLayout, stages, 0, sizeof c.push, c.push);
    // Runs of consecutive changed bindings, each one bind call.
    const uint32_t bindings = c.bindingCount < 16 ? c.bindingCount : 16;
    uint32_t runStart = 0, runLength = 0;
    // The loop takes one step past the last binding so that a run reaching the end is still
    // flushed. With four bindings of which only number 2 is unchanged, step 2 binds 0 and 1 in one
    // call and step 4 binds 3 alone.
    for (uint32_t b = 0; b <= bindings; ++b) {
      const bool unchanged = b < bindings && cache && vValid[b] &&
                             vBuffer[b] == c.vertexBuffers[b] && vOffset[b] == c.vertexOffsets[b];
      if (b < bindings && unchanged) ++hits[6];
      if (b < bindings && !unchanged) {
        if (runLength == 0) runStart = b;
        ++runLength;
        vValid[b] = true;
        vBuffer[b] = c.vertexBuffers[b];
        vOffset[b] = c.vertexOffsets[b];
        continue;
      }
      if (runLength != 0) {
        VkDeviceSize offsets[16];
        for (uint32_t k = 0; k < runLength; ++k) offsets[k] = c.vertexOffsets[runStart + k];
        g_dfn.CmdBindVertexBuffers(cb, runStart, runLength, c.vertexBuffers + runStart, offsets);
        runLength = 0;
      }
    }
    // Without an index buffer `baseVertex` is the first vertex to draw. In the indexed call it is
    // a signed offset added to each index, hence the cast.
    if (c.indexBuffer != VK_NULL_HANDLE) {
      if (cache && indexValid && iBuffer == c.indexBuffer && iOffset == c.indexOffset &&
          iType == c.indexType) {
        ++hits[7];
      } else {
        g_dfn.CmdBindIndexBuffer(cb, c.indexBuffer, c.indexOffset,
                                 c.indexType ? VK_INDEX_TYPE_UINT32 : VK_INDEX_TYPE_UINT16);
        indexValid = true;
        iBuffer = c.indexBuffer;
        iOffset = c.indexOffset;
        iType = c.indexType;
      }
      g_dfn.CmdDrawIndexed(cb, c.count, 1, 0, int32_t(c.baseVertex), 0);
    } else {
      g_dfn.CmdDraw(cb, c.count, 1, c.baseVertex, 0);
    }
    if (fingerprints) {
      // The draw index is read back out of the push constants, so the fingerprint describes what
      // was recorded for this draw.
      uint32_t drawIndex;
      std::memcpy(&drawIndex, c.push + 24, 4);
      fingerprints->push_back(ParRec_Fingerprint(drawIndex, c.pipeline, c.prim, c.indexCount,
                                                 c.guestBaseVertex, c.indexAddress, c.vsHash,
                                                 c.psHash));
    }
  }
  g_dev.CmdEndRendering(cb);
}

// Runs on the thread that owns `pool`: a worker, or the recording thread when the swap helps out.
// Targets, size and clears come from the chunk and not from `R`, whose pass fields may describe a
// later pass by now.
void ParRec_RecordChunk(uint32_t pool, ParRecChunk& chunk, uint32_t frameSlot) {
  const ParRecCb got = ParRec_AcquireCb(frameSlot, pool);
  BeginOneTime(got.cb);
  ParRec_RecordInstance(got.cb, chunk.captures.data(), chunk.captures.size(), chunk.colourView,
                        chunk.depthView, chunk.width, chunk.height,
                        OrderGateArmed() ? &chunk.fingerprints : nullptr, chunk.hits,
                        chunk.clears.data(), chunk.clears.size());
  EndCb(got.cb);
  chunk.cb = got.cb;
  chunk.state = 2;
  g_count.chunks[pool].fetch_add(1, std::memory_order_relaxed);
  g_drawProf[kParChunk0 + int(pool)].fetch_add(1, std::memory_order_relaxed);
}

GuardChunkHooks ParRec_ChunkHooks() { return kHooks; }

bool ParRec_Unclaimed() {
  // Only a hint: another thread may take the chunk right after this test, and ParRec_ClaimOne then
  // returns false.
  return uint32_t(g_queue.claim.load(std::memory_order_acquire)) <
         g_queue.queued.load(std::memory_order_acquire);
}

bool ParRec_ClaimOne(uint32_t worker) {
  // Only workers 0-7 own a recording pool; the swap records what the others leave.
  if (worker >= kParRecRecorderPool) return false;
  const int64_t i = Claim();
  if (i < 0) return false;
  RecordClaimed(uint32_t(i), worker);
  return true;
}

void ParRec_Handoff() {
  if (R->captures.empty()) return;
  g_noCache.store(DrawSw().noStateCache, std::memory_order_relaxed);
  GuardPool* pool = Pool();
  const uint32_t queued = g_queue.queued.load(std::memory_order_relaxed);
  // Inline recording needs no new segment. R->cmd is listed after every chunk queued so far, so
  // the instance lands in its right place. The 257th hand-off of a frame comes here, since
  // `queued` is then 256.
  if (queued >= kParRecMaxChunks || pool == nullptr || pool->Workers() == 0) {
    RecordOnRecordingThread("clear: deferred emitted in an inline-overflow instance");
    ++g_count.inlineOverflows;
    g_drawProf[kParOverflowInline].fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const uint32_t slot = R->currentSlot;
  auto& list = g_res.chunks[slot];
  if (g_res.chunksUsed[slot] == list.size()) list.push_back(std::make_unique<ParRecChunk>());
  ParRecChunk& chunk = *list[g_res.chunksUsed[slot]++];
  chunk.captures.clear();
  // The swap moves the captures without copying and returns the chunk's emptied vector as the next
  // capture list, so the allocations circulate. The reserve avoids regrowth while the next chunk
  // fills.
  chunk.captures.swap(R->captures);
  if (R->captures.capacity() < R->recordChunk) R->captures.reserve(R->recordChunk);
  chunk.clears.clear();
  if (R->parRecInstances == 0 && !R->pendingClears.empty()) {
    chunk.clears.swap(R->pendingClears);
    R->pendingClears.clear();
    TG_COUNT("clear: deferred handed to a chunk instance");
  }
  chunk.fingerprints.clear();
  for (uint64_t& h : chunk.hits) h = 0;
  chunk.cb = VK_NULL_HANDLE;
  chunk.colourView = R->passColorView;
  chunk.depthView = R->passDepthView;
  chunk.width = R->passWidth;
  chunk.height = R->passHeight;
  chunk.state = 1;
  g_queue.slot.store(slot, std::memory_order_relaxed);
  if (OrderGateArmed()) R->orderLists.push_back(&chunk.fingerprints);
  // The chunk must execute between what was recorded before it and what follows, so the open
  // buffer is ended and listed, then the chunk, and recording goes on in a fresh buffer. Two
  // chunks in a frame give buffer, chunk, buffer, chunk and a last buffer that the swap adds.
  EndCb(R->cmd);
  R->segments.push_back({R->cmd, nullptr});
  R->segments.push_back({VK_NULL_HANDLE, &chunk});
  const ParRecCb next = ParRec_AcquireCb(slot, kParRecRecorderPool);
  BeginOneTime(next.cb);
  R->cmd = next.cb;
  // Nothing is bound on the new command buffer.
  R->bound = BoundState{};
  // Publishing comes after all chunk fields are set. A worker that sees the new count also sees
  // the pointer, the fields and the slot; releasing the count earlier would let it record a
  // half-filled chunk.
  g_queue.chunks[queued] = &chunk;
  g_queue.queued.store(queued + 1, std::memory_order_release);
  ++R->parRecInstances;
  pool->NotifyChunk();
}

void DrawPath_EndCapturePass() {
  if (!R->captures.empty()) {
    ++g_count.tailInstances;
    g_count.tailDraws += R->captures.size();
    std::atomic_ref<uint64_t>(g_prTailInstances).fetch_add(1, std::memory_order_relaxed);
    std::atomic_ref<uint64_t>(g_prTailDraws)
        .fetch_add(R->captures.size(), std::memory_order_relaxed);
    g_drawProf[kParTailDraws].fetch_add(R->captures.size(), std::memory_order_relaxed);
    RecordOnRecordingThread("clear: deferred emitted in the pump tail instance");
  } else if (R->parRecInstances == 0) {
    ++g_count.emptyInstances;
    std::atomic_ref<uint64_t>(g_prEmptyInstances).fetch_add(1, std::memory_order_relaxed);
    RecordOnRecordingThread("clear: deferred emitted in an empty-pass instance");
  }
}

void DrawPath_SubmitList(std::vector<VkCommandBuffer>& out) {
  out.clear();
  if (!R->parallelRecord) {
    out.push_back(R->cmd);
    return;
  }
  // The buffer still open closes the order. It is only listed here, not ended.
  R->segments.push_back({R->cmd, nullptr});
  const uint32_t queued = g_queue.queued.load(std::memory_order_relaxed);
  if (queued != 0) {
    // The recording thread takes leftover chunks itself, into its own pool, instead of waiting for
    // workers to reach them. Nothing is queued meanwhile, so -1 means that each chunk has an
    // owner, though some may still be recording.
    for (int64_t i; (i = Claim()) >= 0;) {
      RecordClaimed(uint32_t(i), kParRecRecorderPool);
      g_count.swapRecorded.fetch_add(1, std::memory_order_relaxed);
      g_drawProf[kParPumpHelped].fetch_add(1, std::memory_order_relaxed);
    }
    // The wait is on `done` and not on the claim index, because a claimed chunk has no command
    // buffer to submit until its recorder finishes. The clock is read only when there is something
    // to wait for.
    if (g_queue.done.load(std::memory_order_acquire) < queued) {
      const uint64_t t0 = NowNs();
      while (g_queue.done.load(std::memory_order_acquire) < queued) std::this_thread::yield();
      const uint64_t ns = NowNs() - t0;
      g_count.swapWaitNs.fetch_add(ns, std::memory_order_relaxed);
      g_drawProf[kParSubmitWaitNs].fetch_add(ns, std::memory_order_relaxed);
    }
  }
  static const char* const kHitNames[8] = {
      "parrec: pipeline bind saved",  "parrec: viewport saved",
      "parrec: scissor saved",        "parrec: blend constants saved",
      "parrec: stencil triple saved", "parrec: descriptor set bind saved",
      "parrec: vertex binding saved", "parrec: index buffer bind saved"};
  static uint64_t* slots[8] = {};
  if (!slots[0])
    for (int i = 0; i < 8; ++i) slots[i] = CounterSlot(kHitNames[i]);
  // Chunk hits can be read without atomics here, since every chunk of the frame has been recorded
  // by now.
  uint64_t frameHits[8] = {};
  for (const ParRecSegment& s : R->segments) {
    if (s.chunk) {
      AddHits(frameHits, s.chunk->hits);
      out.push_back(s.chunk->cb);
    } else {
      out.push_back(s.cb);
    }
  }
  AddHits(g_count.chunkHits, frameHits);
  for (int i = 0; i < 8; ++i)
    std::atomic_ref<uint64_t>(*slots[i]).fetch_add(frameHits[i] + g_count.frameInlineHits[i],
                                                   std::memory_order_relaxed);
  for (int i = 0; i < 8; ++i) g_count.frameInlineHits[i] = 0;
  PublishCaptures();
}

void DrawPath_ResetRecorder(uint32_t slot) {
  g_drawProf[kParRecordOn].store(1, std::memory_order_relaxed);
  g_noCache.store(DrawSw().noStateCache, std::memory_order_relaxed);
  slot %= kParRecFrameSlots;
  // Vulkan forbids resetting a pool while the device may still execute one of its buffers, so the
  // slot's last submission must have finished before this call, and its chunks must all be
  // recorded.
  for (uint32_t p = 0; p < kParRecPools; ++p) {
    if (g_res.pools[slot][p] != VK_NULL_HANDLE)
      g_dev.ResetCommandPool(R->device, g_res.pools[slot][p], 0);
    g_res.lists[slot][p].used = 0;
  }
  for (uint32_t i = 0; i < g_res.chunksUsed[slot]; ++i) g_res.chunks[slot][i]->state = 0;
  g_res.chunksUsed[slot] = 0;
  g_queue.queued.store(0, std::memory_order_relaxed);
  g_queue.done.store(0, std::memory_order_relaxed);
  ++g_queue.generation;
  // Stored with release after `queued` went to zero: a worker that loads the new generation cannot
  // see last frame's count, and so cannot claim a leftover pointer.
  g_queue.claim.store(uint64_t(g_queue.generation) << 32, std::memory_order_release);
  R->segments.clear();
  // These entries point into the inline lists and the chunks, so they must go when those are
  // emptied or reused.
  R->orderLists.clear();
  g_inlineLists.clear();
}

// Meaningful between the swap's wait and the next reset: workers fill the chunks' lists until
// then, and a reused chunk empties its own.
void DrawPath_SubmittedOrder(std::vector<uint64_t>& out) {
  out.clear();
  for (const std::vector<uint64_t>* list : R->orderLists)
    out.insert(out.end(), list->begin(), list->end());
}

ParRecStats ParRec_Stats() {
  ParRecStats s;
  s.captures = g_drawProf[kParCaptured].load(std::memory_order_relaxed) + g_count.captures;
  for (uint32_t p = 0; p < kParRecPools; ++p)
    s.chunks[p] = g_count.chunks[p].load(std::memory_order_relaxed);
  s.inlineOverflows = g_count.inlineOverflows;
  s.tailInstances = g_count.tailInstances;
  s.tailDraws = g_count.tailDraws;
  s.emptyInstances = g_count.emptyInstances;
  s.swapRecorded = g_count.swapRecorded.load(std::memory_order_relaxed);
  s.swapWaitNs = g_count.swapWaitNs.load(std::memory_order_relaxed);
  for (int i = 0; i < 8; ++i) {
    s.inlineHits[i] = g_count.inlineHits[i];
    s.chunkHits[i] = g_count.chunkHits[i];
  }
  s.bindOverflows = g_count.bindOverflows;
  return s;
}

// --- the spine's side ---

void ParRec_NoteCapture() { ++g_count.captures; }
void ParRec_NoteBindOverflow() {
  ++g_count.bindOverflows;
  g_drawProf[kParBindOverflow].store(1, std::memory_order_relaxed);
}
