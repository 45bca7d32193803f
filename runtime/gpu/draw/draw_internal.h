// The draw path's own record: the pieces one guest draw goes through on its way to the
// command buffer (shader lookup, streams, viewport and recorded state), shared by the draw
// path's files and its tests. Everything here runs on the one thread that records draws.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vulkan/vulkan.h>

#include "runtime/gpu/cache/pipeline_key.h"

struct Buffer;
struct DrawCapture;
struct Pm4Draw;
struct ShaderMeta;

// Repeated lines: the first eight, then at every power of two.
inline bool DrawRepeatPrints(uint64_t n) { return n <= 8 || (n & (n - 1)) == 0; }

// The draw path's switches, each read once from the environment (tests replace them).
struct DrawSwitches {
  bool noDoDraw = false, tri1 = false, primRestart = false, noAlphaTest = false, noA2C = false,
       forceColorMask = false, noIndxOffset = false, rectHalf = false;
  int indexEndian = -1;  // TG_VK_INDEX_ENDIAN, -1 when unset
  uint32_t passDraws = 4;
  bool meterTrace = false;
  bool noBindBatch = false, noBindCache = false, verifyBindBatch = false,
       verifyBindBatchPoison = false;
  bool windowCoordsFront = false, noMsaaWindowScale = false, noMsaaWindowScaleY = false,
       halfPixel = false, noFlipY = false, noStateCache = false, noStencil = false,
       noPolyOffset = false, scissor1px = false, viewportTrace = false;
};
const DrawSwitches& DrawSw();
void DrawSw_Set(const DrawSwitches& sw);
// The environment's reading, with the notices the measurement arms print.
DrawSwitches DrawSw_FromEnv();

// The index byte order a draw uses: its own, or TG_VK_INDEX_ENDIAN's.
uint32_t DrawIndexEndian(const Pm4Draw& draw);

// --- the draw's pipeline key ---
// The key in field order, with the alpha-test and alpha-to-coverage rules; the primitive
// type must be a drawable one.
PipelineKey BuildPipelineKey(const Pm4Draw& draw, const uint32_t* regs, uint64_t vsHash,
                             uint64_t psHash, uint32_t msaaSamples);

// --- shader lookup and first-sight adoption ---
struct DrawShaderPair {
  const ShaderMeta* vs = nullptr;
  const ShaderMeta* ps = nullptr;
};
// Both records, adopting finished first-sight translations when one is missing; false skips
// the draw (the reason is counted).
bool LookupShaders(uint64_t vsHash, uint64_t psHash, DrawShaderPair& out);

// --- guest streams ---
// Where a guest stream's host-order copy lives this frame.
struct StreamLoc {
  Buffer* buffer = nullptr;
  uint64_t offset = 0;
};
enum Expansion : int { kExpandNone = 0, kExpandQuad = 1, kExpandRect = 2 };
inline constexpr int64_t kStreamFail = -1;

inline uint64_t StreamKey(uint32_t guestAddress, uint64_t bytes, uint32_t byteOrder) {
  return (uint64_t{guestAddress} << 32) | uint32_t(bytes << 2) | (byteOrder & 3);
}
// Whole units in the byte-order mode (0 none, 1 8-in-16, 2 8-in-32, 3 16-in-32); a trailing
// partial unit is not written.
void CopySwapped(uint8_t* dst, const uint8_t* src, size_t bytes, uint32_t byteOrder);
// Index k of a guest index buffer as the stream copy in the same mode holds it; k itself
// for a draw without indices.
// In the 32-bit modes a 16-bit index is read from its whole unit, as the stream copy holds it.
uint32_t ReadIndex(const uint8_t* indices, uint32_t k, bool index32, uint32_t byteOrder,
                   bool indexed);
uint32_t VertexFormatDwords(uint32_t format);
// 32-bit triangle-list indices in the frame arena for a quad or rectangle list: the arena
// offset, or kStreamFail; `outCount` gets the index count.
int64_t ExpandIndices(uint8_t* memory, const Pm4Draw& draw, int mode, uint32_t& outCount);
// A four-vertex copy of a three-corner rectangle's stream in the frame arena: the offset, or
// kStreamFail.
int64_t SynthRectStream(const uint8_t* src, uint64_t srcBytes, uint32_t strideDwords,
                        const uint32_t corners[3], uint32_t format);
// The stream's host-order copy for this frame; a null buffer when none could be made.
// kind: 0 vertex, 1 index, 2 dependent fetch.
StreamLoc UploadStream(uint8_t* memory, uint32_t guestAddress, size_t bytes, uint32_t byteOrder,
                       int kind);
// The host bytes of a location (null when the buffer has no host view); a mirror location
// reads the store's mapping at the same offset.
const uint8_t* StreamLocHost(const StreamLoc& loc);

// --- the cross-frame stream store ---
// A stream missing from the frame's table, through the store: true with its location when the
// store served or took it (`copied` tells whether bytes were written); false sends it to the
// frame arena (store off, full, or an entry dropped).
bool StreamStore_Upload(uint8_t* memory, uint64_t key, uint32_t guestAddress, size_t bytes,
                        uint32_t byteOrder, int kind, StreamLoc& out, bool& copied);
// Step 1's and step 2's census notes for a stream lookup (nothing unless a census is armed).
void StreamStore_NoteLookup(uint64_t key, bool frameHit);
// A stream copied into the frame arena (store off, full or dropped).
void StreamStore_NoteArenaCopy(uint64_t key, const uint8_t* src, uint64_t bytes, int kind);
// The store's bump allocator: a 16-byte aligned offset, or -1 after raising the wanted size.
int64_t PersistAlloc(uint64_t bytes);
// Drops the key's entry; its store bytes stay allocated.
void PersistErase(uint64_t key);
// The frame start's share: the frame's hashed-bytes count starts again.
void StreamStore_Frame();
// The draw-level censuses, each doing nothing unless armed: the start closes the previous
// draw's bind run and forgets its de-duplication keys; the end hands the reuse census the
// draw's two fingerprints (everything, and everything but the ALU constants).
void DrawCensus_Begin();
void DrawCensus_End(const uint32_t* regs, uint64_t vsHash, uint64_t psHash);
void BindRunCensusBeginDraw();
// A vertex bind the bind cache saw (`changed`: not a cache hit).
void BindRunCensus_Note(uint32_t binding, bool changed);
namespace reusecensus {
void EndDraw(uint64_t fullFingerprint, uint64_t noAluFingerprint, bool dirty);
}  // namespace reusecensus

// The vertex fetch constant a shader's fetch slot reads (TG_VK_FETCH_SLOT_INVERT inverts it).
uint32_t FetchSlot(uint32_t n);

// Bind caches of the current command buffer.
void BindVertexBufferCached(uint32_t binding, VkBuffer buffer, uint64_t offset);
void BindIndexBufferCached(VkBuffer buffer, uint64_t offset, VkIndexType type);
void BindBatchFlush();
// Pending batched bindings are dropped (a draw left after some bindings).
void BindBatchDiscard();
void DrawPath_ResetBindCache();

// --- viewport, scissor and recorded state ---
struct DrawViewport {
  float x = 0, y = 0, width = 0, height = 0, minDepth = 0, maxDepth = 1;
};
struct DrawScissor {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
};
// The window-coordinate transform the shared block carries.
struct WindowTransform {
  float posScale[2] = {1, 1}, posOffset[2] = {0, 0}, halfPixel[2] = {0, 0};
};
// Extents the viewport works from: title units and host pixels.
struct ViewportInputs {
  uint32_t frontWidth = 1280, frontHeight = 720;  // title units
  uint32_t edramWidth = 1280, edramHeight = 1024;
  uint32_t renderWidth = 1280, renderHeight = 720;  // the EDRAM images' render area, pixels
  uint32_t internalWidth = 1280, internalHeight = 720;
  uint32_t shadowWidth = 1280, shadowHeight = 720;
};
struct ViewportResult {
  WindowTransform xform;
  DrawViewport viewport;
  DrawScissor scissor;
  bool skip = false;  // counted: degenerate viewport or empty guest scissor
};
// Steps from the guest's viewport transform, scissor and window offset to what is recorded.
ViewportResult ComputeViewport(const uint32_t* regs, uint32_t tileOffset, const ViewportInputs& in);
// The renderer's current extents.
ViewportInputs ViewportInputsOfRenderer();

// The 32-byte push-constant block.
struct DrawPushConstants {
  uint64_t vertexConsts = 0, pixelConsts = 0, sharedConsts = 0;
  uint32_t drawIndex = 0, zero = 0;
};
static_assert(sizeof(DrawPushConstants) == 32);
// Pipeline, viewport, scissor, blend constants, stencil, descriptor sets and push constants
// through the state cache of the current command buffer.
void RecordDrawState(VkPipeline pipeline, const uint32_t* regs, const DrawViewport& viewport,
                     const DrawScissor& scissor, const DrawPushConstants& push);

// The same state stored in a capture (parallel recording): nothing is recorded and the state
// cache does not change.
void CaptureDrawState(DrawCapture& cap, VkPipeline pipeline, const uint32_t* regs,
                      const DrawViewport& viewport, const DrawScissor& scissor,
                      const DrawPushConstants& push);

// The state cache's savings and the draws that asked for stencil or polygon offset.
struct DrawStateTallies {
  uint64_t pipelineSaved = 0, viewportSaved = 0, scissorSaved = 0, blendSaved = 0, stencilSaved = 0,
           setsSaved = 0, passes = 0, stencilDraws = 0, polyOffsetDraws = 0, skippedCalls = 0;
};
const DrawStateTallies& DrawState_Tallies();
// Forgets the state cache (a new command buffer). The frame start marks it by clearing the
// renderer's bound pipeline, which the recorder checks on every draw.
void DrawPath_ResetStateCache();
