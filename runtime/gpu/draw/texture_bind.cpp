// Per-draw texture binding: fetch slots to bindless texture and sampler indices in the draw's
// shared constant block, with the samplers made once per distinct filter and clamp key.
#include "runtime/gpu/draw/texture_bind.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/cache/texture_fetch.h"
#include "runtime/gpu/vulkan/numeric_switches_internal.h"
#include "runtime/gpu/vulkan/switches_internal.h"
#include "runtime/gpu/vulkan/texture_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "runtime/shader/shader_abi.h"

namespace {
// Soft limit: the size is tested before a line is appended, so the text can end up to 319
// characters past it.
constexpr uint32_t kTextChars = 8096;

// Read from the environment once, at the first call of Sw(); a variable changed later has no
// effect in this process.
struct BindSwitches {
  bool noCube, noClamp;
  long anisoCap;
};
const BindSwitches& Sw() {
  static const BindSwitches s = [] {
    BindSwitches b{};
    b.noCube = Env_Present("TG_VK_NO_CUBE");
    b.noClamp = Env_Present("TG_VK_NO_FETCH_CLAMP");
    b.anisoCap = TextureBind_AnisoCapSwitch();
    if (b.noCube) std::fputs("[vk] TG_VK_NO_CUBE=1 — cube fetches are bound as 2D\n", stderr);
    if (b.noClamp) std::fputs("[vk] TG_VK_NO_FETCH_CLAMP=1 — every sampler wraps\n", stderr);
    return b;
  }();
  return s;
}

// --- samplers ---

const char* const kClampNames[8] = {"wrap",    "mirror",        "clamp",
                                    "mirror1", "halfborder",    "mirror1-halfborder",
                                    "border",  "mirror1-border"};

// With count set, the modes Vulkan serves by a near match are also tallied. Describing a sampler
// passes false and making one passes true, so the tallies follow creation attempts, not every
// computation of the mode.
VkSamplerAddressMode AddressMode(uint32_t clamp, bool count) {
  switch (clamp & 7) {
    case 0:
      return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    case 1:
      return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case 2:
      return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case 3:
      if (count) TG_COUNT_OWN("sampler: mirror-once served as clamp-to-edge");
      return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case 4:
    case 5:
      if (count) TG_COUNT_OWN("sampler: half-border clamp served as clamp-to-border");
      return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    default:
      return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
  }
}

// Bits 10 to 12 hold the x clamp and bits 13 to 15 the y clamp: d0 = 0x4800 gives 2 and 2, clamp
// to edge both ways. The key and the create info both read the fields here, so forced wrap changes
// them together.
void ClampsOf(uint32_t d0, bool noClamp, uint32_t& x, uint32_t& y) {
  x = noClamp ? 0 : (d0 >> 10) & 7;
  y = noClamp ? 0 : (d0 >> 13) & 7;
}

VkResult DeviceCreate(const VkSamplerCreateInfo& info, VkSampler* out) {
  return vkCreateSampler(R->device, &info, nullptr, out);
}

// One write of one element; the binding is update-after-bind and partially bound, so an
// element no recorded draw has used may be written while the frame's sets are bound.
void DeviceWrite(uint32_t element, VkSampler sampler) {
  VkDescriptorImageInfo ii{};
  ii.sampler = sampler;
  VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  w.dstSet = R->sets[ShaderAbi::kSetSampler];
  w.dstBinding = 0;
  w.dstArrayElement = element;
  w.descriptorCount = 1;
  w.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
  w.pImageInfo = &ii;
  vkUpdateDescriptorSets(R->device, 1, &w, 0, nullptr);
}

// Maps a sampler key to its heap element, with -1 for a key that has none yet. Elements are handed
// out from 1, because 0 is the default that failed requests fall back to.
struct SamplerTable {
  std::vector<int32_t> element = std::vector<int32_t>(kSamplerKeys, -1);
  uint32_t next = 1;
  bool custom = false;
  SamplerHeapOps ops;
};
SamplerTable& Samplers() {
  static SamplerTable* t = new SamplerTable;
  return *t;
}
// Built afresh on each call, so it follows the current renderer and descriptor limit. With no
// renderer the device limit is 0, which turns anisotropy off in SamplerCreateInfoFor.
SamplerHeapOps CurrentOps() {
  SamplerTable& t = Samplers();
  if (t.custom) return t.ops;
  SamplerHeapOps o;
  o.create = DeviceCreate;
  o.write = DeviceWrite;
  o.capacity = g_maxDescriptors;
  o.deviceMaxAniso = R ? R->maxAnisotropy : 0;
  return o;
}

// --- binder diagnostics ---

DimCensus& Census() {
  static DimCensus* c = new DimCensus;
  return *c;
}
// The frame and draw are those of the first sighting, and are filled in only for cases that get
// printed.
struct DimCase {
  uint64_t count = 0;
  uint64_t frame = 0, draw = 0;
};
// Keyed by slot, the constant's dimension, vertex shader hash and base address. The pixel shader
// hash is printed but does not separate cases.
std::map<std::tuple<uint32_t, uint32_t, uint64_t, uint32_t>, DimCase>& DimCases() {
  static auto* m = new std::map<std::tuple<uint32_t, uint32_t, uint64_t, uint32_t>, DimCase>;
  return *m;
}

// Copies the bits rather than converting the value, and avoids reading an integer through a float
// pointer.
float RegFloat(const uint32_t* registers, uint32_t reg) {
  float f;
  std::memcpy(&f, &registers[reg], 4);
  return f;
}

// The table is a byte offset into the block and the slot counts 4-byte entries, so slot 3 lands 12
// bytes into its table.
void Put(uint8_t* shared, uint32_t table, uint32_t slot, uint32_t value) {
  std::memcpy(shared + table + 4 * slot, &value, 4);
}
}  // namespace

// Packs the nine filter bits low, x clamp at bit 9 and y clamp at bit 12. Linear mag and min with
// both clamps 2 gives 5 + 1024 + 8192 = 9221. The largest key is 32767, so the element table needs
// 32768 entries.
uint32_t SamplerKey(uint32_t d0, uint32_t d3, bool noClamp) {
  uint32_t x, y;
  ClampsOf(d0, noClamp, x, y);
  return x * 512 + ((d3 >> 19) & 0x1FF) + y * 4096;
}

// Apart from the cap and device limit, this may depend only on bits that SamplerKey packs. If it
// read another field, two different samplers would share one key and the first one made would
// serve both.
VkSamplerCreateInfo SamplerCreateInfoFor(uint32_t d0, uint32_t d3, long anisoCap, float deviceMax,
                                         bool noClamp) {
  uint32_t x, y;
  ClampsOf(d0, noClamp, x, y);
  const uint32_t mag = (d3 >> 19) & 3, min = (d3 >> 21) & 3, mip = (d3 >> 23) & 3,
                 aniso = (d3 >> 25) & 7;
  VkSamplerCreateInfo ci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  ci.magFilter = mag ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  ci.minFilter = min ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  ci.mipmapMode = mip ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  ci.addressModeU = AddressMode(x, false);
  ci.addressModeV = AddressMode(y, false);
  ci.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
  ci.minLod = 0;
  ci.maxLod = 1000;
  ci.compareEnable = VK_FALSE;
  ci.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
  ci.unnormalizedCoordinates = VK_FALSE;
  // Fields 2 to 5 mean 2, 4, 8 and 16 samples, lowered to the smaller of the cap and the device
  // limit: field 5 with a cap of 8 gives 8. Other field values leave anisotropy disabled.
  if (aniso >= 2 && aniso <= 5 && anisoCap > 0 && deviceMax > 0) {
    float m = float(1u << (aniso - 1));
    if (m > float(anisoCap)) m = float(anisoCap);
    if (m > deviceMax) m = deviceMax;
    ci.anisotropyEnable = VK_TRUE;
    ci.maxAnisotropy = m;
  }
  return ci;
}

// Null returns to the device calls. The table is emptied either way, since its elements belong to
// the heap in use before, and numbering restarts at 1.
void TextureBind_SetSamplerOps(const SamplerHeapOps* ops) {
  SamplerTable& t = Samplers();
  t.custom = ops != nullptr;
  if (ops) t.ops = *ops;
  t.element.assign(kSamplerKeys, -1);
  t.next = 1;
}

// Returns the element remembered for the key, or makes the sampler on a miss. A failure returns 0
// without recording it, so the next fetch with that key tries again.
uint32_t SamplerIndexForFetch(const uint32_t* registers, uint32_t slot) {
  const uint32_t* fc = registers + xenos::kFetchConstantBase + 6 * slot;
  const uint32_t d0 = fc[0], d3 = fc[3];
  const bool noClamp = Sw().noClamp;
  const uint32_t key = SamplerKey(d0, d3, noClamp);
  SamplerTable& t = Samplers();
  if (t.element[key] >= 0) return uint32_t(t.element[key]);
  const SamplerHeapOps ops = CurrentOps();
  if (t.next >= ops.capacity) {
    TG_COUNT_OWN("sampler: set-3 heap FULL \xe2\x80\x94 fetch served the default");
    return 0;
  }
  const uint32_t mag = (d3 >> 19) & 3, min = (d3 >> 21) & 3, mip = (d3 >> 23) & 3,
                 aniso = (d3 >> 25) & 7;
  if (mag >= 2 || min >= 2 || mip >= 2)
    TG_COUNT_OWN("sampler: filter field above LINEAR \xe2\x80\x94 treated as linear");
  if (aniso > 5) TG_COUNT_OWN("sampler: aniso field above 16:1 \xe2\x80\x94 treated as disabled");
  uint32_t x, y;
  ClampsOf(d0, noClamp, x, y);
  // Called only for the tallies; the modes themselves come from SamplerCreateInfoFor.
  AddressMode(x, true);
  AddressMode(y, true);
  const VkSamplerCreateInfo ci =
      SamplerCreateInfoFor(d0, d3, Sw().anisoCap, ops.deviceMaxAniso, noClamp);
  VkSampler sampler = VK_NULL_HANDLE;
  if (ops.create(ci, &sampler) != VK_SUCCESS) {
    TG_COUNT_OWN("sampler: vkCreateSampler FAILED \xe2\x80\x94 fetch served the default");
    return 0;
  }
  // The element is taken only after creation succeeds, so a failed attempt uses up no heap space.
  const uint32_t element = t.next++;
  ops.write(element, sampler);
  t.element[key] = int32_t(element);
  std::fprintf(stderr,
               "[vk] sampler #%u: mag=%u min=%u mip=%u anisoField=%u -> maxAniso %.0f  clamp x=%s "
               "y=%s%s\n",
               element, mag, min, mip, aniso, double(ci.anisotropyEnable ? ci.maxAnisotropy : 0),
               kClampNames[x], kClampNames[y],
               noClamp ? " (TG_VK_NO_FETCH_CLAMP: forced wrap)" : "");
  return element;
}

const DimCensus& TextureBind_DimCensus() { return Census(); }
// Includes cases past the print limit, which are still recorded.
size_t TextureBind_DimDisagreeCases() { return DimCases().size(); }

void TextureBinder::operator()(const std::vector<int32_t>& slots,
                               const std::vector<int32_t>& dims) const {
  // The two lists are parallel. If their lengths differ, no dimension can be matched to its slot
  // and each one is bound as 2D.
  const bool haveDims = dims.size() == slots.size();
  for (size_t k = 0; k < slots.size(); ++k) {
    const uint32_t slot = uint32_t(slots[k]);
    // A negative slot becomes a huge unsigned number and is skipped here too, which keeps the
    // table writes below in range.
    if (slot >= kBindSlots) continue;
    uint32_t dim = 1;
    if (haveDims) {
      dim = uint32_t(dims[k]);
    } else {
      TG_COUNT_OWN("texture: shader sidecar has no tfetchDims \xe2\x80\x94 slot bound as 2D");
    }
    if (dim == 3) {
      TG_COUNT_OWN("draw: shader asked for a CUBE map");
      if (Sw().noCube) {
        TG_COUNT_OWN("texture: cube fetch forced back to the 2D array (TG_VK_NO_CUBE)");
        dim = 1;
      }
    }
    // The list growing across the upload is how the text line learns to mark this fetch as a snap.
    const size_t snapsBefore = R ? R->passSampledKeys.size() : 0;
    // The texture cache's memo makes the usual case (the same constant as the last draw of
    // the frame) a 24-byte comparison.
    const uint32_t index = UploadTexture(base_, registers_, slot, dim);
    const bool snap = R && R->passSampledKeys.size() > snapsBefore;
    const uint32_t* fc = registers_ + xenos::kFetchConstantBase + 6 * slot;
    // Decoding is skipped on ordinary draws. Each use of f below is guarded by one of these
    // conditions; a new use must be added here or it would read zeros.
    const bool needFetch = (first_ && !first_->set) || g_sw.dimDisagree > 0 || text_;
    xenos::TextureFetch f{};
    if (needFetch) f = xenos::DecodeTextureFetch(registers_, slot);
    if (first_ && !first_->set) {
      *first_ = {true, f.baseAddress, index, f.width, f.height};
    }
    // Compares the dimension actually bound, so a cube forced to 2D is measured as 1 here.
    if (g_sw.dimDisagree > 0 && f.type == 2 && f.dimension != dim) {
      DimCase& c = DimCases()[{slot, f.dimension, vsHash_, f.baseAddress}];
      // The lookup has already inserted the case, hence <=: with a limit of 2, the first two cases
      // print and the third is only counted.
      if (c.count++ == 0 && DimCases().size() <= g_sw.dimDisagree) {
        const uint64_t frame = R ? R->frameNo : 0, draw = R ? R->frameDraws : 0;
        c.frame = frame;
        c.draw = draw;
        std::fprintf(stderr,
                     "[dimdis] frame=%llu draw=%llu vs=%016llx ps=%016llx slot=%u shaderDim=%u "
                     "constDim=%u depth=%u addr=%08X %ux%u fmt=%u | %08X %08X %08X %08X %08X "
                     "%08X\n",
                     (unsigned long long)frame, (unsigned long long)draw,
                     (unsigned long long)vsHash_, (unsigned long long)psHash_, slot, dim,
                     f.dimension, f.depth, f.baseAddress, f.width, f.height, f.format, fc[0], fc[1],
                     fc[2], fc[3], fc[4], fc[5]);
        for (uint32_t s = 0; s < 32; ++s) {
          const xenos::TextureFetch o = xenos::DecodeTextureFetch(registers_, s);
          if (o.baseAddress == 0) continue;
          std::fprintf(
              stderr, "[dimdis]     s%-2u %08X %4ux%-4u fmt=%-3u dim=%u depth=%u tiled=%u\n", s,
              o.baseAddress, o.width, o.height, o.format, o.dimension, o.depth, unsigned(o.tiled));
        }
      }
    }
    // The bound keeps dim inside the census arrays. ANDing keeps the bits all the constants share
    // and ORing gathers those any of them set, which together show the bits that never vary for a
    // dimension.
    if (g_sw.dimCensus && dim < 4) {
      DimCensus& c = Census();
      ++c.bound[dim];
      for (int w = 0; w < 6; ++w) {
        c.andWords[dim][w] &= fc[w];
        c.orWords[dim][w] |= fc[w];
      }
      ++c.dword2Top[dim][fc[2] >> 26];
    }
    // Only the table for the bound dimension is written; this slot's entries in the other tables
    // keep their earlier contents.
    switch (dim) {
      case 0:
        Put(shared_, kBindTable1D, slot, index);
        break;
      case 1:
        Put(shared_, kBindTable2D, slot, index);
        break;
      case 2:
        Put(shared_, kBindTable3D, slot, index);
        break;
      case 3:
        if (index != 0)
          TG_COUNT_OWN("draw: bound a REAL cube map");
        else
          TG_COUNT_OWN("draw: cube fetch got the dummy");
        Put(shared_, kBindTableCube, slot, index);
        break;
      default:
        TG_COUNT_OWN("texture: shader declared an unknown dimension \xe2\x80\x94 bound as 2D");
        Put(shared_, kBindTable2D, slot, index);
        break;
    }
    const uint32_t sampler = g_sw.noFetchSamplers ? 0 : SamplerIndexForFetch(registers_, slot);
    Put(shared_, kBindTableSampler, slot, sampler);
    if (text_) {
      if (text_->size() < kTextChars) {
        char line[320];
        std::snprintf(line, sizeof line,
                      "  cc=%08X ar=%.3f  s%u=%08X %ux%u fmt=%u dim=%u depth=%u swz=%03X tiled=%u "
                      "pitchBlk=%u end=%u mip=%u..%u mipAddr=%08X slot=%u%s%s",
                      registers_[0x2202], double(RegFloat(registers_, 0x210E)), slot, f.baseAddress,
                      f.width, f.height, f.format, dim, f.depth, f.swizzle, unsigned(f.tiled),
                      f.pitch, f.endian, f.mipMinLevel, f.mipMaxLevel, f.mipAddress, index,
                      index == 0 ? "(DUMMY)" : "", snap ? "(snap)" : "");
        *text_ += line;
      } else if (textOverflow_) {
        *textOverflow_ = true;
      }
    }
  }
}
