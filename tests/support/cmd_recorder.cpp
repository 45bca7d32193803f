/*
 * Replaces the renderer's device commands with functions that write down their arguments. A
 * draw-path recorder notes its command buffer for the current thread, builds a Pending with the
 * scalar arguments and adds arrays or raw bytes; the Pending's destructor then appends the call to
 * one shared list. These commands can also be passed on to the saved table. The parallel
 * recorder's device calls go into the same list, but they work with fake handles and are not
 * passed on.
 */
#include "tests/support/cmd_recorder.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "runtime/gpu/draw/par_record.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"

namespace {
// Calls come from the recording thread and the guard workers at once.
std::mutex g_mu;
// Appending, clearing and CmdRecorder_ForBuffer take g_mu; CmdRecorder_Calls, CmdRecorder_Texts
// and CmdRecorder_Named do not, so use those three only when no thread is recording.
std::vector<RecordedCmd> g_calls;
DeviceFunctions g_prev{};
bool g_forward = false, g_installed = false;
// Thread-local, so workers filling different command buffers at the same time each tag their own
// calls.
thread_local VkCommandBuffer t_cb = VK_NULL_HANDLE;

// Accepts pools, buffers and sets alike, since Vulkan's non-dispatchable handles are pointers too
// on 64-bit platforms.
uint64_t H(const void* handle) { return uint64_t(reinterpret_cast<uintptr_t>(handle)); }

// A call being filled in; it joins the list when it goes out of scope.
struct Pending : RecordedCmd {
  Pending(const char* n, std::initializer_list<uint64_t> a) {
    name = n;
    args = a;
    // Read at construction, so the recorder must set t_cb before it calls Add.
    cb = H(t_cb);
  }
  // Deleting the copy also leaves no move, so a Pending exists once and its destructor appends the
  // call once; Add can still return it because the braces build it directly in the caller's place.
  Pending(const Pending&) = delete;
  ~Pending() {
    // The lock covers the append alone, as the fields were filled by one thread; the list
    // therefore follows the order of appending, not the order in which the calls started.
    std::lock_guard<std::mutex> lk(g_mu);
    g_calls.push_back(std::move(static_cast<RecordedCmd&>(*this)));
  }
};
Pending Add(const char* name, std::initializer_list<uint64_t> args) { return {name, args}; }
// Every recorder names its command buffer first.
#define CB_SEEN(cb) (t_cb = (cb))

VKAPI_ATTR void VKAPI_CALL BindPipeline(VkCommandBuffer cb, VkPipelineBindPoint point,
                                        VkPipeline pipeline) {
  CB_SEEN(cb);
  // The unnamed Pending dies at the semicolon, so this call is in the list before it is forwarded;
  // a named one, as in SetViewport, is appended after forwarding.
  Add("vkCmdBindPipeline", {uint64_t(point), H(pipeline)});
  if (g_forward) g_prev.CmdBindPipeline(cb, point, pipeline);
}
VKAPI_ATTR void VKAPI_CALL SetViewport(VkCommandBuffer cb, uint32_t first, uint32_t count,
                                       const VkViewport* v) {
  CB_SEEN(cb);
  Pending c = Add("vkCmdSetViewport", {first, count});
  for (uint32_t i = 0; i < count; ++i) {
    const float f[6] = {v[i].x, v[i].y, v[i].width, v[i].height, v[i].minDepth, v[i].maxDepth};
    for (float x : f) {
      uint32_t bits;
      // Keeps the exact bits, so 1.0 is stored as 0x3F800000; each viewport adds six words.
      std::memcpy(&bits, &x, 4);
      c.list.push_back(bits);
    }
  }
  if (g_forward) g_prev.CmdSetViewport(cb, first, count, v);
}
VKAPI_ATTR void VKAPI_CALL SetScissor(VkCommandBuffer cb, uint32_t first, uint32_t count,
                                      const VkRect2D* r) {
  CB_SEEN(cb);
  Pending c = Add("vkCmdSetScissor", {first, count});
  for (uint32_t i = 0; i < count; ++i) {
    // Sign-extended, so an offset of -1 becomes 64 one bits and reads back as -1 through int64_t.
    c.list.push_back(uint64_t(int64_t(r[i].offset.x)));
    c.list.push_back(uint64_t(int64_t(r[i].offset.y)));
    c.list.push_back(r[i].extent.width);
    c.list.push_back(r[i].extent.height);
  }
  if (g_forward) g_prev.CmdSetScissor(cb, first, count, r);
}
VKAPI_ATTR void VKAPI_CALL SetBlendConstants(VkCommandBuffer cb, const float constants[4]) {
  CB_SEEN(cb);
  Pending c = Add("vkCmdSetBlendConstants", {});
  c.bytes.resize(16);
  std::memcpy(c.bytes.data(), constants, 16);
  if (g_forward) g_prev.CmdSetBlendConstants(cb, constants);
}
VKAPI_ATTR void VKAPI_CALL SetStencilReference(VkCommandBuffer cb, VkStencilFaceFlags faces,
                                               uint32_t v) {
  CB_SEEN(cb);
  Add("vkCmdSetStencilReference", {faces, v});
  if (g_forward) g_prev.CmdSetStencilReference(cb, faces, v);
}
VKAPI_ATTR void VKAPI_CALL SetStencilCompareMask(VkCommandBuffer cb, VkStencilFaceFlags faces,
                                                 uint32_t v) {
  CB_SEEN(cb);
  Add("vkCmdSetStencilCompareMask", {faces, v});
  if (g_forward) g_prev.CmdSetStencilCompareMask(cb, faces, v);
}
VKAPI_ATTR void VKAPI_CALL SetStencilWriteMask(VkCommandBuffer cb, VkStencilFaceFlags faces,
                                               uint32_t v) {
  CB_SEEN(cb);
  Add("vkCmdSetStencilWriteMask", {faces, v});
  if (g_forward) g_prev.CmdSetStencilWriteMask(cb, faces, v);
}
VKAPI_ATTR void VKAPI_CALL BindDescriptorSets(VkCommandBuffer cb, VkPipelineBindPoint point,
                                              VkPipelineLayout layout, uint32_t first,
                                              uint32_t count, const VkDescriptorSet* sets,
                                              uint32_t dynCount, const uint32_t* dyn) {
  CB_SEEN(cb);
  Pending c = Add("vkCmdBindDescriptorSets", {uint64_t(point), H(layout), first, count});
  // Only the sets are kept; dynamic offsets go to the forwarded call alone.
  for (uint32_t i = 0; i < count; ++i) c.list.push_back(H(sets[i]));
  if (g_forward) g_prev.CmdBindDescriptorSets(cb, point, layout, first, count, sets, dynCount, dyn);
}
VKAPI_ATTR void VKAPI_CALL PushConstants(VkCommandBuffer cb, VkPipelineLayout layout,
                                         VkShaderStageFlags stages, uint32_t offset, uint32_t size,
                                         const void* values) {
  CB_SEEN(cb);
  Pending c = Add("vkCmdPushConstants", {H(layout), stages, offset, size});
  // Copied during the call, because Vulkan lets the caller reuse `values` once it returns.
  c.bytes.assign(static_cast<const uint8_t*>(values), static_cast<const uint8_t*>(values) + size);
  if (g_forward) g_prev.CmdPushConstants(cb, layout, stages, offset, size, values);
}
VKAPI_ATTR void VKAPI_CALL BindVertexBuffers(VkCommandBuffer cb, uint32_t first, uint32_t count,
                                             const VkBuffer* buffers, const VkDeviceSize* offsets) {
  CB_SEEN(cb);
  Pending c = Add("vkCmdBindVertexBuffers", {first, count});
  for (uint32_t i = 0; i < count; ++i) {
    // Stored in pairs: binding first + i has its buffer at list[2 * i] and its offset at list[2 *
    // i + 1].
    c.list.push_back(H(buffers[i]));
    c.list.push_back(offsets[i]);
  }
  if (g_forward) g_prev.CmdBindVertexBuffers(cb, first, count, buffers, offsets);
}
VKAPI_ATTR void VKAPI_CALL BindIndexBuffer(VkCommandBuffer cb, VkBuffer buffer, VkDeviceSize offset,
                                           VkIndexType type) {
  CB_SEEN(cb);
  Add("vkCmdBindIndexBuffer", {H(buffer), offset, uint64_t(type)});
  if (g_forward) g_prev.CmdBindIndexBuffer(cb, buffer, offset, type);
}
VKAPI_ATTR void VKAPI_CALL DrawIndexed(VkCommandBuffer cb, uint32_t count, uint32_t instances,
                                       uint32_t first, int32_t vertexOffset,
                                       uint32_t firstInstance) {
  CB_SEEN(cb);
  Add("vkCmdDrawIndexed",
      {count, instances, first, uint64_t(int64_t(vertexOffset)), firstInstance});
  if (g_forward) g_prev.CmdDrawIndexed(cb, count, instances, first, vertexOffset, firstInstance);
}
VKAPI_ATTR void VKAPI_CALL Draw(VkCommandBuffer cb, uint32_t count, uint32_t instances,
                                uint32_t first, uint32_t firstInstance) {
  CB_SEEN(cb);
  Add("vkCmdDraw", {count, instances, first, firstInstance});
  if (g_forward) g_prev.CmdDraw(cb, count, instances, first, firstInstance);
}
}  // namespace

std::string RecordedCmd::Text() const {
  std::string s = name + "(";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) s += ",";
    // Printed as signed, so a vertex offset of -4 shows as -4 and not as 18446744073709551612.
    s += std::to_string(int64_t(args[i]));
  }
  return s + ")";
}

void CmdRecorder_Install(bool forward) {
  // Saved on the first install only: on a second one g_dfn already holds the recorders, and
  // forwarding to them would recurse without end.
  if (!g_installed) g_prev = g_dfn;
  g_installed = true;
  g_forward = forward;
  // The initialisers are positional, so their order must follow the members of DeviceFunctions.
  g_dfn = DeviceFunctions{BindPipeline,
                          SetViewport,
                          SetScissor,
                          SetBlendConstants,
                          SetStencilReference,
                          SetStencilCompareMask,
                          SetStencilWriteMask,
                          BindDescriptorSets,
                          PushConstants,
                          BindVertexBuffers,
                          BindIndexBuffer,
                          DrawIndexed,
                          Draw};
}

void CmdRecorder_Uninstall() {
  // Without an install g_prev may still be the empty table, and copying it would wipe the live
  // entries.
  if (g_installed) g_dfn = g_prev;
  g_installed = false;
}

std::vector<RecordedCmd>& CmdRecorder_Calls() { return g_calls; }
void CmdRecorder_Clear() {
  std::lock_guard<std::mutex> lk(g_mu);
  g_calls.clear();
}

std::vector<RecordedCmd> CmdRecorder_ForBuffer(uint64_t cb) {
  std::lock_guard<std::mutex> lk(g_mu);
  std::vector<RecordedCmd> out;
  for (const RecordedCmd& c : g_calls)
    if (c.cb == cb) out.push_back(c);
  return out;
}

namespace {
// One counter serves pools and command buffers, so no two share a fake handle; it is atomic for
// concurrent callers and is not reset between tests.
std::atomic<uint64_t> g_nextHandle{0xCB000000};
std::atomic<int> g_fail{0};

VKAPI_ATTR VkResult VKAPI_CALL FakeCreatePool(VkDevice, const VkCommandPoolCreateInfo* ci,
                                              const VkAllocationCallbacks*, VkCommandPool* pool) {
  t_cb = VK_NULL_HANDLE;  // not a command buffer's call
  // A failed creation returns before Add, so it leaves no record and `*pool` unset.
  if (g_fail.load() == 1) return VK_ERROR_OUT_OF_HOST_MEMORY;
  *pool = reinterpret_cast<VkCommandPool>(uintptr_t(g_nextHandle.fetch_add(1)));
  Pending c = Add("vkCreateCommandPool", {H(*pool), ci->queueFamilyIndex, ci->flags});
  return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL FakeAllocate(VkDevice, const VkCommandBufferAllocateInfo* ai,
                                            VkCommandBuffer* out) {
  t_cb = VK_NULL_HANDLE;  // not a command buffer's call
  if (g_fail.load() == 2) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  for (uint32_t i = 0; i < ai->commandBufferCount; ++i)
    out[i] = reinterpret_cast<VkCommandBuffer>(uintptr_t(g_nextHandle.fetch_add(1)));
  // One record stands for the whole allocation, with the pool, count and level; the handles given
  // out are not in it.
  Add("vkAllocateCommandBuffers",
      {H(ai->commandPool), ai->commandBufferCount, uint64_t(ai->level)});
  return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL FakeResetPool(VkDevice, VkCommandPool pool,
                                             VkCommandPoolResetFlags) {
  t_cb = VK_NULL_HANDLE;  // not a command buffer's call
  Add("vkResetCommandPool", {H(pool)});
  return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL FakeBegin(VkCommandBuffer cb, const VkCommandBufferBeginInfo* bi) {
  CB_SEEN(cb);
  Add("vkBeginCommandBuffer", {bi->flags});
  return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL FakeEnd(VkCommandBuffer cb) {
  CB_SEEN(cb);
  Add("vkEndCommandBuffer", {});
  return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL FakeBeginRendering(VkCommandBuffer cb, const VkRenderingInfo* ri) {
  CB_SEEN(cb);
  // Colour attachment 0, depth and stencil are all dereferenced, so the caller has to supply the
  // three.
  const VkRenderingAttachmentInfo& c = ri->pColorAttachments[0];
  const VkRenderingAttachmentInfo& d = *ri->pDepthAttachment;
  Pending p = Add("vkCmdBeginRendering", {ri->renderArea.extent.width, ri->renderArea.extent.height,
                                          ri->layerCount, ri->colorAttachmentCount});
  p.list = {H(c.imageView),      uint64_t(c.imageLayout), uint64_t(c.loadOp),
            uint64_t(c.storeOp), H(d.imageView),          uint64_t(d.imageLayout),
            uint64_t(d.loadOp),  uint64_t(d.storeOp),     H(ri->pStencilAttachment->imageView)};
}
VKAPI_ATTR void VKAPI_CALL FakeEndRendering(VkCommandBuffer cb) {
  CB_SEEN(cb);
  Add("vkCmdEndRendering", {});
}
VKAPI_ATTR void VKAPI_CALL FakeClear(VkCommandBuffer cb, uint32_t count, const VkClearAttachment* a,
                                     uint32_t rects, const VkClearRect* r) {
  CB_SEEN(cb);
  // Only the first attachment and the first rectangle are kept in detail; the counts show whether
  // there were more.
  Pending p = Add("vkCmdClearAttachments", {count, rects, a[0].aspectMask, a[0].colorAttachment});
  p.list = {uint64_t(int64_t(r[0].rect.offset.x)),
            uint64_t(int64_t(r[0].rect.offset.y)),
            r[0].rect.extent.width,
            r[0].rect.extent.height,
            r[0].baseArrayLayer,
            r[0].layerCount};
  p.bytes.resize(16);
  // VkClearValue is a 16-byte union: a colour fills it, while a depth-stencil clear uses the first
  // 8 bytes.
  std::memcpy(p.bytes.data(), &a[0].clearValue, 16);
}
}  // namespace

// A call here replaces the previous `fail` setting, which otherwise stays in force;
// CmdRecorder_Uninstall restores only g_dfn and leaves this device in place.
void CmdRecorder_InstallParRecDevice(int fail) {
  g_fail.store(fail);
  ParRec_SetDevice(ParRecDevice{FakeCreatePool, FakeAllocate, FakeResetPool, FakeBegin, FakeEnd,
                                FakeBeginRendering, FakeEndRendering, FakeClear});
}

std::vector<std::string> CmdRecorder_Texts() {
  std::vector<std::string> out;
  for (const RecordedCmd& c : g_calls) out.push_back(c.Text());
  return out;
}

std::vector<RecordedCmd> CmdRecorder_Named(const std::string& name) {
  std::vector<RecordedCmd> out;
  for (const RecordedCmd& c : g_calls)
    if (c.name == name) out.push_back(c);
  return out;
}
