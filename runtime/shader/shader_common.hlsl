// The common header of every translated shader: the interface to the renderer's blocks and
// heaps, and the helpers the generated code calls. Compiled by the shader compiler library;
// XE_GLSLANG marks the glslang stand-in, which has no 64-bit raw loads.
#ifndef SHADER_COMMON_H_INCLUDED
#define SHADER_COMMON_H_INCLUDED

#define SPEC_CONSTANT_R11G11B10_NORMAL (1 << 0)
#define SPEC_CONSTANT_ALPHA_TEST (1 << 1)

#ifdef __spirv__

[[vk::constant_id(0)]] const uint g_SpecConstantsValue = 0;
uint g_SpecConstants() { return g_SpecConstantsValue; }

#define FLT_MAX asfloat(0x7F7FFFFFu)
#define FLT_MIN asfloat(0xFF7FFFFFu)

struct CubeMapData {
  float3 cubeMapDirections[2];
  uint cubeMapIndex;
};

// ---- Addresses and raw loads ------------------------------------------------------------
#ifdef XE_GLSLANG
struct PushConstants {
  uint2 VertexShaderConstants;
  uint2 PixelShaderConstants;
  uint2 SharedConstants;
};
typedef uint2 XeAddr;
// Placeholders: the compiler replaces these bodies with a load through the word pair as a
// physical-storage-buffer pointer (alignment 4 and 16).
uint XeRawLoadU32(uint2 address) { return 0u; }
float4 XeRawLoadF4(uint2 address) { return float4(0.0, 0.0, 0.0, 0.0); }
XeAddr XeAddrMake(uint lo, uint hi) { return uint2(lo, hi); }
XeAddr XeAddrAdd(XeAddr a, uint bytes) {
  uint lo = a.x + bytes;
  return uint2(lo, a.y + (lo < a.x ? 1u : 0u));
}
bool XeAddrIsZero(XeAddr a) { return (a.x | a.y) == 0u; }
uint XeLoadU32(XeAddr a) { return XeRawLoadU32(a); }
float4 XeLoadF4(XeAddr a) { return XeRawLoadF4(a); }
#else
struct PushConstants {
  uint64_t VertexShaderConstants;
  uint64_t PixelShaderConstants;
  uint64_t SharedConstants;
};
typedef uint64_t XeAddr;
XeAddr XeAddrMake(uint lo, uint hi) { return (((uint64_t)hi) << 32) | (uint64_t)lo; }
XeAddr XeAddrAdd(XeAddr a, uint bytes) { return a + (uint64_t)bytes; }
bool XeAddrIsZero(XeAddr a) { return a == 0; }
uint XeLoadU32(XeAddr a) { return vk::RawBufferLoad<uint>(a, 4); }
float4 XeLoadF4(XeAddr a) { return vk::RawBufferLoad<float4>(a, 16); }
#endif

[[vk::push_constant]] ConstantBuffer<PushConstants> g_PushConstants;

uint XeLoadSharedU32(uint offset) {
  return XeLoadU32(XeAddrAdd(g_PushConstants.SharedConstants, offset));
}
float XeLoadSharedF32(uint offset) { return asfloat(XeLoadSharedU32(offset)); }
float2 XeLoadSharedF2(uint offset) {
  return float2(XeLoadSharedF32(offset), XeLoadSharedF32(offset + 4u));
}
float4 XeLoadSharedF4(uint offset) {
  return XeLoadF4(XeAddrAdd(g_PushConstants.SharedConstants, offset));
}

// Register `index` of a stage's float constants; zero outside 0..255. The index is clamped
// before the address is formed, since both arms of a selection may be evaluated.
float4 XeConstF4(XeAddr base, int index) {
  uint i = (uint)clamp(index, 0, 255);
  float4 v = XeLoadF4(XeAddrAdd(base, i * 16u));
  bool inside = index >= 0 && index <= 255;
  return inside ? v : float4(0.0, 0.0, 0.0, 0.0);
}

// ---- Per-draw values --------------------------------------------------------------------
#define g_Booleans XeLoadSharedU32(256u)
#define g_SwappedTexcoords XeLoadSharedU32(260u)
#define g_HalfPixelOffset XeLoadSharedF2(264u)
#define g_AlphaThreshold XeLoadSharedF32(272u)
#define g_ParamGenMask XeLoadSharedU32(276u)
#define g_TessGrid XeLoadSharedU32(280u)
#define g_AlphaToMask XeLoadSharedU32(284u)
#define g_PosScale XeLoadSharedF2(352u)
#define g_PosOffset XeLoadSharedF2(360u)
float4 g_ClipPlane(uint n) { return XeLoadSharedF4(2080u + 16u * min(n, 5u)); }
uint g_LoopConstantRaw(uint n) { return XeLoadSharedU32(384u + 4u * min(n, 31u)); }
uint g_BoolConstant(uint n) {
  uint i = min(n, 255u);
  return (XeLoadSharedU32(512u + 4u * (i >> 5)) >> (i & 31u)) & 1u;
}
int4 LoopConstant(uint n) {
  uint raw = g_LoopConstantRaw(n);
  return int4((int)(raw & 0xFFu), (int)((raw >> 8) & 0xFFu), (int)((raw >> 16) & 0xFFu), 0);
}

// ---- Descriptor heaps -------------------------------------------------------------------
#ifdef XE_GLSLANG
// glslang sizes an unsized array to one, so the pipeline sets each heap's size.
[[vk::constant_id(1)]] const uint XE_HEAP_SIZE_2D = 1;
[[vk::constant_id(2)]] const uint XE_HEAP_SIZE_3D = 1;
[[vk::constant_id(3)]] const uint XE_HEAP_SIZE_CUBE = 1;
[[vk::constant_id(4)]] const uint XE_HEAP_SIZE_SAMPLER = 1;
[[vk::constant_id(5)]] const uint XE_HEAP_SIZE_1D = 1;
[[vk::binding(0, 0)]] Texture2D<float4> g_Texture2DDescriptorHeap[XE_HEAP_SIZE_2D];
[[vk::binding(0, 1)]] Texture3D<float4> g_Texture3DDescriptorHeap[XE_HEAP_SIZE_3D];
[[vk::binding(0, 2)]] TextureCube<float4> g_TextureCubeDescriptorHeap[XE_HEAP_SIZE_CUBE];
[[vk::binding(0, 3)]] SamplerState g_SamplerDescriptorHeap[XE_HEAP_SIZE_SAMPLER];
[[vk::binding(0, 4)]] Texture1D<float4> g_Texture1DDescriptorHeap[XE_HEAP_SIZE_1D];
#else
Texture2D<float4> g_Texture2DDescriptorHeap[] : register(t0, space0);
Texture3D<float4> g_Texture3DDescriptorHeap[] : register(t0, space1);
TextureCube<float4> g_TextureCubeDescriptorHeap[] : register(t0, space2);
SamplerState g_SamplerDescriptorHeap[] : register(s0, space3);
Texture1D<float4> g_Texture1DDescriptorHeap[] : register(t0, space4);
#endif

// ---- select for glslang, which has no such intrinsic -------------------------------------
#ifdef XE_GLSLANG
#define XE_SELECT_1(T)                                                      \
  T select(bool c, T a, T b) {                                              \
    if (c) return a;                                                        \
    return b;                                                               \
  }
#define XE_SELECT_N(T, B)                                                   \
  T select(B c, T a, T b) {                                                 \
    T r = b;                                                                \
    [unroll] for (uint i = 0; i < XE_SELECT_DIM; ++i) if (c[i]) r[i] = a[i]; \
    return r;                                                               \
  }
XE_SELECT_1(float)
XE_SELECT_1(int)
XE_SELECT_1(uint)
XE_SELECT_1(bool)
#define XE_SELECT_DIM 2
XE_SELECT_N(float2, bool2)
XE_SELECT_N(int2, bool2)
XE_SELECT_N(uint2, bool2)
#undef XE_SELECT_DIM
#define XE_SELECT_DIM 3
XE_SELECT_N(float3, bool3)
XE_SELECT_N(int3, bool3)
XE_SELECT_N(uint3, bool3)
#undef XE_SELECT_DIM
#define XE_SELECT_DIM 4
XE_SELECT_N(float4, bool4)
XE_SELECT_N(int4, bool4)
XE_SELECT_N(uint4, bool4)
#undef XE_SELECT_DIM
#endif

// ---- Texture fetches --------------------------------------------------------------------
#ifdef XENOS_VERTEX_SHADER
#define XENOS_SAMPLE(texture, sampler, coord) (texture).SampleLevel(sampler, coord, 0)
#else
#define XENOS_SAMPLE(texture, sampler, coord) (texture).Sample(sampler, coord)
#endif

uint2 getTexture2DDimensions(Texture2D<float4> t) {
  uint w, h;
  t.GetDimensions(w, h);
  return uint2(w, h);
}

float4 tfetch1D(uint res, uint smp, float coord) {
  return XENOS_SAMPLE(g_Texture1DDescriptorHeap[res], g_SamplerDescriptorHeap[smp], coord);
}
float4 tfetch2D(uint res, uint smp, float2 coord, float2 offset) {
  float2 size = (float2)getTexture2DDimensions(g_Texture2DDescriptorHeap[res]);
  return XENOS_SAMPLE(g_Texture2DDescriptorHeap[res], g_SamplerDescriptorHeap[smp],
                      coord + offset / size);
}
float4 tfetch3D(uint res, uint smp, float3 coord) {
  return XENOS_SAMPLE(g_Texture3DDescriptorHeap[res], g_SamplerDescriptorHeap[smp], coord);
}
float4 tfetchCube(uint res, uint smp, float3 coord, CubeMapData data) {
  float3 dir = data.cubeMapDirections[min((uint)coord.z, 1u)];
  return XENOS_SAMPLE(g_TextureCubeDescriptorHeap[res], g_SamplerDescriptorHeap[smp], dir);
}
float2 getWeights2D(uint res, uint smp, float2 coord, float2 offset) {
  float2 size = (float2)getTexture2DDimensions(g_Texture2DDescriptorHeap[res]);
  float2 w = frac(coord * size + offset - 0.5);
  return float2(isnan(coord.x) ? 0.0 : w.x, isnan(coord.y) ? 0.0 : w.y);
}

// A third cube instruction in one invocation reuses the second slot: two directions fit.
float4 cube(float4 value, inout CubeMapData data) {
  uint slot = min(data.cubeMapIndex, 1u);
  data.cubeMapDirections[slot] = value.xyz;
  data.cubeMapIndex = data.cubeMapIndex + 1u;
  return float4(0.0, 0.0, 0.0, (float)slot);
}

// ---- ALU helpers ------------------------------------------------------------------------
float4 dst(float4 a, float4 b) { return float4(1.0, a.y * b.y, a.z, b.w); }
float4 max4(float4 a) {
  float m = max(max(a.x, a.y), max(a.z, a.w));
  return float4(m, m, m, m);
}
float4 tfetchTexcoord(uint swapped, float4 value, uint semantic) {
  if (((swapped >> semantic) & 1u) != 0u) return value.yxwz;
  return value;
}

float4 XeDecode_10_11_11(uint v) {
  return float4((float)(v & 0x3FFu) / 1024.0 - (float)((v >> 10) & 1u),
                (float)((v >> 11) & 0x3FFu) / 1024.0 - (float)((v >> 21) & 1u),
                (float)((v >> 22) & 0x1FFu) / 512.0 - (float)(v >> 31), 0.0);
}
float4 XeUnpack_10_11_11(float raw) { return XeDecode_10_11_11(asuint(raw)); }
float4 tfetchR11G11B10(uint4 value) {
  if ((g_SpecConstants() & SPEC_CONSTANT_R11G11B10_NORMAL) != 0u)
    return XeDecode_10_11_11(value.x);
  return asfloat(value);
}

// ---- Dependent vertex fetch -------------------------------------------------------------
// Sign-extends the low `bits` of v.
int XeSext(uint v, uint bits) { return ((int)(v << (32u - bits))) >> (32u - bits); }
float XeNormField(uint v, uint bits, uint isSigned, uint isInteger) {
  if (isSigned != 0u) {
    int s = XeSext(v, bits);
    if (isInteger != 0u) return (float)s;
    return max((float)s / (float)((1u << (bits - 1u)) - 1u), -1.0);
  }
  if (isInteger != 0u) return (float)v;
  return (float)v / (float)((1u << bits) - 1u);
}
float2 XeHalves(uint v, uint isSigned, uint isInteger) {
  return float2(XeNormField(v & 0xFFFFu, 16u, isSigned, isInteger),
                XeNormField(v >> 16, 16u, isSigned, isInteger));
}
float2 XeHalfFloats(uint v) { return float2(f16tof32(v & 0xFFFFu), f16tof32(v >> 16)); }

// Formats 7 (10_10_10_2) and 33 (one 32-bit integer) from their raw word: the dependent
// fetch reads it from memory, a declared input of the integer forms arrives as it (the
// pipeline feeds those as one 32-bit float, since every declared input is float4).
float4 XeDecodeVfetchWord(uint format, uint v, uint isSigned, uint isInteger) {
  if (format == 33u) return float4(isSigned != 0u ? (float)(int)v : (float)v, 0.0, 0.0, 0.0);
  float w;
  if (isSigned != 0u) {
    int s = XeSext(v >> 30, 2u);
    w = isInteger != 0u ? (float)s : max((float)s, -1.0);
  } else {
    w = isInteger != 0u ? (float)(v >> 30) : (float)(v >> 30) / 3.0;
  }
  return float4(XeNormField(v & 0x3FFu, 10u, isSigned, isInteger),
                XeNormField((v >> 10) & 0x3FFu, 10u, isSigned, isInteger),
                XeNormField((v >> 20) & 0x3FFu, 10u, isSigned, isInteger), w);
}

float4 XeVfetchDep(uint slot, float addressValue, uint rounded, uint stride, int offset,
                   uint format, uint isSigned, uint isInteger) {
  uint entry = 544u + 16u * min(slot, 95u);
  uint lo = XeLoadSharedU32(entry);
  uint hi = XeLoadSharedU32(entry + 4u);
  uint size = XeLoadSharedU32(entry + 8u);
  uint elements = 1u;
  if (format == 26u || format == 32u || format == 37u) elements = 2u;
  if (format == 57u) elements = 3u;
  if (format == 38u) elements = 4u;
  int index = (int)floor(rounded != 0u ? addressValue + 0.5 : addressValue);
  int start = index * (int)stride + offset;
  float4 zero = float4(0.0, 0.0, 0.0, 0.0);
  if ((lo | hi) == 0u || start < 0 || (uint)start + elements > size) return zero;
  XeAddr base = XeAddrAdd(XeAddrMake(lo, hi), (uint)start * 4u);
  // Loads stay behind branches: a dword past the element is past the stream too.
  uint4 d = uint4(XeLoadU32(base), 0u, 0u, 0u);
  if (elements > 1u) d.y = XeLoadU32(XeAddrAdd(base, 4u));
  if (elements > 2u) d.z = XeLoadU32(XeAddrAdd(base, 8u));
  if (elements > 3u) d.w = XeLoadU32(XeAddrAdd(base, 12u));
  if (format == 6u)
    return float4(XeNormField(d.x & 0xFFu, 8u, isSigned, isInteger),
                  XeNormField((d.x >> 8) & 0xFFu, 8u, isSigned, isInteger),
                  XeNormField((d.x >> 16) & 0xFFu, 8u, isSigned, isInteger),
                  XeNormField(d.x >> 24, 8u, isSigned, isInteger));
  if (format == 25u) return float4(XeHalves(d.x, isSigned, isInteger), 0.0, 0.0);
  if (format == 26u)
    return float4(XeHalves(d.x, isSigned, isInteger), XeHalves(d.y, isSigned, isInteger));
  if (format == 31u) return float4(XeHalfFloats(d.x), 0.0, 0.0);
  if (format == 32u) return float4(XeHalfFloats(d.x), XeHalfFloats(d.y));
  if (format == 16u) return XeDecode_10_11_11(d.x);
  if (format == 7u || format == 33u) return XeDecodeVfetchWord(format, d.x, isSigned, isInteger);
  if (format == 36u) return float4(asfloat(d.x), 0.0, 0.0, 0.0);
  if (format == 37u) return float4(asfloat(d.xy), 0.0, 0.0);
  if (format == 57u) return float4(asfloat(d.xyz), 0.0);
  if (format == 38u) return asfloat(d);
  return zero;
}

// ---- Vertex seed and alpha test ---------------------------------------------------------
// r0 at vertex-shader start; a tessellated patch draw is g x g quads of 6 vertices each.
float4 XeVertexSeed(uint vertexIndex) {
  uint g = g_TessGrid;
  if (g == 0u) return float4((float)vertexIndex, 0.0, 0.0, 0.0);
  uint perPatch = 6u * g * g;
  uint cell = (vertexIndex % perPatch) / 6u;
  uint corner = vertexIndex % 6u;
  uint cx = (corner == 1u || corner == 3u || corner == 4u) ? 1u : 0u;
  uint cy = (corner == 2u || corner == 4u || corner == 5u) ? 1u : 0u;
  return float4((float)(vertexIndex / perPatch), (float)(cell % g + cx) / (float)g,
                (float)(cell / g + cy) / (float)g, 0.0);
}

float XeAlphaTestThreshold(float2 position) {
  float threshold = g_AlphaThreshold;
#ifdef XE_ALPHA_TO_MASK
  uint mode = g_AlphaToMask;
  if (mode == 1u) return max(threshold, 0.5);
  if (mode >= 2u) {
    uint2 p = ((uint2)position) & 1u;
    uint at = p.y * 2u + p.x;
    uint order = at == 0u ? 0u : (at == 1u ? 2u : (at == 2u ? 3u : 1u));
    return max(threshold, ((float)order + 0.5) / 4.0);
  }
#endif
  return threshold;
}

// ---- Diagnostic paints ------------------------------------------------------------------
#ifdef XE_FLOOR_PAINT
#ifndef XE_FLOOR_IS_NAN_FORCE
#define XE_FLOOR_IS_NAN_FORCE 0
#endif
#ifdef XE_FLOOR_IS_NAN
#define XE_MAX_FLAG(a, b) (any(isnan(a)) || any(isnan(b)) || (XE_FLOOR_IS_NAN_FORCE) != 0)
#else
#define XE_MAX_FLAG(a, b) any((b) > (a))
#endif
#define XE_MAX_OF(T)                                \
  T xe_max(T a, T b, inout bool flag) {             \
    if (XE_MAX_FLAG(a, b)) flag = true;             \
    return max(a, b);                               \
  }
XE_MAX_OF(float)
XE_MAX_OF(float2)
XE_MAX_OF(float3)
XE_MAX_OF(float4)
#endif

#endif  // __spirv__
#endif  // SHADER_COMMON_H_INCLUDED
