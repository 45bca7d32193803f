// A child program for the renderer's device tests: it brings the renderer up the way the pump
// does and reports on stdout, so a test can read the [vk] lines and the validation layer's
// output (which goes to stdout) from outside.
//   init       VkRenderer_Init twice; "first=%d second=%d msaa=%d why=%s"
//   window     the same after the host window is up (run under xvfb-run)
//   pool       pooled and dedicated images: offsets, block sizes, reuse after destruction
//   dummies    the four dummies read back, one texel per layer
//   regions    GPU timing regions: the slot's query budget, nesting, pass kinds, frame time
//   frames     frame and pass lifecycle, deferred clears, the draw-order gate, retirement
//   snapshot   resolves into snapshots: bytes, coexisting kinds, reuse, resize and retirement
//   draws      the test pipelines draw into the EDRAM and resolves copy what they drew
//   present    the read-back present: which frame each swap shows, from which source
//   regrow     the frame end grows the arena and the stream store a frame asked for
//   panel      a debug panel composited over the swapchain image (run under xvfb-run)
//   gamma      gamma tables written through the DC_LUT registers, presented by read-back
//   sampler-after-draw  four frames, each drawing, then making a sampler (written into set 3
//              while the frame's sets are bound), then drawing again; "samplers %u %u %u %u"
//   jit <stage> <ucode file>  binds the microcode twice, waits for first-sight translation and
//              adopts it; "adopted=%d table=%zu failed=%d"
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "runtime/gpu/cache/shader_table.h"
#include "runtime/gpu/draw/texture_bind.h"
#include "runtime/gpu/pm4/pm4_internal.h"
#include "runtime/gpu/renderer.h"
#include "runtime/gpu/vulkan/resolve_internal.h"
#include "runtime/gpu/vulkan/shader_jit.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "runtime/host/host.h"

// Runs one renderer scenario per process, named by the first argument, and leaves the judging of
// the printed values to whoever reads them. The modes share the renderer state behind R, so each
// brings the renderer up before it touches R. They drive it mostly from below the command stream:
// a private register array goes to DoResolve, DrawQuad records draws by hand, and DoSwapImpl ends
// the frame. Results come from R, from named counters, or from pixels copied into mapped buffers
// once the frame has been submitted. The return value becomes the exit code, where 3 means that
// bring-up failed and other small codes name a later setup failure.
extern const uint32_t kTestQuadVertSpv[];
// The sizes are in bytes: Module divides them by four to get SPIR-V words.
extern const size_t kTestQuadVertSpvSize;
extern const uint32_t kTestColourFragSpv[];
extern const size_t kTestColourFragSpvSize;
extern const uint32_t kTestHeap1DFragSpv[];
extern const size_t kTestHeap1DFragSpvSize;

namespace {
bool Pooled(Image& img, uint32_t width, uint32_t height) {
  return CreateImage(img, width, height, VK_FORMAT_R8G8B8A8_UNORM,
                     VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_VIEW_TYPE_2D, 1, VkComponentMapping{}, 1,
                     true, VK_SAMPLE_COUNT_1_BIT);
}

int Pool() {
  if (!VkRenderer_Init()) return 3;
  Image a, b, big;
  // At four bytes a texel, a and b hold 1 MB each and big holds 40 MB (2560 x 4096 x 4), so the
  // printed placements cover two small images and one far larger than both.
  if (!Pooled(a, 512, 512) || !Pooled(b, 512, 512) || !Pooled(big, 2560, 4096)) return 4;
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(R->device, a.image, &req);
  // Held by reference, so the block count printed at the end is the one after the destructions and
  // the new image.
  auto& blocks = ImageBlocks();
  std::printf("alignment=%" PRIu64 " a=%d@%" PRIu64 " b=%d@%" PRIu64 " big=%d@%" PRIu64 "\n",
              uint64_t(req.alignment), a.block, a.offset, b.block, b.offset, big.block, big.offset);
  for (size_t i = 0; i < blocks.size(); ++i)
    std::printf("block %zu size=%" PRIu64 " live=%u\n", i, blocks[i].size, blocks[i].live);
  // No command here has used a or b, so they can be destroyed at once without going through
  // RetireImage. The next image has the same size, which lets its block and offset be compared
  // with the two just given back.
  DestroyImage(a);
  DestroyImage(b);
  Image c;
  if (!Pooled(c, 512, 512)) return 5;
  std::printf("reuse=%d@%" PRIu64 " blocks=%zu\n", c.block, c.offset, blocks.size());
  return 0;
}

int Dummies() {
  if (!VkRenderer_Init()) return 3;
  Buffer out;
  // Room for four images of up to six layers, one four-byte texel per layer: 96 bytes.
  if (!CreateBuffer(out, 4 * 6 * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                    false, nullptr))
    return 4;
  VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  ai.commandPool = R->commandPool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = 1;
  VkCommandBuffer cmd;
  vkAllocateCommandBuffers(R->device, &ai, &cmd);
  VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  vkBeginCommandBuffer(cmd, &bi);
  uint64_t offset = 0;
  for (Image& d : R->dummies) {
    // The copy below names the transfer-source layout, so the image has to be moved there first.
    Barrier(cmd, d, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
    VkBufferImageCopy copy{};
    copy.bufferOffset = offset;
    // One region takes all layers of the image. The buffer row length is left at zero, so the 1 x
    // 1 layers are packed tightly, four bytes apart.
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, d.layers};
    copy.imageExtent = {1, 1, 1};
    vkCmdCopyImageToBuffer(cmd, d.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, out.buffer, 1,
                           &copy);
    // The next image starts right behind this one's layers: a six-layer image moves the offset by
    // 24 bytes and yields six printed lines.
    offset += 4 * d.layers;
  }
  vkEndCommandBuffer(cmd);
  VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cmd;
  vkQueueSubmit(R->queue, 1, &si, VK_NULL_HANDLE);
  // No fence was given to the submit, so draining the queue is what makes sure the copies have
  // finished before the texels are printed.
  vkQueueWaitIdle(R->queue);
  const auto* texels = static_cast<const uint32_t*>(out.mapped);
  // Each texel is printed as a whole word, so on a little-endian host the bytes 11 22 33 44 appear
  // as 44332211. The final offset divided by four is the number of texels copied.
  for (uint64_t i = 0; i < offset / 4; ++i) std::printf("%08X\n", texels[i]);
  return 0;
}
// Finds a counter by name in a fresh snapshot. A name that is not there gives 0, so a misspelt
// name looks the same as an event that never happened.
uint64_t Counter(const char* name) {
  for (const auto& [n, v] : CounterSnapshot())
    if (n == name) return v;
  return 0;
}

int Regions() {
  if (!VkRenderer_Init()) return 3;
  BeginFrame();
  const uint32_t slot = R->currentSlot;
  uint32_t opened = 0;
  uint32_t lastIndex = 0;
  // A region uses one query to begin and one to end, and a slot owns 2048 of them starting at slot
  // * 2048, so 1024 tries are enough to use the range up. The loop stops early at the value that
  // means no region was opened.
  for (int i = 0; i < 1024; ++i) {
    const uint32_t index = GpuSegBegin();
    if (index == 0xFFFFFFFFu) break;
    GpuSegClose(index, 5);
    lastIndex = index;
    ++opened;
  }
  // Query numbers are absolute across slots; subtracting slot * 2048 makes the printed ones
  // independent of the slot the frame landed in.
  const GpuSegEntry& last = g_gpSegs[slot][lastIndex];
  std::printf("opened=%u last=%u,%u next=%u overflow=%llu\n", opened, last.beginQuery - slot * 2048,
              last.endQuery - slot * 2048, g_gpNext[slot], (unsigned long long)g_gpOverflow);
  // One more attempt on the used-up slot. The refusal value 0xFFFFFFFF prints as -1, and the
  // overflow count is printed again to show whether the attempt was counted.
  const uint32_t refused = GpuSegBegin();
  std::printf("refused=%d overflow=%llu\n", int32_t(refused), (unsigned long long)g_gpOverflow);
  DoSwapImpl(0);

  // Nested regions at the end of a slot's range close inside it or keep no end.
  BeginFrame();
  // Read again because the swap ended the earlier frame and this one may use another slot, with
  // its own query range.
  const uint32_t s2 = R->currentSlot;
  // 1022 closed regions take 2044 queries, which leaves at most four for the nested ones below.
  for (int i = 0; i < 1022; ++i) GpuSegClose(GpuSegBegin(), 5);
  const uint64_t overflowBefore = g_gpOverflow;
  // All four begins come before any close, so begins and ends compete for the last queries.
  // Closing runs from the innermost outwards, which gives the inner regions the first claim on
  // what is left. The value in d is printed as it came back and is closed like the others, so
  // GpuSegClose also sees a refused index.
  const uint32_t a = GpuSegBegin(), b = GpuSegBegin(), c = GpuSegBegin(), d = GpuSegBegin();
  GpuSegClose(d, 6);
  GpuSegClose(c, 6);
  GpuSegClose(b, 6);
  GpuSegClose(a, 12);
  // Gives a region's end query relative to the slot, or -1 when the region was closed without one.
  auto end = [&](uint32_t i) {
    const uint32_t q = g_gpSegs[s2][i].endQuery;
    return q == 0xFFFFFFFFu ? -1 : int(q - s2 * 2048);
  };
  std::printf("nested begins=%u,%u,%u refused=%d ends=%d,%d,%d overflow+=%llu\n",
              g_gpSegs[s2][a].beginQuery - s2 * 2048, g_gpSegs[s2][b].beginQuery - s2 * 2048,
              g_gpSegs[s2][c].beginQuery - s2 * 2048, int32_t(d), end(c), end(b), end(a),
              (unsigned long long)(g_gpOverflow - overflowBefore));
  DoSwapImpl(0);

  // Pass kinds by draw count and the shadow flag.
  BeginFrame();
  const uint32_t s3 = R->currentSlot;
  struct {
    uint64_t draws;
    bool shadow;
  } passes[] = {{0, false}, {1, false}, {255, false}, {256, false}, {3, true}};
  std::printf("kinds");
  for (const auto& p : passes) {
    BeginRendering();
    // Copied while the pass is open, so the region can still be looked up after EndRendering,
    // whatever that leaves in g_gpPassSeg. A negative value means the pass had no region and
    // prints as 99.
    const int32_t seg = g_gpPassSeg;
    // No draw is recorded here. The count and the shadow flag are set by hand between begin and
    // end, so they must be in place before EndRendering closes the region.
    g_gpPassDraws = p.draws;
    g_gpPassShadow = p.shadow;
    EndRendering();
    std::printf(" %u", seg >= 0 ? unsigned(g_gpSegs[s3][size_t(seg)].kind) : 99u);
  }
  std::printf("\n");
  DoSwapImpl(0);
  // GPU times are known only after the GPU has finished a frame, so one more empty frame runs
  // before the totals are printed.
  BeginFrame();
  DoSwapImpl(0);
  std::printf("gpuFrames=%llu lastFrameNs=%llu kindN5=%llu\n", (unsigned long long)g_gpuFrames,
              (unsigned long long)g_gpuLastFrameNs, (unsigned long long)g_gpKindN[5]);
  return 0;
}

int Frames() {
  if (!VkRenderer_Init()) return 3;
  BeginFrame();
  // Kept to compare with R->cmd after the second BeginFrame: equal handles mean that the repeated
  // call went on with the same command buffer.
  VkCommandBuffer first = R->cmd;
  BeginFrame();
  std::printf("begun-once=%d recording=%d\n", first == R->cmd, R->recording);
  // A colour and a depth clear queued before the pass become its first commands.
  VkClearValue c{}, d{};
  d.depthStencil = {1.0f, 0};
  R->pendingClears.push_back({1, c, {{0, 0}, {64, 64}}});
  R->pendingClears.push_back({0, d, {{0, 0}, {64, 64}}});
  BeginRendering();
  // Opening and closing are each called twice in a row. The printed count shows whether the two
  // queued clears were emitted once or again on the repeated call.
  BeginRendering();
  std::printf("pass-open=%d pending=%zu emitted=%llu\n", R->passOpen, R->pendingClears.size(),
              (unsigned long long)Counter("clear: deferred emitted at pass open (serial)"));
  EndRendering();
  EndRendering();
  // Without a later draw the next resolve copy flushes them in a pass of their own.
  std::vector<uint32_t> regs(0x2400, 0);
  // Both clear bits are set, bit 8 for colour and bit 9 for depth, so one resolve queues both
  // kinds.
  regs[kRegCopyControl] = (1u << 8) | (1u << 9);
  // Sizes and corners are packed with y in the high half and x in the low half, here 8 x 8.
  regs[kRegCopyDestPitch] = (8u << 16) | 8;
  regs[kRegCopyDestBase] = 0x00100000;
  regs[kRegColorClear] = 0xFF000000;
  // One register carries depth and stencil together; the line printed after the resolve shows how
  // 0x80 was split between them. It reads the last queued clear, so the resolve must have left at
  // least one in the queue.
  regs[kRegDepthClear] = 0x00000080;
  regs[kRegWindowScissorBR] = (8u << 16) | 8;
  std::vector<uint8_t> guest(16);
  DoResolve(guest.data(), regs.data());
  std::printf("queued=%zu depth=%.1f stencil=%u\n", R->pendingClears.size(),
              double(R->pendingClears.back().value.depthStencil.depth),
              R->pendingClears.back().value.depthStencil.stencil);
  regs[kRegCopyControl] = 0;
  DoResolve(guest.data(), regs.data());
  std::printf("flushed=%llu pending=%zu pass-open=%d\n",
              (unsigned long long)Counter("clear: deferred FLUSHED for a resolve copy"),
              R->pendingClears.size(), R->passOpen);
  // The draw-order gate compares every frame's orders; the poison arm makes them differ.
  for (int frame = 0; frame < 3; ++frame) {
    R->recordOrder = {1, 2, 3, 4};
    // The order list is filled while a frame is open, the swap ends that frame, and BeginFrame
    // opens the one the next round fills. The first round uses the frame that is already open.
    DoSwapImpl(0);
    BeginFrame();
  }
  std::printf("order checked=%llu mismatches=%llu\n", (unsigned long long)R->orderFramesChecked,
              (unsigned long long)R->orderMismatches);
  // An image retired now goes at the first slot wait with frameNo >= retire + fif + 1.
  Image doomed;
  if (!CreateImage(doomed, 4, 4, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT,
                   VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_VIEW_TYPE_2D, 1, VkComponentMapping{}, 1,
                   false, VK_SAMPLE_COUNT_1_BIT))
    return 4;
  const uint64_t retiredAt = R->frameNo;
  RetireImage(doomed);
  // Taken as a baseline, so that images retired and destroyed earlier do not count as this one.
  const uint64_t before = Counter("retired image destroyed after its fences");
  // Six swaps are only an upper bound. With two frames in flight, an image retired in frame 5 is
  // due at frame 8. If it is not destroyed in time, the line is missing from the output. The frame
  // number is printed before BeginFrame runs again.
  for (int swap = 0; swap < 6; ++swap) {
    DoSwapImpl(0);
    if (Counter("retired image destroyed after its fences") > before) {
      std::printf("retired at %llu destroyed at %llu fif=%u\n", (unsigned long long)retiredAt,
                  (unsigned long long)R->frameNo, R->framesInFlight);
      break;
    }
    BeginFrame();
  }
  std::printf("wide=%llu barriers=%llu\n", (unsigned long long)g_barrierWide.load(),
              (unsigned long long)g_barrierN.load());
  return 0;
}

// Reads a snapshot back after the frame's fence, through a one-shot copy.
std::vector<uint8_t> ReadSnapshot(Snapshot& s,
                                  VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT) {
  Buffer out;
  // Four bytes a texel fit RGBA8 colour and also the depth aspect, which Vulkan copies out as a
  // 32-bit value for both 24-bit and 32-bit float depth. If the buffer cannot be created the
  // result is empty.
  const uint64_t bytes = uint64_t(s.image.width) * s.image.height * 4;
  if (!CreateBuffer(out, bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                    false, nullptr))
    return {};
  // SubmitOneShot takes a plain function and a user pointer, so the lambda cannot capture and gets
  // its inputs through this struct. The struct and what it points to live on this stack frame, and
  // the buffer is read right after the call, so the work has to be complete when SubmitOneShot
  // returns.
  struct Job {
    Snapshot* s;
    Buffer* out;
    VkImageAspectFlags aspect;
  } job{&s, &out, aspect};
  SubmitOneShot(
      [](VkCommandBuffer cmd, void* user) {
        auto* j = static_cast<Job*>(user);
        Barrier(cmd, j->s->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, j->aspect);
        VkBufferImageCopy c{};
        c.imageSubresource = {j->aspect, 0, 0, 1};
        c.imageExtent = {j->s->image.width, j->s->image.height, 1};
        vkCmdCopyImageToBuffer(cmd, j->s->image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                               j->out->buffer, 1, &c);
        // Puts the image back into the sampled layout, so that the read-back leaves it ready for
        // shaders.
        Barrier(cmd, j->s->image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, j->aspect);
      },
      &job);
  const auto* p = static_cast<const uint8_t*>(out.mapped);
  return std::vector<uint8_t>(p, p + bytes);
}

int SnapshotMode() {
  if (!VkRenderer_Init()) return 3;
  // A private register array, zeroed so that whatever a mode does not set reads as zero. The guest
  // memory passed beside it is only 16 bytes while the destinations lie megabytes up, so these
  // resolves have to stay in host images.
  std::vector<uint32_t> regs(0x2400, 0);
  std::vector<uint8_t> guest(16);
  // Clear the EDRAM colour, then copy the window (16, 8)..(48, 24) of a 64 x 32 surface.
  regs[kRegCopyControl] = 1u << 8;
  // The clear has a destination of its own, so the snapshots looked up at 0x00200000 come from the
  // copies below alone.
  regs[kRegCopyDestBase] = 0x00300000;
  regs[kRegCopyDestPitch] = (720u << 16) | 1280;
  regs[kRegColorClear] = 0xFF336699;
  regs[kRegWindowScissorBR] = (720u << 16) | 1280;
  DoResolve(guest.data(), regs.data());
  regs[kRegCopyControl] = 0;
  regs[kRegCopyDestBase] = 0x00200000;
  regs[kRegCopyDestPitch] = (32u << 16) | 64;
  regs[kRegWindowScissorTL] = (8u << 16) | 16;
  regs[kRegWindowScissorBR] = (24u << 16) | 48;
  DoResolve(guest.data(), regs.data());
  regs[kRegCopyControl] = 4;  // the same address from the depth buffer
  DoResolve(guest.data(), regs.data());
  Snapshot* colour = FindSnapshot(0x00200000);
  // Depth snapshots are looked up under the address with the top bit set: 0x00200000 becomes
  // 0x80200000. This lets a colour and a depth snapshot of the same address exist side by side.
  Snapshot* depth = FindSnapshot(0x80200000);
  std::printf("colour=%d depth=%d created=%llu\n", colour != nullptr, depth != nullptr,
              (unsigned long long)Counter("resolve: snapshot created"));
  if (!colour || !depth) return 4;
  std::printf("host=%ux%u depthFormat=%u\n", colour->image.width, colour->image.height,
              colour->image.format == VK_FORMAT_R8G8B8A8_UNORM ? 0u : depth->image.format);
  regs[kRegCopyControl] = 0;
  DoResolve(guest.data(), regs.data());  // same size: reused
  std::printf("reused created=%llu\n", (unsigned long long)Counter("resolve: snapshot created"));
  // The resolves are only recorded until the frame ends. The swap submits them, so it has to come
  // before the read-back.
  DoSwapImpl(0);
  const std::vector<uint8_t> px = ReadSnapshot(*FindSnapshot(0x00200000));
  const uint32_t w = FindSnapshot(0x00200000)->image.width;
  const Resolution res = InternalRes();
  // Joins the four bytes with red on top, so a texel stored as 33 66 99 FF reads as 336699FF.
  auto at = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = px.data() + (size_t(y) * w + x) * 4;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  };
  // Scales the guest window from 1280 x 720 to the internal resolution. At 2560 x 1440 it becomes
  // (32, 16)..(96, 48), and the texels read are the first one (32, 16), the last one (95, 47) and
  // the centre (64, 32). The far corner is exclusive, hence the minus one.
  const uint32_t x0 = 16 * res.width / 1280, y0 = 8 * res.height / 720;
  const uint32_t x1 = 48 * res.width / 1280, y1 = 24 * res.height / 720;
  std::printf("inside=%08X %08X %08X\n", at(x0, y0), at(x1 - 1, y1 - 1),
              at((x0 + x1) / 2, (y0 + y1) / 2));
  // A resize retires the old image and hands its slot back once destroyed.
  BeginFrame();
  // Slot and frame number are saved before the resolve, because afterwards the lookup at this
  // address describes the new image.
  const uint32_t oldSlot = FindSnapshot(0x00200000)->slot;
  const uint64_t retireFrame = R->frameNo;
  // The height goes from 32 to 64 at the same address, so the existing image no longer fits.
  regs[kRegCopyDestPitch] = (64u << 16) | 64;
  DoResolve(guest.data(), regs.data());
  std::printf("resized=%llu retired=%zu\n",
              (unsigned long long)Counter("resolve: snapshot resized"), R->retired.size());
  for (int swap = 0; swap < 6 && !R->retired.empty(); ++swap) {
    // The free list is inspected right after the swap, before BeginFrame or another resolve can
    // take a slot from it. The returned slot is expected at the back of the list.
    DoSwapImpl(0);
    if (R->retired.empty())
      std::printf("destroyed at frame %llu (retired %llu, fif %u) free=%zu slot-back=%d\n",
                  (unsigned long long)R->frameNo, (unsigned long long)retireFrame,
                  R->framesInFlight, R->freeSlots2D.size(),
                  !R->freeSlots2D.empty() && R->freeSlots2D.back() == oldSlot);
    BeginFrame();
  }
  // The next new snapshot takes the freed slot first.
  regs[kRegCopyDestBase] = 0x00400000;
  DoResolve(guest.data(), regs.data());
  std::printf("new slot reused=%d\n",
              FindSnapshot(0x00400000) && FindSnapshot(0x00400000)->slot == oldSlot);
  DoSwapImpl(0);
  return 0;
}
// Works on a copy of the words, because the embedded SPIR-V is constant and RemapHeapBindings
// edits what it is given. The module size is taken from the vector after that step, not from the
// argument.
VkShaderModule Module(const uint32_t* code, size_t bytes, bool remap) {
  std::vector<uint32_t> words(code, code + bytes / 4);
  if (remap) RemapHeapBindings(words);
  VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  ci.codeSize = words.size() * 4;
  ci.pCode = words.data();
  VkShaderModule m = VK_NULL_HANDLE;
  vkCreateShaderModule(R->device, &ci, nullptr, &m);
  return m;
}

// Builds a pipeline with no vertex input, so the vertex shader has to produce the four strip
// corners itself. Formats, sample count and layout are taken from R, because the draw runs inside
// the renderer's own pass with its descriptor sets.
VkPipeline TestPipeline(VkShaderModule vs, VkShaderModule fs, bool depthWrite) {
  VkPipelineShaderStageCreateInfo stages[2]{};
  stages[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vs;
  stages[0].pName = "main";
  stages[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = fs;
  stages[1].pName = "main";
  VkPipelineVertexInputStateCreateInfo vi{
      VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo ia{
      VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
  VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  vp.viewportCount = 1;
  vp.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo rs{
      VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  rs.polygonMode = VK_POLYGON_MODE_FILL;
  rs.cullMode = VK_CULL_MODE_NONE;
  rs.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  // Must equal the sample count of the EDRAM attachments, which depends on how the device was
  // brought up.
  ms.rasterizationSamples = VkSampleCountFlagBits(R->msaaSamples);
  VkPipelineDepthStencilStateCreateInfo ds{
      VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  // Vulkan writes depth only while the depth test is enabled, so one flag drives both. With the
  // ALWAYS comparison every fragment passes, and the new depth replaces whatever was there.
  ds.depthTestEnable = depthWrite;
  ds.depthWriteEnable = depthWrite;
  ds.depthCompareOp = VK_COMPARE_OP_ALWAYS;
  VkPipelineColorBlendAttachmentState att{};
  att.colorWriteMask = 0xF;
  VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  cb.attachmentCount = 1;
  cb.pAttachments = &att;
  const VkDynamicState dyn[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dy{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dy.dynamicStateCount = 2;
  dy.pDynamicStates = dyn;
  const VkFormat colour = VK_FORMAT_R8G8B8A8_UNORM;
  // Dynamic rendering has no render pass object, so the attachment formats are chained in here and
  // must match the images BeginRendering binds.
  VkPipelineRenderingCreateInfo ri{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  ri.colorAttachmentCount = 1;
  ri.pColorAttachmentFormats = &colour;
  ri.depthAttachmentFormat = VkFormat(R->edramDepth.format);
  ri.stencilAttachmentFormat = VkFormat(R->edramDepth.format);
  VkGraphicsPipelineCreateInfo ci{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  ci.pNext = &ri;
  ci.stageCount = 2;
  ci.pStages = stages;
  ci.pVertexInputState = &vi;
  ci.pInputAssemblyState = &ia;
  ci.pViewportState = &vp;
  ci.pRasterizationState = &rs;
  ci.pMultisampleState = &ms;
  ci.pDepthStencilState = &ds;
  ci.pColorBlendState = &cb;
  ci.pDynamicState = &dy;
  ci.layout = R->pipelineLayout;
  VkPipeline p = VK_NULL_HANDLE;
  vkCreateGraphicsPipelines(R->device, VK_NULL_HANDLE, 1, &ci, nullptr, &p);
  return p;
}

// Draws one quad over the whole EDRAM. BeginFrame and BeginRendering are called each time, so it
// works whether or not a frame or a pass is already open. All state is bound again, since a new
// command buffer inherits none.
void DrawQuad(VkPipeline pipeline, float r, float g, float b, float a, float depth) {
  BeginFrame();
  BeginRendering();
  vkCmdBindPipeline(R->cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  vkCmdBindDescriptorSets(R->cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, R->pipelineLayout, 0,
                          R->setCount, R->sets, 0, nullptr);
  VkViewport v{0, 0, float(R->edramColor.width), float(R->edramColor.height), 0, 1};
  VkRect2D sc{{0, 0}, {R->edramColor.width, R->edramColor.height}};
  vkCmdSetViewport(R->cmd, 0, 1, &v);
  vkCmdSetScissor(R->cmd, 0, 1, &sc);
  // 32 bytes of push constants: the colour in the first four floats, the depth in the fifth, the
  // rest zero.
  const float push[8] = {r, g, b, a, depth, 0, 0, 0};
  vkCmdPushConstants(R->cmd, R->pipelineLayout,
                     VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof push,
                     push);
  vkCmdDraw(R->cmd, 4, 1, 0, 0);
  // This draw bypasses the renderer's own draw path, so the per-frame, per-pass and GPU-timing
  // counts are raised by hand; otherwise the pass would look empty.
  ++R->frameDraws;
  ++R->passDraws;
  ++g_gpPassDraws;
}

int Draws() {
  if (!VkRenderer_Init()) return 3;
  const VkShaderModule vs = Module(kTestQuadVertSpv, kTestQuadVertSpvSize, false);
  const VkShaderModule colourFs = Module(kTestColourFragSpv, kTestColourFragSpvSize, false);
  // Only the shader that reads a descriptor heap needs its bindings rewritten, and only when the
  // renderer folded its heaps.
  const VkShaderModule heapFs = Module(kTestHeap1DFragSpv, kTestHeap1DFragSpvSize, R->heapFolded);
  const VkPipeline colour = TestPipeline(vs, colourFs, false);
  const VkPipeline depth = TestPipeline(vs, colourFs, true);
  const VkPipeline heap = TestPipeline(vs, heapFs, false);
  if (!colour || !depth || !heap) return 4;
  std::printf("folded=%d msaa=%u\n", R->heapFolded, R->msaaSamples);
  std::vector<uint32_t> regs(0x2400, 0);
  std::vector<uint8_t> guest(16);
  regs[kRegCopyDestPitch] = (32u << 16) | 32;
  regs[kRegWindowScissorBR] = (32u << 16) | 32;
  // In 8-bit channels 0.2, 0.4, 0.6 and 1.0 are 51, 102, 153 and 255, or 336699FF. This pipeline
  // leaves depth alone; the next draw repeats the colour and writes depth 0.25, which the depth
  // resolve then copies.
  DrawQuad(colour, 0.2f, 0.4f, 0.6f, 1.0f, 0.5f);
  DrawQuad(depth, 0.2f, 0.4f, 0.6f, 1.0f, 0.25f);
  regs[kRegCopyDestBase] = 0x00500000;
  DoResolve(guest.data(), regs.data());
  regs[kRegCopyControl] = 4;
  DoResolve(guest.data(), regs.data());
  regs[kRegCopyControl] = 0;
  // The pushed colour is all zero, so any other colour in this snapshot did not come from the push
  // constants. It is drawn after the first two resolves, so they keep the earlier quad.
  DrawQuad(heap, 0, 0, 0, 0, 0.5f);
  regs[kRegCopyDestBase] = 0x00600000;
  DoResolve(guest.data(), regs.data());
  DoSwapImpl(0);
  Snapshot* c = FindSnapshot(0x00500000);
  Snapshot* d = FindSnapshot(0x80500000);
  Snapshot* h = FindSnapshot(0x00600000);
  std::printf("depth-snapshot=%d\n", d != nullptr);
  if (!c || !h) return 5;
  // True when every texel equals the first one, byte for byte. An empty read-back gives false, so
  // a failed copy does not pass for a uniform image.
  auto uniform = [](const std::vector<uint8_t>& px, size_t stride) {
    for (size_t i = stride; i < px.size(); i += stride)
      if (std::memcmp(px.data(), px.data() + i, stride) != 0) return false;
    return !px.empty();
  };
  const std::vector<uint8_t> cp = ReadSnapshot(*c);
  std::printf("colour %02X%02X%02X%02X uniform=%d\n", cp[0], cp[1], cp[2], cp[3], uniform(cp, 4));
  // A missing depth snapshot is reported and skipped, while a missing colour or heap snapshot ends
  // the mode with code 5.
  if (d) {
    const std::vector<uint8_t> dp = ReadSnapshot(*d, VK_IMAGE_ASPECT_DEPTH_BIT);
    float z = 0;
    std::memcpy(&z, dp.data(), 4);
    std::printf("depth %.6f uniform=%d\n", double(z), uniform(dp, 4));
  }
  const std::vector<uint8_t> hp = ReadSnapshot(*h);
  std::printf("heap1d %02X%02X%02X%02X uniform=%d\n", hp[0], hp[1], hp[2], hp[3], uniform(hp, 4));
  return 0;
}
int SamplerAfterDraw() {
  if (!VkRenderer_Init()) return 3;
  const VkShaderModule vs = Module(kTestQuadVertSpv, kTestQuadVertSpvSize, false);
  const VkShaderModule heapFs = Module(kTestHeap1DFragSpv, kTestHeap1DFragSpvSize, R->heapFolded);
  const VkPipeline heap = TestPipeline(vs, heapFs, false);
  if (!heap) return 4;
  // Larger than in the other modes, because the fetch constants at 0x4800 lie beyond 0x2400
  // registers.
  std::vector<uint32_t> regs(0x5000, 0);
  uint32_t made[4] = {};
  for (uint32_t frame = 0; frame < 4; ++frame) {
    DrawQuad(heap, 0, 0, 0, 0, 0.5f);
    // A key no earlier frame made: clamp x names the frame.
    regs[0x4800] = frame << 10;
    regs[0x4800 + 3] = 1u << 19;
    // The sampler is requested between two draws of the same command buffer, while its set is
    // already bound there. Vulkan permits such a write only for bindings made for update after
    // bind; for others it would invalidate the recorded commands. The draw that follows and the
    // submit bring such a case to the validation layer.
    made[frame] = SamplerIndexForFetch(regs.data(), 0);
    DrawQuad(heap, 0, 0, 0, 0, 0.5f);
    DoSwapImpl(0);
  }
  std::printf("samplers %u %u %u %u\n", made[0], made[1], made[2], made[3]);
  return 0;
}
int PresentMode() {
  if (!VkRenderer_Init()) return 3;
  std::vector<uint32_t> regs(0x2400, 0);
  std::vector<uint8_t> guest(16);
  for (uint32_t frame = 1; frame <= 4; ++frame) {
    // A clear of the whole EDRAM whose blue names the frame, then the window copied into the
    // front-buffer surface.
    regs[kRegCopyControl] = 1u << 8;
    // A separate destination for the clearing resolve, so the front-buffer snapshot comes only
    // from the plain copy that follows.
    regs[kRegCopyDestBase] = 0x00700000;
    regs[kRegCopyDestPitch] = (720u << 16) | 1280;
    // The low byte becomes 01 to 04, so the pixels read back tell which frame they belong to.
    regs[kRegColorClear] = 0xFF204000 | frame;
    DoResolve(guest.data(), regs.data());
    regs[kRegCopyControl] = 0;
    regs[kRegCopyDestBase] = 0x1F400000;
    DoResolve(guest.data(), regs.data());
    // Without its top three bits 0xBF400000 is 0x1F400000, the address just resolved to. The two
    // counters printed below tell whether the swap found that resolve or fell back to the raw
    // EDRAM.
    DoSwapImpl(0xBF400000);  // the cached alias of the front buffer
    // The slot's own frame and the frame its pixels came from are printed separately, since a
    // read-back can show an earlier frame than the one just ended.
    const FrameSlot& shown = R->slots[R->currentSlot];
    const auto* px = static_cast<const uint8_t*>(shown.presentReadback.mapped);
    std::printf("swap %u: slot frame %llu pixels %llu %ux%u %02X%02X%02X%02X front=%llu raw=%llu\n",
                frame, (unsigned long long)shown.frameNo, (unsigned long long)shown.pixelsFrame,
                shown.presentWidth, shown.presentHeight, px[0], px[1], px[2], px[3],
                (unsigned long long)Counter("swap: presented the front-buffer resolve"),
                (unsigned long long)Counter("swap: presented raw EDRAM (no resolve matched)"));
  }
  return 0;
}
int RegrowMode() {
  if (!VkRenderer_Init()) return 3;
  std::vector<uint32_t> regs(0x2400, 0);
  std::vector<uint8_t> guest(16);
  regs[kRegCopyControl] = 1u << 8;
  // The resolve gives the frame something to record and the swap ends it. Growth happens at the
  // frame end, so a wanted size has to be set before this is called.
  auto frame = [&] {
    DoResolve(guest.data(), regs.data());
    DoSwapImpl(0);
  };
  std::printf("arena=%llu store=%llu\n", (unsigned long long)(R->arena.size >> 20),
              (unsigned long long)(R->streamStore.size >> 20));
  R->arenaWanted = 2 * R->arena.size;
  frame();
  std::printf("arena now %llu wanted %llu\n", (unsigned long long)(R->arena.size >> 20),
              (unsigned long long)(R->arenaWanted >> 20));
  R->arenaWanted = 8ull << 30;  // past the ceiling: 2,048 MB, which this device refuses
  frame();
  std::printf("arena after refusal %llu wanted %llu\n", (unsigned long long)(R->arena.size >> 20),
              (unsigned long long)(R->arenaWanted >> 20));
  // The stream store goes through the same two steps as the arena: first a doubling, then a size
  // meant to be refused.
  R->storeWanted = 2 * R->streamStore.size;
  frame();
  std::printf("store now %llu flushes %llu\n", (unsigned long long)(R->streamStore.size >> 20),
              (unsigned long long)R->storeFlushes);
  R->storeWanted = 4ull << 30;
  frame();
  // The store size is printed in MB, but the wanted size in bytes.
  std::printf("store after refusal %llu flushes %llu wanted %llu\n",
              (unsigned long long)(R->streamStore.size >> 20), (unsigned long long)R->storeFlushes,
              (unsigned long long)R->storeWanted);
  // One further frame runs with the store that the previous step left in place.
  frame();
  return 0;
}
// Supplies a 64 x 32 panel at the origin, given against a 1280 x 720 reference. All texels are
// alike, so the position inside the panel does not affect the blend, and alpha 128 is about half,
// so the image underneath still contributes.
bool FakePanel(std::vector<uint8_t>& px, uint32_t& w, uint32_t& h, uint32_t& x, uint32_t& y,
               uint32_t& refW, uint32_t& refH) {
  w = 64;
  h = 32;
  x = y = 0;
  refW = 1280;
  refH = 720;
  px.assign(size_t(w) * h * 4, 0);
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    px[i * 4 + 0] = 200;
    px[i * 4 + 1] = 100;
    px[i * 4 + 2] = 50;
    px[i * 4 + 3] = 128;
  }
  return true;
}

int PanelMode() {
  // The window comes first, because the renderer needs it at bring-up to have something to make a
  // swapchain for.
  if (!Host_WindowInit()) return 6;
  if (!VkRenderer_Init()) return 3;
  SetPanelSource(FakePanel);
  std::vector<uint32_t> regs(0x2400, 0);
  std::vector<uint8_t> guest(16);
  regs[kRegCopyControl] = 1u << 8;
  regs[kRegColorClear] = 0xFF204060;
  for (int frame = 0; frame < 4; ++frame) {
    DoResolve(guest.data(), regs.data());
    DoSwapImpl(0);
  }
  std::printf("panel %ux%u swapchain=%d\n", R->panel.width, R->panel.height,
              R->swapchain.handle != VK_NULL_HANDLE);
  // A rebuild request from another thread rebuilds once, at the next frame end.
  const uint64_t before = R->swapchain.rebuilds;
  VkRenderer_RequestSwapchainRebuild();
  // One request is followed by three frames, so the counter also shows whether the request is
  // cleared after it has been served or rebuilds every frame.
  for (int frame = 0; frame < 3; ++frame) {
    DoResolve(guest.data(), regs.data());
    DoSwapImpl(0);
  }
  std::printf("rebuilds %llu -> %llu presented=%llu dropped=%llu\n", (unsigned long long)before,
              (unsigned long long)R->swapchain.rebuilds, (unsigned long long)R->swapchain.presented,
              (unsigned long long)R->swapchain.dropped);
  return 0;
}
// Loads all 256 entries through the register path, choosing the index before each value. An entry
// packs three 10-bit levels into one word, at bits 20, 10 and 0.
void WriteGammaTable(uint32_t (*entry)(uint32_t)) {
  WriteRegister(nullptr, 0x1927, 7);
  for (uint32_t j = 0; j < 256; ++j) {
    WriteRegister(nullptr, 0x1922, j);
    WriteRegister(nullptr, 0x1925, entry(j));
  }
}

int GammaMode() {
  if (!VkRenderer_Init()) return 3;
  std::vector<uint32_t> regs(0x2400, 0);
  std::vector<uint8_t> guest(16);
  regs[kRegCopyControl] = 1u << 8;
  regs[kRegColorClear] = 0xFF204060;
  // Ends one frame and prints the loaded table version next to the version each slot holds, so it
  // can be seen when a new table reaches a slot and the pixels.
  auto frame = [&](const char* label) {
    DoResolve(guest.data(), regs.data());
    DoSwapImpl(0);
    const FrameSlot& shown = R->slots[R->currentSlot];
    const auto* px = static_cast<const uint8_t*>(shown.presentReadback.mapped);
    std::printf("%s: loaded %u slots %u %u %u pixel %02X%02X%02X\n", label,
                gammaramp::LoadedVersion(), gammaramp::SlotVersion(0), gammaramp::SlotVersion(1),
                gammaramp::SlotVersion(2), px[0], px[1], px[2]);
  };
  // Stretches 0..255 to 0..1023: entry 128 gives 513 and entry 255 gives 1023. All three fields
  // are equal, so the order of the channels does not matter for this table.
  WriteGammaTable([](uint32_t j) {
    const uint32_t v = j * 1023 / 255;
    return (v << 20) | (v << 10) | v;
  });
  // Four frames for the three slots printed, so every slot can come round at least once with the
  // new table.
  for (int i = 0; i < 4; ++i) frame("identity");
  // The top field is always full, the middle one keeps the ramp and the low one is zero, so the
  // three channels of the grey-free test colour react differently and a mix-up would show.
  WriteGammaTable([](uint32_t j) { return (1023u << 20) | ((j * 1023 / 255) << 10); });
  for (int i = 0; i < 4; ++i) frame("second");
  return 0;
}
int JitMode(uint32_t stage, const char* file) {
  if (!VkRenderer_Init()) return 3;
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only whole words are kept: a file of 10 bytes gives two words and the last two bytes are
  // dropped.
  std::vector<uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  // The hash covers exactly the bytes that are bound, and the same value is used afterwards to ask
  // whether the translation failed.
  const uint64_t hash =
      Pm4_Fnv1a64(reinterpret_cast<const uint8_t*>(words.data()), words.size() * 4);
  // The second bind repeats the hash, so the table size printed below shows whether the same
  // microcode was entered once or twice.
  for (int i = 0; i < 2; ++i)
    VkRenderer_OnShaderBind(stage, hash, words.data(), uint32_t(words.size()));
  // Translation finishes apart from the bind, so the wait has to come before adoption; adopting
  // sooner could find nothing ready.
  shaderjit::WaitIdle();
  const bool adopted = shaderjit::AdoptFinished();
  std::fflush(stderr);
  std::printf("adopted=%d table=%zu failed=%d\n", adopted, g_shaderMap.size(),
              shaderjit::Failed(hash));
  return 0;
}
}  // namespace

// Returns 0 for init and window even when bring-up fails, because the outcome is part of the
// printed line. An unknown mode, or jit without both of its arguments, falls through to 2.
int RunMode(const std::string& mode, int argc, char** argv) {
  if (mode == "window" && !Host_WindowInit()) return 6;
  if (mode == "init" || mode == "window") {
    const bool first = VkRenderer_Init();
    std::fflush(stderr);
    // A marker on stderr that separates the log lines of the first call from those of the second.
    std::fprintf(stderr, "---second---\n");
    const bool second = VkRenderer_Init();
    std::printf("first=%d second=%d msaa=%d why=%s\n", first, second, VkRenderer_MsaaSamples(),
                g_bringupWhy);
    return 0;
  }
  if (mode == "pool") return Pool();
  if (mode == "dummies") return Dummies();
  if (mode == "regions") return Regions();
  if (mode == "frames") return Frames();
  if (mode == "snapshot") return SnapshotMode();
  if (mode == "draws") return Draws();
  if (mode == "present") return PresentMode();
  if (mode == "sampler-after-draw") return SamplerAfterDraw();
  if (mode == "regrow") return RegrowMode();
  if (mode == "panel") return PanelMode();
  if (mode == "gamma") return GammaMode();
  if (mode == "jit" && argc > 3) return JitMode(uint32_t(std::atoi(argv[2])), argv[3]);
  return 2;
}

// Ends as the runtime does, without static destructors: the renderer stays up to the end and
// the driver's threads may still touch what those destructors would free.
int main(int argc, char** argv) {
  // Without an argument the mode is an empty string, which matches none and gives exit code 2.
  const int rc = RunMode(argc > 1 ? argv[1] : "", argc, argv);
  // _exit does not flush stdio, so without these calls lines still buffered for a pipe would be
  // lost.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(rc);
}
