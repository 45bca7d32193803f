#include "tests/support/cmd_recorder.h"

#include <cstring>

#include "runtime/gpu/vulkan/vk_renderer_internal.h"

namespace {
std::vector<RecordedCmd> g_calls;
DeviceFunctions g_prev{};
bool g_forward = false, g_installed = false;

RecordedCmd& Add(const char* name, std::initializer_list<uint64_t> args) {
  g_calls.push_back(RecordedCmd{name, args, {}, {}});
  return g_calls.back();
}
uint64_t H(const void* handle) { return uint64_t(reinterpret_cast<uintptr_t>(handle)); }

VKAPI_ATTR void VKAPI_CALL BindPipeline(VkCommandBuffer cb, VkPipelineBindPoint point,
                                        VkPipeline pipeline) {
  Add("vkCmdBindPipeline", {uint64_t(point), H(pipeline)});
  if (g_forward) g_prev.CmdBindPipeline(cb, point, pipeline);
}
VKAPI_ATTR void VKAPI_CALL SetViewport(VkCommandBuffer cb, uint32_t first, uint32_t count,
                                       const VkViewport* v) {
  RecordedCmd& c = Add("vkCmdSetViewport", {first, count});
  for (uint32_t i = 0; i < count; ++i) {
    const float f[6] = {v[i].x, v[i].y, v[i].width, v[i].height, v[i].minDepth, v[i].maxDepth};
    for (float x : f) {
      uint32_t bits;
      std::memcpy(&bits, &x, 4);
      c.list.push_back(bits);
    }
  }
  if (g_forward) g_prev.CmdSetViewport(cb, first, count, v);
}
VKAPI_ATTR void VKAPI_CALL SetScissor(VkCommandBuffer cb, uint32_t first, uint32_t count,
                                      const VkRect2D* r) {
  RecordedCmd& c = Add("vkCmdSetScissor", {first, count});
  for (uint32_t i = 0; i < count; ++i) {
    c.list.push_back(uint64_t(int64_t(r[i].offset.x)));
    c.list.push_back(uint64_t(int64_t(r[i].offset.y)));
    c.list.push_back(r[i].extent.width);
    c.list.push_back(r[i].extent.height);
  }
  if (g_forward) g_prev.CmdSetScissor(cb, first, count, r);
}
VKAPI_ATTR void VKAPI_CALL SetBlendConstants(VkCommandBuffer cb, const float constants[4]) {
  RecordedCmd& c = Add("vkCmdSetBlendConstants", {});
  c.bytes.resize(16);
  std::memcpy(c.bytes.data(), constants, 16);
  if (g_forward) g_prev.CmdSetBlendConstants(cb, constants);
}
VKAPI_ATTR void VKAPI_CALL SetStencilReference(VkCommandBuffer cb, VkStencilFaceFlags faces,
                                               uint32_t v) {
  Add("vkCmdSetStencilReference", {faces, v});
  if (g_forward) g_prev.CmdSetStencilReference(cb, faces, v);
}
VKAPI_ATTR void VKAPI_CALL SetStencilCompareMask(VkCommandBuffer cb, VkStencilFaceFlags faces,
                                                 uint32_t v) {
  Add("vkCmdSetStencilCompareMask", {faces, v});
  if (g_forward) g_prev.CmdSetStencilCompareMask(cb, faces, v);
}
VKAPI_ATTR void VKAPI_CALL SetStencilWriteMask(VkCommandBuffer cb, VkStencilFaceFlags faces,
                                               uint32_t v) {
  Add("vkCmdSetStencilWriteMask", {faces, v});
  if (g_forward) g_prev.CmdSetStencilWriteMask(cb, faces, v);
}
VKAPI_ATTR void VKAPI_CALL BindDescriptorSets(VkCommandBuffer cb, VkPipelineBindPoint point,
                                              VkPipelineLayout layout, uint32_t first,
                                              uint32_t count, const VkDescriptorSet* sets,
                                              uint32_t dynCount, const uint32_t* dyn) {
  RecordedCmd& c = Add("vkCmdBindDescriptorSets", {uint64_t(point), H(layout), first, count});
  for (uint32_t i = 0; i < count; ++i) c.list.push_back(H(sets[i]));
  if (g_forward) g_prev.CmdBindDescriptorSets(cb, point, layout, first, count, sets, dynCount, dyn);
}
VKAPI_ATTR void VKAPI_CALL PushConstants(VkCommandBuffer cb, VkPipelineLayout layout,
                                         VkShaderStageFlags stages, uint32_t offset, uint32_t size,
                                         const void* values) {
  RecordedCmd& c = Add("vkCmdPushConstants", {H(layout), stages, offset, size});
  c.bytes.assign(static_cast<const uint8_t*>(values), static_cast<const uint8_t*>(values) + size);
  if (g_forward) g_prev.CmdPushConstants(cb, layout, stages, offset, size, values);
}
VKAPI_ATTR void VKAPI_CALL BindVertexBuffers(VkCommandBuffer cb, uint32_t first, uint32_t count,
                                             const VkBuffer* buffers, const VkDeviceSize* offsets) {
  RecordedCmd& c = Add("vkCmdBindVertexBuffers", {first, count});
  for (uint32_t i = 0; i < count; ++i) {
    c.list.push_back(H(buffers[i]));
    c.list.push_back(offsets[i]);
  }
  if (g_forward) g_prev.CmdBindVertexBuffers(cb, first, count, buffers, offsets);
}
VKAPI_ATTR void VKAPI_CALL BindIndexBuffer(VkCommandBuffer cb, VkBuffer buffer, VkDeviceSize offset,
                                           VkIndexType type) {
  Add("vkCmdBindIndexBuffer", {H(buffer), offset, uint64_t(type)});
  if (g_forward) g_prev.CmdBindIndexBuffer(cb, buffer, offset, type);
}
VKAPI_ATTR void VKAPI_CALL DrawIndexed(VkCommandBuffer cb, uint32_t count, uint32_t instances,
                                       uint32_t first, int32_t vertexOffset,
                                       uint32_t firstInstance) {
  Add("vkCmdDrawIndexed",
      {count, instances, first, uint64_t(int64_t(vertexOffset)), firstInstance});
  if (g_forward) g_prev.CmdDrawIndexed(cb, count, instances, first, vertexOffset, firstInstance);
}
VKAPI_ATTR void VKAPI_CALL Draw(VkCommandBuffer cb, uint32_t count, uint32_t instances,
                                uint32_t first, uint32_t firstInstance) {
  Add("vkCmdDraw", {count, instances, first, firstInstance});
  if (g_forward) g_prev.CmdDraw(cb, count, instances, first, firstInstance);
}
}  // namespace

std::string RecordedCmd::Text() const {
  std::string s = name + "(";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) s += ",";
    s += std::to_string(int64_t(args[i]));
  }
  return s + ")";
}

void CmdRecorder_Install(bool forward) {
  if (!g_installed) g_prev = g_dfn;
  g_installed = true;
  g_forward = forward;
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
  if (g_installed) g_dfn = g_prev;
  g_installed = false;
}

std::vector<RecordedCmd>& CmdRecorder_Calls() { return g_calls; }
void CmdRecorder_Clear() { g_calls.clear(); }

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
