// The interface every translated shader shares with the renderer: push block, shared
// constant block, descriptor heaps and specialisation constants. The pipeline layout, the
// pipeline code and the shader header (shader_common.hlsl) all take their numbers here.
#pragma once

#include <cstddef>
#include <cstdint>

// The common header's text, exactly as embedded (no terminating zero counted).
extern const char g_rvShaderCommonH[];
extern const size_t g_rvShaderCommonHSize;

namespace ShaderAbi {
// Push constants: three device addresses (a u64, or a low/high word pair under glslang).
constexpr uint32_t kPushVertexConstants = 0;
constexpr uint32_t kPushPixelConstants = 8;
constexpr uint32_t kPushSharedConstants = 16;
constexpr uint32_t kPushBlockBytes = 24;
constexpr uint32_t kPushRangeBytes = 32;  // the pipeline layout's range, both stages

// Stage float constants: 256 registers of four floats, 16-byte aligned.
constexpr uint32_t kFloatRegisters = 256;
constexpr uint32_t kFloatRegisterBytes = 16;

// Shared constant block (one per draw).
constexpr uint32_t kShared2DIndices = 0;
constexpr uint32_t kShared3DIndices = 64;
constexpr uint32_t kSharedCubeIndices = 128;
constexpr uint32_t kSharedSamplerIndices = 192;
constexpr uint32_t kSharedBooleans = 256;
constexpr uint32_t kSharedSwappedTexcoords = 260;
constexpr uint32_t kSharedHalfPixelOffset = 264;
constexpr uint32_t kSharedAlphaThreshold = 272;
constexpr uint32_t kSharedParamGenMask = 276;
constexpr uint32_t kSharedTessGrid = 280;
constexpr uint32_t kSharedAlphaToMask = 284;
constexpr uint32_t kShared1DIndices = 288;
constexpr uint32_t kSharedPosScale = 352;
constexpr uint32_t kSharedPosOffset = 360;
constexpr uint32_t kSharedLoopConstants = 384;
constexpr uint32_t kSharedBoolConstants = 512;
constexpr uint32_t kSharedDepFetch = 544;
constexpr uint32_t kDepFetchEntries = 96;
constexpr uint32_t kDepFetchEntryBytes = 16;
constexpr uint32_t kSharedClipPlanes = 2080;
constexpr uint32_t kSharedBlockBytes = 2192;

// Descriptor heaps: register space N is set N, binding 0. A device binding fewer than five
// sets folds the 1D heap into set 0, binding 1.
constexpr uint32_t kSetTexture2D = 0;
constexpr uint32_t kSetTexture3D = 1;
constexpr uint32_t kSetTextureCube = 2;
constexpr uint32_t kSetSampler = 3;
constexpr uint32_t kSetTexture1D = 4;
constexpr uint32_t kHeapSets = 5;
constexpr uint32_t kFoldedSetCount = 4;
constexpr uint32_t kFoldedTexture1DBinding = 1;

// Specialisation constants: id 0 the feature bits; ids 1 to 5 the heap sizes of sets 0 to 4,
// which glslang-compiled modules size their descriptor arrays by.
constexpr uint32_t kSpecFeatureBits = 0;
constexpr uint32_t kSpecHeapSizeFirst = 1;
constexpr uint32_t kSpecR11G11B10Normal = 1u << 0;
constexpr uint32_t kSpecAlphaTest = 1u << 1;
}  // namespace ShaderAbi
