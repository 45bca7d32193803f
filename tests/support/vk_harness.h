// A Vulkan fixture for running translated-shader code on SwiftShader with validation on:
// the shader ABI's pipeline layout as the renderer's bring-up builds it, device-address
// buffers, small sampled textures in the heaps, one draw into an RGBA32F target and its
// pixels read back. A fixture, not a renderer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

class VkHarness {
 public:
  struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* map = nullptr;
    uint64_t address = 0;
    size_t size = 0;
  };
  // What the heaps hold at every slot: 2D: kTex2DWidth x kTex2DHeight texels, texel (x, y)
  // = (x, y, x + 10 y, 1); cube: one texel per face, face f = (f, 0, 0, 1); 3D and 1D: one
  // texel (7, 8, 9, 1). The sampler is nearest with clamp to edge.
  static constexpr uint32_t kTex2DWidth = 4, kTex2DHeight = 2, kHeapSize = 4;

  // `tex2dComponents`: the component mapping of the 2D heap texture's view.
  explicit VkHarness(VkComponentMapping tex2dComponents = {});
  ~VkHarness();
  VkHarness(const VkHarness&) = delete;
  VkHarness& operator=(const VkHarness&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Validation messages (warnings and errors) seen so far, and the first one's text.
  uint32_t validationMessages() const;
  std::string firstValidationMessage() const;
  // The device's VkPhysicalDeviceLimits::subPixelPrecisionBits (0 when it did not come up).
  uint32_t subPixelPrecisionBits() const;
  // The device binds fewer than five sets: 1D heap at set 0 binding 1, modules remapped.
  bool folded() const { return folded_; }

  // A host-visible buffer with a device address (16-byte aligned), zero-filled; usable as
  // a vertex buffer too.
  Buffer& NewBuffer(size_t bytes);

  // One declared vertex input: its own binding of `buffer` from `offsetBytes` with
  // `strideBytes` per vertex, read at `location` as `format`.
  struct VertexStream {
    uint32_t location = 0;
    VkFormat format = VK_FORMAT_UNDEFINED;
    uint32_t strideBytes = 0;
    const Buffer* buffer = nullptr;
    uint32_t offsetBytes = 0;
  };
  // The streams a translated vertex shader's sidecar declares, the way the renderer binds
  // them: attributes with a location and not read through a buffer, one binding each, the
  // stride from `strideDwords`, the format from the guest vertex format; the fixture also
  // starts each binding at `offsetDwords` in `buffer`. False with `err` for a format it
  // does not map.
  static bool StreamsFromMeta(const std::string& metaJson, const Buffer& buffer,
                              std::vector<VertexStream>& streams, std::string& err);

  // One draw of `vertexCount` vertices into a width x height RGBA32F target cleared to
  // (-7, -7, -7, -7); `push` is the 32-byte push range; `featureBits` specialisation id 0;
  // `streams` the vertex inputs (none by default).
  // `make`, when given, builds the pipeline from the two modules in place of the fixture's
  // own (the renderer's pipeline builder, say); the fixture then sets viewport, scissor and
  // blend constants dynamically, and only the streams' buffers and offsets are used.
  using PipelineMaker =
      std::function<VkPipeline(VkDevice device, VkPhysicalDevice gpu, VkPipelineLayout layout,
                               VkShaderModule vs, VkShaderModule ps)>;
  bool Draw(std::vector<uint32_t> vs, std::vector<uint32_t> ps, uint32_t width, uint32_t height,
            const uint32_t push[8], std::vector<float>& rgba, uint32_t featureBits = 0,
            uint32_t vertexCount = 3, const std::vector<VertexStream>& streams = {},
            const PipelineMaker& make = {});

  struct State;

 private:
  bool Fail(const std::string& what, VkResult r = VK_SUCCESS);
  std::unique_ptr<State> s_;
  std::vector<std::unique_ptr<Buffer>> buffers_;
  std::string error_;
  bool folded_ = false;
};
