// Pipeline creation: a draw's key and its two shader records become one graphics pipeline
// through the tables below; the map the draw path looks keys up in, with its one-entry
// last-key cache and the synchronous creation counters.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/draw_stats.h"
#include "runtime/gpu/vulkan/numeric_switches_internal.h"
#include "runtime/gpu/vulkan/pipeline_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "runtime/shader/shader_abi.h"

// Turns a draw's key into a pipeline in two steps: DescribePipeline translates key bits and vertex
// attributes into plain Vulkan state without touching the device, and BuildPipelineObjectWith
// hands that state to the driver. GetPipeline sits in front as the draw path's lookup: last key
// first, then this map, then either a build on the spot or a queued one that returns a null handle
// for now. The map, the last-key entry and the counters are used without a lock, so GetPipeline
// and PipelineStats_Publish must stay on one thread. The report sets have their own mutexes
// because builds can run on workers.
std::unordered_map<PipelineKey, VkPipeline, PipelineKeyHasher> g_pipelines;
uint64_t g_pipeCache1Hits = 0, g_pipeCache1Misses = 0;
uint64_t g_pipeCount = 0, g_pipeNs = 0, g_pipeWorstNs = 0, g_pipeWorstFrame = 0;
// Running totals for the frame numbered g_pipeCurFrame. They are zeroed when a synchronous build
// sees a new frame number, not at each frame end, so a frame without builds leaves the old figures
// standing.
uint64_t g_pipeCurFrame = 0, g_pipeCurNs = 0, g_pipeCurCount = 0;

namespace {
PipelineSwitches ReadSwitches() {
  PipelineSwitches s;
  s.noCache1 = Env_Present("TG_VK_NO_PIPELINE_CACHE1");
  s.syncPipeline = Env_Present("TG_VK_SYNC_PIPELINE");
  s.noPolyOffset = Env_Present("TG_VK_NO_POLY_OFFSET");
  s.polyScale = Pipeline_PolyOffsetScaleSwitch();
  s.ccwFront = Env_Present("TG_VK_STENCIL_CCW_FRONT");
  s.noDepthTest = Env_Present("TG_VK_NO_DEPTH_TEST");
  s.depthAlways = Env_Present("TG_VK_DEPTH_ALWAYS");
  s.noStencil = Env_Present("TG_VK_NO_STENCIL");
  s.noBlendDepthWrite = Env_Present("TG_VK_NO_BLEND_DEPTH_WRITE");
  // Asking for synchronous pipelines also turns the pre-warm chain off, since the chain only ever
  // queues background builds.
  s.chainOff = Env_Present("TG_VK_NO_PREWARM_CHAIN") || s.syncPipeline;
  return s;
}
// Read once during static initialisation, so changing the environment later has no effect until
// PipelineSwitches_ReloadForTesting runs.
PipelineSwitches g_sw = ReadSwitches();

// One-entry cache in front of the map: consecutive draws with an equal key skip the hash lookup.
// The valid flag keeps a default-constructed key from matching before anything has been stored.
struct LastKey {
  PipelineKey key;
  VkPipeline pipeline = VK_NULL_HANDLE;
  bool valid = false;
} g_last;

// The once-per-process report sets, shared by the workers and the recording thread.
std::mutex g_refusedMx, g_formatMx;
// Holds raw Xenos format codes that were refused, while g_checkedFormats holds VkFormat values
// already queried. The two numberings are unrelated, so the sets cannot be merged.
std::set<uint32_t> g_refusedCodes;
std::set<uint32_t> g_checkedFormats;

// Uses the steady clock, so a wall-clock change during a build cannot distort the measured time.
uint64_t NowNs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// Unpacks twelve bits, three per field: compare, fail, pass, depth-fail. For example 0x447 gives
// compare 7 (ALWAYS), fail 0 (KEEP), pass 1 (ZERO) and depth-fail 2 (REPLACE). The casts work
// because the codes are taken to be numbered as Vulkan numbers its enums. Masks and reference stay
// zero here because DescribePipeline makes them dynamic.
VkStencilOpState StencilState(uint32_t bits) {
  VkStencilOpState s{};
  s.compareOp = VkCompareOp(bits & 7);
  s.failOp = VkStencilOp((bits >> 3) & 7);
  s.passOp = VkStencilOp((bits >> 6) & 7);
  s.depthFailOp = VkStencilOp((bits >> 9) & 7);
  return s;
}

// Warns when the device lacks vertex-buffer support for a format, but does not stop the build.
// Only the first attribute to use a VkFormat triggers the query, so the printed Xenos code and
// flags are those of that first user.
void CheckVertexFormat(VkPhysicalDevice physical, VkFormat format, uint32_t code,
                       const VertexAttr& a) {
  if (physical == VK_NULL_HANDLE) return;
  {
    // The lock covers only the set insert. Whichever thread inserts the format first does the
    // query and the print outside it.
    std::lock_guard<std::mutex> guard(g_formatMx);
    if (!g_checkedFormats.insert(uint32_t(format)).second) return;
  }
  VkFormatProperties props{};
  vkGetPhysicalDeviceFormatProperties(physical, format, &props);
  if (!(props.bufferFeatures & VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT))
    std::fprintf(stderr,
                 "[vk] DEVICE CANNOT USE VkFormat %u as a vertex buffer (Xenos format %u, "
                 "signed=%u integer=%u) — geometry using it will be wrong\n",
                 uint32_t(format), code, a.isSigned, a.isInteger);
}
}  // namespace

const PipelineSwitches& PipeSw() { return g_sw; }
// The last-key entry is dropped along with the switches, because it would otherwise keep returning
// a pipeline built under the old ones. Entries in g_pipelines stay.
void PipelineSwitches_ReloadForTesting() {
  g_sw = ReadSwitches();
  g_last = LastKey{};
}

// Stand-in: the statistics report closes frames with its own when it has one.
__attribute__((weak)) void PipeFrameFlush() {}

// Maps a Xenos format code to a Vulkan format, with VK_FORMAT_UNDEFINED as the signal that makes
// DescribePipeline refuse the pipeline. The signed and integer flags matter only for codes 6, 7,
// 25 and 26; the other codes ignore them.
VkFormat XenosVertexFormat(uint32_t code, bool isSigned, bool isInteger) {
  // Column order is UNORM, SNORM, USCALED, SSCALED, and each four-entry table below must keep it.
  // Code 6 with signed=1 and integer=0 gives column 1, R8G8B8A8_SNORM. Integer data uses the
  // SCALED formats because these reach the shader as floats, which float4 inputs need.
  const int col = (isInteger ? 2 : 0) + (isSigned ? 1 : 0);
  switch (code) {
    case 6: {
      static const VkFormat f[4] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SNORM,
                                    VK_FORMAT_R8G8B8A8_USCALED, VK_FORMAT_R8G8B8A8_SSCALED};
      return f[col];
    }
    case 7:
      // The integer forms arrive as one raw word: every declared input is float4, so an
      // integer format would mismatch the shader's type; the shader decodes the word.
      return isInteger ? VK_FORMAT_R32_SFLOAT
                       : (isSigned ? VK_FORMAT_A2B10G10R10_SNORM_PACK32
                                   : VK_FORMAT_A2B10G10R10_UNORM_PACK32);
    case 16:
    case 33:
      return VK_FORMAT_R32_SFLOAT;
    case 25: {
      static const VkFormat f[4] = {VK_FORMAT_R16G16_UNORM, VK_FORMAT_R16G16_SNORM,
                                    VK_FORMAT_R16G16_USCALED, VK_FORMAT_R16G16_SSCALED};
      return f[col];
    }
    case 26: {
      static const VkFormat f[4] = {VK_FORMAT_R16G16B16A16_UNORM, VK_FORMAT_R16G16B16A16_SNORM,
                                    VK_FORMAT_R16G16B16A16_USCALED, VK_FORMAT_R16G16B16A16_SSCALED};
      return f[col];
    }
    case 31:
      return VK_FORMAT_R16G16_SFLOAT;
    case 32:
      return VK_FORMAT_R16G16B16A16_SFLOAT;
    case 36:
      return VK_FORMAT_R32_SFLOAT;
    case 37:
      return VK_FORMAT_R32G32_SFLOAT;
    case 38:
      return VK_FORMAT_R32G32B32A32_SFLOAT;
    case 57:
      return VK_FORMAT_R32G32B32_SFLOAT;
    default:
      return VK_FORMAT_UNDEFINED;
  }
}

// Codes 2 and 3 share ONE with code 1. The key's factor fields are five bits wide, so 17 to 31 can
// arrive; they fall back to ONE rather than reading past the table.
VkBlendFactor XenosBlendFactor(uint32_t code) {
  static const VkBlendFactor kTable[17] = {VK_BLEND_FACTOR_ZERO,
                                           VK_BLEND_FACTOR_ONE,
                                           VK_BLEND_FACTOR_ONE,
                                           VK_BLEND_FACTOR_ONE,
                                           VK_BLEND_FACTOR_SRC_COLOR,
                                           VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR,
                                           VK_BLEND_FACTOR_SRC_ALPHA,
                                           VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
                                           VK_BLEND_FACTOR_DST_COLOR,
                                           VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR,
                                           VK_BLEND_FACTOR_DST_ALPHA,
                                           VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA,
                                           VK_BLEND_FACTOR_CONSTANT_COLOR,
                                           VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR,
                                           VK_BLEND_FACTOR_CONSTANT_ALPHA,
                                           VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA,
                                           VK_BLEND_FACTOR_SRC_ALPHA_SATURATE};
  return code < 17 ? kTable[code] : VK_BLEND_FACTOR_ONE;
}

// The op field is three bits wide, so codes 5 to 7 are possible and become ADD.
VkBlendOp XenosBlendOp(uint32_t code) {
  static const VkBlendOp kTable[5] = {VK_BLEND_OP_ADD, VK_BLEND_OP_SUBTRACT, VK_BLEND_OP_MIN,
                                      VK_BLEND_OP_MAX, VK_BLEND_OP_REVERSE_SUBTRACT};
  return code < 5 ? kTable[code] : VK_BLEND_OP_ADD;
}

// Fills d from the key, the shader records, the switches and the target limits, with no device
// call. On a refusal it returns early: only the refusal fields and the attributes gathered so far
// are set, so a caller must test d.refused before using anything else.
void DescribePipeline(const PipelineKey& key, const ShaderMeta& vs, const ShaderMeta& ps,
                      const PipelineSwitches& sw, const PipelineTargets& t, PipelineDesc& d) {
  d = PipelineDesc{};
  for (const VertexAttr& a : vs.attributes) {
    // Attributes without a location, or marked indirect, get no vertex input. They also use up no
    // binding number.
    if (a.location < 0 || a.indirect != 0) continue;
    const VkFormat format = XenosVertexFormat(a.format, a.isSigned != 0, a.isInteger != 0);
    if (format == VK_FORMAT_UNDEFINED) {
      d.refused = true;
      d.refusedFormat = a.format;
      d.refusedLocation = a.location;
      return;
    }
    // Each attribute gets its own binding with offset 0, numbered densely in list order. Locations
    // 0, 3 and 5 become bindings 0, 1 and 2, so whoever binds vertex buffers must skip the same
    // attributes and count the same way.
    const uint32_t binding = uint32_t(d.bindings.size());
    // Both numbers are zero-based, so a limit of 32 accepts location 31 and refuses 32. Checking
    // here keeps out-of-range input state from reaching the driver.
    if (uint32_t(a.location) >= t.maxVertexAttributes || binding >= t.maxVertexBindings) {
      d.refused = d.refusedLimit = true;
      d.refusedFormat = a.format;
      d.refusedLocation = a.location;
      return;
    }
    // The stride is stored in dwords and Vulkan wants bytes: 7 dwords become 28.
    d.bindings.push_back({binding, uint32_t(a.strideDwords) * 4, VK_VERTEX_INPUT_RATE_VERTEX});
    d.attributes.push_back({uint32_t(a.location), binding, format, 0});
    d.attributeCodes.push_back(a.format);
  }

  d.inputAssembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  // A plain cast, so the key must already hold a VkPrimitiveTopology value rather than a guest
  // primitive code.
  d.inputAssembly.topology = VkPrimitiveTopology(key.topology);
  d.inputAssembly.primitiveRestartEnable = key.primRestart != 0;

  VkPipelineRasterizationStateCreateInfo& r = d.raster;
  r.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  r.polygonMode = VK_POLYGON_MODE_FILL;
  // Culling is fixed off here, so frontFace matters for telling the two stencil faces apart, not
  // for dropping triangles.
  r.cullMode = VK_CULL_MODE_NONE;
  r.lineWidth = 1.0f;
  r.frontFace = sw.ccwFront ? VK_FRONT_FACE_COUNTER_CLOCKWISE : VK_FRONT_FACE_CLOCKWISE;
  if (!sw.noPolyOffset) {
    r.depthBiasSlopeFactor = key.polyOffsetScale * sw.polyScale;
    // The constant term is multiplied by 2 to the 24th: an offset of 0.0001 becomes about 1678
    // before polyScale. The slope term gets polyScale alone. Bias is enabled only if one of the
    // two ends up non-zero.
    r.depthBiasConstantFactor = key.polyOffset * 16777216.0f * sw.polyScale;
    r.depthBiasEnable = r.depthBiasSlopeFactor != 0.0f || r.depthBiasConstantFactor != 0.0f;
  }

  d.multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  // Zero is not a valid Vulkan sample count, so an unset target falls back to one sample.
  d.multisample.rasterizationSamples = VkSampleCountFlagBits(t.samples ? t.samples : 1);
  // Flag 4 asks for alpha to coverage, but flag 1 overrides it, because that flag swaps in the
  // draw-id shader below.
  d.multisample.alphaToCoverageEnable = (key.flags & 4) && !(key.flags & 1);

  // Bit 0 is stencil test, bit 1 depth test, bit 2 depth write, bits 4 to 6 the depth compare and
  // bit 7 separate back-face stencil. For example 0x36 means test on, write on, compare 3
  // (LESS_OR_EQUAL), stencil off.
  const uint32_t dc = key.depthControl;
  VkPipelineDepthStencilStateCreateInfo& z = d.depthStencil;
  z.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
  z.depthTestEnable = (dc & 2) && !sw.noDepthTest;
  z.depthWriteEnable = (dc & 4) != 0;
  z.depthCompareOp = sw.depthAlways ? VK_COMPARE_OP_ALWAYS : VkCompareOp((dc >> 4) & 7);
  z.minDepthBounds = 0.0f;
  z.maxDepthBounds = 1.0f;
  z.stencilTestEnable = (dc & 1) && !sw.noStencil;
  if (z.stencilTestEnable) {
    z.front = StencilState(dc >> 8);
    // Front-face state sits in bits 8 to 19 and back-face state in bits 20 to 31. Without bit 7
    // the upper bits are ignored and both faces use the front state, so winding has no influence
    // on the result.
    if (dc & 0x80) {
      z.back = StencilState(dc >> 20);
      d.twoSidedStencil = true;
    } else {
      z.back = z.front;
    }
  }

  // Colour uses the low half and alpha the high half, each as source factor, op, destination
  // factor. In 0x07060706 both halves read 6, 0, 7: SRC_ALPHA, ADD, ONE_MINUS_SRC_ALPHA.
  // 0x00010001 decodes to ONE, ADD, ZERO, which counts as pass-through.
  const uint32_t bc = key.blendControl;
  VkPipelineColorBlendAttachmentState& b = d.blend;
  b.srcColorBlendFactor = XenosBlendFactor(bc & 31);
  b.colorBlendOp = XenosBlendOp((bc >> 5) & 7);
  b.dstColorBlendFactor = XenosBlendFactor((bc >> 8) & 31);
  b.srcAlphaBlendFactor = XenosBlendFactor((bc >> 16) & 31);
  b.alphaBlendOp = XenosBlendOp((bc >> 21) & 7);
  b.dstAlphaBlendFactor = XenosBlendFactor((bc >> 24) & 31);
  b.colorWriteMask = key.colorMask & 0xF;
  // ONE/ZERO passes the source through only under ADD or SUBTRACT; MIN, MAX and
  // REVERSE_SUBTRACT still read the destination or negate.
  auto plainOp = [](VkBlendOp op) { return op == VK_BLEND_OP_ADD || op == VK_BLEND_OP_SUBTRACT; };
  const bool passThrough = b.srcColorBlendFactor == VK_BLEND_FACTOR_ONE &&
                           b.srcAlphaBlendFactor == VK_BLEND_FACTOR_ONE &&
                           b.dstColorBlendFactor == VK_BLEND_FACTOR_ZERO &&
                           b.dstAlphaBlendFactor == VK_BLEND_FACTOR_ZERO &&
                           plainOp(b.colorBlendOp) && plainOp(b.alphaBlendOp);
  // Treating pass-through as unblended leaves the colour result unchanged and keeps the
  // depth-write switch below from hitting opaque draws.
  b.blendEnable = !(key.flags & 1) && !passThrough;
  if (b.blendEnable && sw.noBlendDepthWrite && z.depthWriteEnable) {
    z.depthWriteEnable = VK_FALSE;
    d.blendDepthWriteForced = true;
  }

  d.dynamicStates = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                     VK_DYNAMIC_STATE_BLEND_CONSTANTS};
  // The stencil masks and reference are dynamic only when the stencil test is on. Vulkan requires
  // every dynamic state to be set before a draw, so the recording code must supply these three for
  // such pipelines.
  if (z.stencilTestEnable) {
    d.dynamicStates.push_back(VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK);
    d.dynamicStates.push_back(VK_DYNAMIC_STATE_STENCIL_WRITE_MASK);
    d.dynamicStates.push_back(VK_DYNAMIC_STATE_STENCIL_REFERENCE);
  }

  d.vertexModule = vs.module;
  // The order is a priority. A null pixel shader replaces everything, flag 1 comes next, and flag
  // 2 picks the rtModule variant only if the shader record has one, falling back to the ordinary
  // module.
  if (t.nullPsModule)
    d.fragmentModule = t.nullPsModule;
  else if (key.flags & 1)
    d.fragmentModule = t.drawIdModule;
  else if ((key.flags & 2) && ps.rtModule)
    d.fragmentModule = ps.rtModule;
  else
    d.fragmentModule = ps.module;
  if (key.alphaTest != 0 && !(key.flags & 1)) d.fragmentFeatureBits = ShaderAbi::kSpecAlphaTest;
}

// Gathers what a build needs from the live renderer, so BuildPipelineObjectWith itself never reads
// R. Without a renderer it returns the defaults.
PipelineTargets PipelineTargetsOfRenderer() {
  PipelineTargets t;
  if (!R) return t;
  t.device = R->device;
  t.physicalDevice = R->physicalDevice;
  t.layout = R->pipelineLayout;
  t.cache = g_pipelineCache;
  t.samples = R->msaaSamples;
  t.colorFormat = VkFormat(R->edramColor.format);
  t.depthFormat = EdramDepthFormat();
  t.drawIdModule = R->drawIdModule;
  t.nullPsModule = R->nullPsModule;
  t.heapSize = g_maxDescriptors;
  VkPhysicalDeviceProperties props{};
  vkGetPhysicalDeviceProperties(R->physicalDevice, &props);
  t.maxVertexAttributes = props.limits.maxVertexInputAttributes;
  t.maxVertexBindings = props.limits.maxVertexInputBindings;
  return t;
}

PipelineBuildResult BuildPipelineObject(const PipelineKey& key, const ShaderMeta& vs,
                                        const ShaderMeta& ps) {
  return BuildPipelineObjectWith(key, vs, ps, PipelineTargetsOfRenderer());
}

// Builds one pipeline for explicit targets and reports through the result: refused is 1 for an
// unmapped vertex format, 2 for a device limit, and failed is 1 when the driver returned an error.
// It touches neither the pipeline map nor the key list; GetPipeline passes results to
// RegisterBuiltPipeline.
PipelineBuildResult BuildPipelineObjectWith(const PipelineKey& key, const ShaderMeta& vs,
                                            const ShaderMeta& ps, const PipelineTargets& t) {
  PipelineBuildResult out;
  PipelineDesc d;
  DescribePipeline(key, vs, ps, PipeSw(), t, d);
  if (d.refused && d.refusedLimit) {
    out.refused = 2;
    // Limits the message to eight lines per process. It is atomic because several threads may
    // build at once; only the count matters, so relaxed order is enough.
    static std::atomic<uint32_t> said{0};
    if (said.fetch_add(1, std::memory_order_relaxed) < 8)
      std::fprintf(stderr,
                   "[vk] REFUSED pipeline: vertex input location %d or its binding is past the "
                   "device's limits (%u locations, %u bindings; vs=%016llx) — its draws are "
                   "skipped\n",
                   d.refusedLocation, t.maxVertexAttributes, t.maxVertexBindings,
                   (unsigned long long)key.vsHash);
    return out;
  }
  if (d.refused) {
    out.refused = 1;
    std::lock_guard<std::mutex> guard(g_refusedMx);
    // Each unmapped code is reported once, with the shader and location that met it first. Later
    // refusals of that code are silent but still return refused = 1.
    if (g_refusedCodes.insert(d.refusedFormat).second)
      std::fprintf(stderr,
                   "[vk] REFUSED pipeline: unmapped Xenos vertex format %u (vs=%016llx "
                   "location=%d) — add it to XenosVertexFormat\n",
                   d.refusedFormat, (unsigned long long)key.vsHash, d.refusedLocation);
    return out;
  }
  // The description keeps the Vulkan format and the Xenos code but not the signed and integer
  // flags, so the source attribute is found again by location. Indirect ones are skipped by the
  // same rule DescribePipeline used.
  for (size_t i = 0; i < d.attributes.size(); ++i) {
    const VertexAttr* attr = nullptr;
    for (const VertexAttr& a : vs.attributes)
      if (a.location == int32_t(d.attributes[i].location) && a.indirect == 0) attr = &a;
    if (attr)
      CheckVertexFormat(t.physicalDevice, d.attributes[i].format, d.attributeCodes[i], *attr);
  }
  if (d.twoSidedStencil) {
    out.twoSidedStencil = 1;
    out.ccwFront = PipeSw().ccwFront ? 1 : 0;
  }
  if (d.blendDepthWriteForced)
    TG_COUNT("pipeline: depth-write forced off for a blended draw (TG_VK_NO_BLEND_DEPTH_WRITE)");

  VkPipelineVertexInputStateCreateInfo vi{
      VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  vi.vertexBindingDescriptionCount = uint32_t(d.bindings.size());
  vi.pVertexBindingDescriptions = d.bindings.data();
  vi.vertexAttributeDescriptionCount = uint32_t(d.attributes.size());
  vi.pVertexAttributeDescriptions = d.attributes.data();
  VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  vp.viewportCount = 1;
  vp.scissorCount = 1;
  VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  // One colour attachment, matching the colorAttachmentCount given in the rendering info below.
  // Vulkan needs the two counts to agree.
  cb.attachmentCount = 1;
  cb.pAttachments = &d.blend;
  VkPipelineDynamicStateCreateInfo dyn{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dyn.dynamicStateCount = uint32_t(d.dynamicStates.size());
  dyn.pDynamicStates = d.dynamicStates.data();

  // Constants 1..5 are the heap sizes the stand-in modules declare; a real library's
  // modules do not declare them, and ignore entries they lack.
  uint32_t vsSpec[6] = {0, t.heapSize, t.heapSize, t.heapSize, t.heapSize, t.heapSize};
  uint32_t psSpec[6] = {
      d.fragmentFeatureBits, t.heapSize, t.heapSize, t.heapSize, t.heapSize, t.heapSize};
  VkSpecializationMapEntry entries[6];
  // Each entry is constant id, byte offset, size, so constant 3 reads four bytes at offset 12.
  // Because offsets are absolute, starting at entries + 1 skips constant 0 without moving the data
  // of the others.
  for (uint32_t i = 0; i < 6; ++i) entries[i] = {i, i * 4, 4};
  // The vertex stage and a fragment stage without the alpha test leave constant 0 alone.
  VkSpecializationInfo vsInfo{5, entries + 1, sizeof vsSpec, vsSpec};
  VkSpecializationInfo psInfo{d.fragmentFeatureBits ? 6u : 5u,
                              d.fragmentFeatureBits ? entries : entries + 1, sizeof psSpec, psSpec};
  VkPipelineShaderStageCreateInfo stages[2]{};
  for (int i = 0; i < 2; ++i) {
    stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[i].pName = "main";
  }
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = d.vertexModule;
  stages[0].pSpecializationInfo = &vsInfo;
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = d.fragmentModule;
  stages[1].pSpecializationInfo = &psInfo;

  // Pipelines are made for dynamic rendering, with no render pass object, so these formats must
  // match those of the rendering scope the pipeline is used in. One format serves depth and
  // stencil, so it has to hold both.
  VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  rendering.colorAttachmentCount = 1;
  rendering.pColorAttachmentFormats = &t.colorFormat;
  rendering.depthAttachmentFormat = t.depthFormat;
  rendering.stencilAttachmentFormat = t.depthFormat;

  VkGraphicsPipelineCreateInfo ci{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  ci.pNext = &rendering;
  ci.stageCount = 2;
  ci.pStages = stages;
  ci.pVertexInputState = &vi;
  ci.pInputAssemblyState = &d.inputAssembly;
  ci.pViewportState = &vp;
  ci.pRasterizationState = &d.raster;
  ci.pMultisampleState = &d.multisample;
  ci.pDepthStencilState = &d.depthStencil;
  ci.pColorBlendState = &cb;
  ci.pDynamicState = &dyn;
  ci.layout = t.layout;
  // The time covers the driver call alone, not the describing or the format checks before it.
  const uint64_t start = NowNs();
  VkPipeline pipeline = VK_NULL_HANDLE;
  const VkResult r = vkCreateGraphicsPipelines(t.device, t.cache, 1, &ci, nullptr, &pipeline);
  out.createNs = NowNs() - start;
  // Vulkan error codes are negative, so this catches errors without treating positive status codes
  // as failures.
  if (r < 0) {
    std::fprintf(stderr, "[vk] vkCreateGraphicsPipelines failed (%d) vs=%016llx ps=%016llx\n",
                 int(r), (unsigned long long)key.vsHash, (unsigned long long)key.psHash);
    out.failed = 1;
    return out;
  }
  out.pipeline = pipeline;
  return out;
}

void PipelineLastKeyStore(const PipelineKey& key, VkPipeline pipeline) {
  g_last.key = key;
  g_last.pipeline = pipeline;
  g_last.valid = true;
}

// Returns the pipeline for a draw, or VK_NULL_HANDLE when the draw has to be skipped. A key not in
// the map is built at once while async is off or boot is unfinished; afterwards it goes to the
// background, and a later draw with the same key finds it.
VkPipeline GetPipeline(const PipelineKey& key, const ShaderMeta& vs, const ShaderMeta& ps) {
  if (!PipeSw().noCache1) {
    if (g_last.valid && g_last.key == key) {
      ++g_pipeCache1Hits;
      return g_last.pipeline;
    }
    ++g_pipeCache1Misses;
  }
  auto it = g_pipelines.find(key);
  if (it != g_pipelines.end()) {
    // Storing on a map hit lets a run of draws with this key stop at the last-key check from the
    // second one on.
    PipelineLastKeyStore(key, it->second);
    return it->second;
  }
  if (!pipelinejit::AsyncOn() || !pipelinejit::bootDone) {
    const PipelineBuildResult result = pipelinejit::Build(key, vs, ps);
    // A refusal never reached the driver, so it adds nothing to the counts. A failed driver call
    // does count, with the time it took.
    if (!result.refused) {
      ++g_pipeCount;
      g_pipeNs += result.createNs;
      const uint64_t frame = R ? R->frameNo : 0;
      if (result.createNs > g_pipeWorstNs) {
        g_pipeWorstNs = result.createNs;
        g_pipeWorstFrame = frame;
      }
      if (frame != g_pipeCurFrame) {
        // The flush must come before the reset, since it is the last moment the previous frame's
        // totals are readable.
        PipeFrameFlush();
        g_pipeCurFrame = frame;
        g_pipeCurNs = 0;
        g_pipeCurCount = 0;
      }
      g_pipeCurNs += result.createNs;
      ++g_pipeCurCount;
    }
    return RegisterBuiltPipeline(key, result);
  }
  // Finished background builds may include this very key, so the map is searched again before
  // anything is queued.
  if (pipelinejit::Drain()) {
    it = g_pipelines.find(key);
    if (it != g_pipelines.end()) {
      PipelineLastKeyStore(key, it->second);
      return it->second;
    }
  }
  // The key is already queued, so a second build would be wasted. The insert into promoted
  // succeeds only for the first draw that asks, so repeated draws do not promote the same key
  // again.
  if (pipelinejit::pending.count(key)) {
    if (pipelinejit::promoted.insert(key).second && pipelinejit::Promote(key))
      TG_COUNT("pipeline: speculative build promoted by a draw");
  } else {
    // The final argument is true for a build a draw is waiting on; the pre-warm paths pass false.
    pipelinejit::Enqueue(key, vs, ps, true);
    TG_COUNT("pipeline: async create enqueued at a draw");
  }
  TG_COUNT("draw: skipped, pipeline creating in background");
  return VK_NULL_HANDLE;
}

// The report and the periodic lines read the pipeline figures from the draw-path record; the
// recording thread copies them there after bring-up and at each frame end.
void PipelineStats_Publish() {
  // Relaxed stores make each figure whole on its own, but not the group: a reader may see a new
  // count beside an old time.
  const auto put = [](std::atomic<uint64_t>& to, uint64_t v) {
    to.store(v, std::memory_order_relaxed);
  };
  put(g_drawStats.pipesCreated, g_pipeCount);
  put(g_drawStats.pipeNs, g_pipeNs);
  put(g_drawStats.pipeWorstNs, g_pipeWorstNs);
  put(g_drawStats.pipeWorstFrame, g_pipeWorstFrame);
  put(g_drawStats.pipeCacheHits, g_pipeCache1Hits);
  put(g_drawStats.pipeCacheMisses, g_pipeCache1Misses);
  put(g_drawStats.pipeTableSize, g_pipelines.size());
  put(g_drawStats.pipelineCache, g_pipelineCache != VK_NULL_HANDLE ? 1 : 0);
}
