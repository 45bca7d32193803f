// The gamma-ramp present pass: the present source drawn through the title's display gamma
// table into an image of the present extent, which is presented instead.
#include <cstdio>
#include <cstring>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/renderer.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"

// Draws the present source through a 256-entry colour table and hands back the result for
// presentation. Apply drives it: it takes a snapshot of the table, keeps it in g_table when the
// version changed, has Build create the pipeline objects on first need, and records one draw into
// g_out on the current command buffer. The table reaches the GPU through one uniform buffer per
// frame slot, refreshed when that slot's version lags. A null result means the source is presented
// as it is. The shared state has no lock, so calls belong on the recording thread.
extern const uint32_t kGammaRampVsSpv[];
extern const size_t kGammaRampVsSpvSize;
extern const uint32_t kGammaRampPsSpv[];
extern const size_t kGammaRampPsSpvSize;

namespace gammaramp {
namespace {
// Each entry packs three 10-bit channels at bits 0, 10 and 20. This is the CPU copy that the slot
// buffers are filled from.
uint32_t g_table[256];
uint32_t g_version = 0;
uint64_t g_loads = 0;
Buffer g_ubo[3];
// Version last copied into each slot's buffer. It starts at 0, which no kept table has, so a
// slot's first use uploads.
uint32_t g_uboVersion[3] = {};
VkDescriptorSet g_sets[3] = {};
VkDescriptorSetLayout g_setLayout = VK_NULL_HANDLE;
VkDescriptorPool g_pool = VK_NULL_HANDLE;
VkPipelineLayout g_pipeLayout = VK_NULL_HANDLE;
VkPipeline g_pipe = VK_NULL_HANDLE;
// Latched by a failed Build, so a partly built pass is neither used nor built again.
bool g_failed = false;
Image g_out;
uint64_t g_applied = 0;

void PrintLoad(uint32_t version) {
  bool identity = true;
  for (uint32_t j = 0; j < 256 && identity; ++j) {
    // The straight ramp maps 0..255 onto 0..1023 in integer arithmetic: entry 32 gives 32 * 1023 /
    // 255 = 128. A channel within 2 of that passes, here 126 to 130, and a single channel outside
    // its range marks the whole table as non-identity.
    const int want = int(j * 1023 / 255);
    for (int shift : {0, 10, 20}) {
      const int got = int((g_table[j] >> shift) & 1023);
      if (got < want - 2 || got > want + 2) identity = false;
    }
  }
  auto rgb = [](uint32_t e, int shift) { return (e >> shift) & 1023; };
  uint32_t f[15];
  const uint32_t at[5] = {0, 32, 64, 128, 255};
  for (int i = 0; i < 5; ++i) {
    f[i * 3] = rgb(g_table[at[i]], 20);
    f[i * 3 + 1] = rgb(g_table[at[i]], 10);
    f[i * 3 + 2] = rgb(g_table[at[i]], 0);
  }
  std::fprintf(stderr,
               "[vk] gamma ramp: %s table loaded (version %u, load #%llu, %llu PWL writes not "
               "modelled): [0]=%u/%u/%u [32]=%u/%u/%u [64]=%u/%u/%u [128]=%u/%u/%u "
               "[255]=%u/%u/%u of 1023 (identity would be 0 128 257 513 1023)\n",
               identity ? "IDENTITY" : "NON-identity", version, (unsigned long long)g_loads,
               (unsigned long long)Pm4_GammaRampWrites(true), f[0], f[1], f[2], f[3], f[4], f[5],
               f[6], f[7], f[8], f[9], f[10], f[11], f[12], f[13], f[14]);
}

// Creates the objects that do not depend on the output size, in dependency order. It returns false
// at the first failure, and g_pipe is set only by the last step, so a non-null g_pipe means that
// all the rest exists.
bool Build() {
  VkDescriptorSetLayoutBinding b[2]{};
  // No sampler is bound, so the fragment shader can only fetch source texels by coordinate,
  // without filtering.
  b[0] = {0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
  b[1] = {1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
  VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  li.bindingCount = 2;
  li.pBindings = b;
  if (vkCreateDescriptorSetLayout(R->device, &li, nullptr, &g_setLayout) != VK_SUCCESS)
    return false;
  const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 3},
                                         {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 3}};
  VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  pi.maxSets = 3;
  pi.poolSizeCount = 2;
  pi.pPoolSizes = sizes;
  if (vkCreateDescriptorPool(R->device, &pi, nullptr, &g_pool) != VK_SUCCESS) return false;
  for (int s = 0; s < 3; ++s) {
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = g_pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &g_setLayout;
    if (vkAllocateDescriptorSets(R->device, &ai, &g_sets[s]) != VK_SUCCESS) return false;
    // 1024 bytes hold the 256 four-byte entries. Coherent memory lets Apply copy into the mapping
    // without a flush; a buffer without a mapping could not be filled and counts as a failure.
    if (!CreateBuffer(g_ubo[s], 1024, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                      false, nullptr) ||
        !g_ubo[s].mapped)
      return false;
  }
  VkPipelineLayoutCreateInfo pl{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pl.setLayoutCount = 1;
  pl.pSetLayouts = &g_setLayout;
  if (vkCreatePipelineLayout(R->device, &pl, nullptr, &g_pipeLayout) != VK_SUCCESS) return false;
  auto module = [](const uint32_t* code, size_t bytes) {
    VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    ci.codeSize = bytes;
    ci.pCode = code;
    VkShaderModule m = VK_NULL_HANDLE;
    vkCreateShaderModule(R->device, &ci, nullptr, &m);
    return m;
  };
  const VkShaderModule vs = module(kGammaRampVsSpv, kGammaRampVsSpvSize);
  const VkShaderModule ps = module(kGammaRampPsSpv, kGammaRampPsSpvSize);
  // Stays an error when either shader module is null, so the failure branch below covers that case
  // too.
  VkResult r = VK_ERROR_INITIALIZATION_FAILED;
  if (vs && ps) {
    VkPipelineShaderStageCreateInfo st[2]{};
    st[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    st[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    st[0].module = vs;
    st[0].pName = "VsMain";
    st[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    st[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    st[1].module = ps;
    st[1].pName = "PsMain";
    VkPipelineVertexInputStateCreateInfo vi{
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo ia{
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    vp.viewportCount = vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs{
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms{
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineDepthStencilStateCreateInfo ds{
        VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    VkPipelineColorBlendAttachmentState att{};
    att.colorWriteMask = 0xF;
    VkPipelineColorBlendStateCreateInfo cb{
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cb.attachmentCount = 1;
    cb.pAttachments = &att;
    // Viewport and scissor are set while recording, so a new output size needs no new pipeline.
    const VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dy{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dy.dynamicStateCount = 2;
    dy.pDynamicStates = dyn;
    // Must equal the format Apply gives g_out: dynamic rendering requires the pipeline and
    // attachment formats to match.
    const VkFormat colour = VK_FORMAT_R8G8B8A8_UNORM;
    VkPipelineRenderingCreateInfo ri{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    ri.colorAttachmentCount = 1;
    ri.pColorAttachmentFormats = &colour;
    VkGraphicsPipelineCreateInfo ci{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    ci.pNext = &ri;
    ci.stageCount = 2;
    ci.pStages = st;
    ci.pVertexInputState = &vi;
    ci.pInputAssemblyState = &ia;
    ci.pViewportState = &vp;
    ci.pRasterizationState = &rs;
    ci.pMultisampleState = &ms;
    ci.pDepthStencilState = &ds;
    ci.pColorBlendState = &cb;
    ci.pDynamicState = &dy;
    ci.layout = g_pipeLayout;
    // The renderer's pipeline cache arrives with the pipeline caches; none until then.
    r = vkCreateGraphicsPipelines(R->device, VK_NULL_HANDLE, 1, &ci, nullptr, &g_pipe);
  }
  if (vs) vkDestroyShaderModule(R->device, vs, nullptr);
  if (ps) vkDestroyShaderModule(R->device, ps, nullptr);
  if (r != VK_SUCCESS) {
    g_pipe = VK_NULL_HANDLE;
    std::fprintf(stderr,
                 "[vk] gamma ramp: pipeline creation failed (%d) — the arm is IDLE and the front "
                 "buffer is presented as resolved\n",
                 int(r));
    return false;
  }
  return true;
}
}  // namespace

// Only reports the switch. Apply does not test it, so the caller has to.
bool On() { return TG_ENV_CACHED(Env_Present, "TG_VK_GAMMA_RAMP"); }

uint64_t Applied() { return g_applied; }
uint32_t LoadedVersion() { return g_version; }
uint32_t SlotVersion(uint32_t slot) { return slot < 3 ? g_uboVersion[slot] : 0; }

// Records the pass and returns g_out, or null when there is no table, pipeline, size or output
// image. Call it outside a rendering scope and once per recording: it rewrites the slot's
// descriptor set, which Vulkan forbids once the set is bound in a command buffer still to run.
// g_out comes back in the colour attachment layout, so the caller has to move it to the layout it
// needs.
Image* Apply(Image& source, uint32_t width, uint32_t height) {
  uint32_t table[256];
  const uint32_t v = Pm4_GammaRampSnapshot(table);
  if (v == 0) {
    TG_COUNT("gamma ramp: no DC_LUT table loaded yet, presented as resolved");
    return nullptr;
  }
  static const bool firstOnly = Env_Present("TG_VK_GAMMA_RAMP_FIRST");
  // Any change of version reloads, not just an increase. In first-only mode, versions 1, 2, 3
  // leave version 1 in place, since g_version is 0 only until the first load.
  if (v != g_version && (!firstOnly || g_version == 0)) {
    std::memcpy(g_table, table, sizeof g_table);
    g_version = v;
    ++g_loads;
    PrintLoad(v);
  }
  if (!g_pipe && !g_failed && !Build()) g_failed = true;
  if (g_failed) {
    TG_COUNT("gamma ramp: pass unavailable, presented as resolved");
    return nullptr;
  }
  // Vulkan has no zero-sized images. A table that arrives while the extent is empty has already
  // been kept above.
  if (width == 0 || height == 0) return nullptr;
  if (!g_out.image || g_out.width != width || g_out.height != height) {
    // An earlier frame still in flight may be reading the old image, so it must not be destroyed
    // on the spot.
    RetireImage(g_out);
    RecoverableFailures recoverable;
    if (!CreateImage(g_out, width, height, VK_FORMAT_R8G8B8A8_UNORM,
                     VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                         VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_VIEW_TYPE_2D, 1, VkComponentMapping{}, 1,
                     false, VK_SAMPLE_COUNT_1_BIT)) {
      // No command refers to the new image yet, so it can go directly. The reset leaves g_out
      // empty and the next call tries again; unlike a Build failure, this one is not latched.
      DestroyImage(g_out);
      g_out = Image{};
      TG_COUNT("gamma ramp: output image creation FAILED, presented as resolved");
      return nullptr;
    }
    NameImage(g_out, "gamma ramp output %ux%u", width, height);
  }
  const uint32_t s = R->currentSlot;
  // Slots catch up separately: after a load, the current slot copies now and the other two when
  // their turn comes. The copy needs the slot's previous frame to have finished on the GPU, which
  // would otherwise read a half-changed table.
  if (g_uboVersion[s] != g_version) {
    std::memcpy(g_ubo[s].mapped, g_table, sizeof g_table);
    g_uboVersion[s] = g_version;
  }
  VkDescriptorImageInfo ii{VK_NULL_HANDLE, source.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkDescriptorBufferInfo bi{g_ubo[s].buffer, 0, 1024};
  VkWriteDescriptorSet w[2]{};
  w[0] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  w[0].dstSet = g_sets[s];
  w[0].dstBinding = 0;
  w[0].descriptorCount = 1;
  w[0].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
  w[0].pImageInfo = &ii;
  w[1] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  w[1].dstSet = g_sets[s];
  w[1].dstBinding = 1;
  w[1].descriptorCount = 1;
  w[1].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
  w[1].pBufferInfo = &bi;
  // Written on each call because the source view can differ between calls.
  vkUpdateDescriptorSets(R->device, 2, w, 0, nullptr);
  Barrier(R->cmd, source, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
  Barrier(R->cmd, g_out, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
  VkRenderingAttachmentInfo a{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  a.imageView = g_out.view;
  a.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  // The old contents are dropped, so the draw must cover the whole area.
  a.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
  ri.renderArea = {{0, 0}, {width, height}};
  ri.layerCount = 1;
  ri.colorAttachmentCount = 1;
  ri.pColorAttachments = &a;
  vkCmdBeginRendering(R->cmd, &ri);
  const VkViewport vp{0, 0, float(width), float(height), 0, 1};
  const VkRect2D sc{{0, 0}, {width, height}};
  vkCmdSetViewport(R->cmd, 0, 1, &vp);
  vkCmdSetScissor(R->cmd, 0, 1, &sc);
  vkCmdBindPipeline(R->cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, g_pipe);
  vkCmdBindDescriptorSets(R->cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, g_pipeLayout, 0, 1, &g_sets[s],
                          0, nullptr);
  vkCmdDraw(R->cmd, 3, 1, 0, 0);
  vkCmdEndRendering(R->cmd);
  // This pass bound its own pipeline and dynamic state: the next draw binds everything.
  R->bound = BoundState{};
  ++g_applied;
  TG_COUNT("gamma ramp: applied at present");
  return &g_out;
}
}  // namespace gammaramp
