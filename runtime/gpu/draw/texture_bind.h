// Per-draw texture binding: for every texture fetch slot a shader uses, the bindless texture
// index of its dimension's table and a bindless sampler index, written into the draw's shared
// constant block, which the translated shaders read. Recording thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

// Byte offsets of the index tables in the shared constant block (one u32 per slot 0..15).
inline constexpr uint32_t kBindTable2D = 0, kBindTable3D = 64, kBindTableCube = 128,
                          kBindTableSampler = 192, kBindTable1D = 288;
inline constexpr uint32_t kBindSlots = 16;
inline constexpr uint32_t kSamplerKeys = 32768;

// The first texture bound during a draw, for the draw spine's diagnostics.
struct TextureBindFirst {
  bool set = false;
  uint32_t base = 0, index = 0, width = 0, height = 0;
};

// The texture binder of one draw. The spine builds it with the draw's state and calls it
// twice, with the pixel shader's lists and then the vertex shader's, so that a slot both use
// ends with the vertex stage's entries.
class TextureBinder {
 public:
  // `shared`: the draw's shared constant block; `first`, `text` and `textOverflow` may be null
  // (no first-texture record, no per-draw text being composed).
  TextureBinder(uint8_t* base, const uint32_t* registers, uint64_t vsHash, uint64_t psHash,
                uint8_t* shared, TextureBindFirst* first = nullptr, std::string* text = nullptr,
                bool* textOverflow = nullptr)
      : base_(base),
        registers_(registers),
        vsHash_(vsHash),
        psHash_(psHash),
        shared_(shared),
        first_(first),
        text_(text),
        textOverflow_(textOverflow) {}
  // One stage: the shader's texture fetch slots and their dimensions (the sidecar's
  // tfetchDims: 0 1D, 1 2D, 2 3D, 3 cube).
  void operator()(const std::vector<int32_t>& slots, const std::vector<int32_t>& dims) const;

 private:
  uint8_t* base_;
  const uint32_t* registers_;
  uint64_t vsHash_, psHash_;
  uint8_t* shared_;
  TextureBindFirst* first_;
  std::string* text_;
  bool* textOverflow_;
};

// The sampler array element for texture fetch constant `slot`, creating the sampler the first
// time its key is seen; 0 (the default sampler) when the heap is full or creation failed.
uint32_t SamplerIndexForFetch(const uint32_t* registers, uint32_t slot);
// The sampler key of a fetch constant's dwords 0 and 3: below 32,768, one per distinct
// (clamp x, clamp y, filter and anisotropy fields).
uint32_t SamplerKey(uint32_t d0, uint32_t d3, bool noClamp);
// What a sampler for dwords 0 and 3 is created with: `anisoCap` is TG_VK_ANISO, `deviceMax`
// the device's maximum anisotropy (0 without the feature).
VkSamplerCreateInfo SamplerCreateInfoFor(uint32_t d0, uint32_t d3, long anisoCap, float deviceMax,
                                         bool noClamp);

// Where samplers are made and written; the renderer's device and set 3 unless replaced (tests).
struct SamplerHeapOps {
  VkResult (*create)(const VkSamplerCreateInfo& info, VkSampler* out) = nullptr;
  void (*write)(uint32_t element, VkSampler sampler) = nullptr;
  uint32_t capacity = 0;  // the heap's size (g_maxDescriptors)
  float deviceMaxAniso = 0;
};
// Replaces the ops and empties the sampler table (null: the renderer's own).
void TextureBind_SetSamplerOps(const SamplerHeapOps* ops);

// TG_VK_DIM_CENSUS: per binder dimension, the slots bound, the AND and OR of each dword, and a
// histogram by the top six bits of dword 2.
struct DimCensus {
  uint64_t bound[4] = {};
  uint32_t andWords[4][6], orWords[4][6] = {};
  uint64_t dword2Top[4][64] = {};
  DimCensus() {
    for (auto& d : andWords)
      for (uint32_t& w : d) w = ~0u;
  }
};
const DimCensus& TextureBind_DimCensus();
// TG_VK_DIM_DISAGREE: distinct (slot, constant's dimension, vertex shader, address) cases.
size_t TextureBind_DimDisagreeCases();
