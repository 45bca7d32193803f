/*
 * Turns environment variables into typed numbers for the renderer, giving each setting its default
 * and accepted range in one place. The functions keep no state and ask the Env_ helpers again on
 * every call, so a caller on a hot path should hold on to the result. Where a setting needs an
 * "off" state, a value outside the accepted range serves as the marker.
 */
#include <cfloat>
#include <cstdint>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/vulkan/numeric_switches_internal.h"
#include "runtime/gpu/vulkan/switches_internal.h"

namespace {
// An unset switch and one that holds no usable number both leave `off`.
long long SignedOrOff(const char* name, long long off, uint64_t max) {
  // The limits passed in never exceed INT64_MAX, so UINT64_MAX can only be the fallback, and the
  // cast back to signed keeps the value.
  const uint64_t v = Env_Number(name, UINT64_MAX, 0, max);
  return v == UINT64_MAX ? off : (long long)v;
}
}  // namespace

long TextureBind_AnisoCapSwitch() { return long(Env_Number("TG_VK_ANISO", 16, 0, INT32_MAX)); }
uint64_t Snapshot_MaxAgeSwitch() { return Env_Number("TG_VK_SNAPSHOT_MAX_AGE", 0, 0, UINT64_MAX); }
uint64_t Swapchain_DumpEverySwitch() {
  return Env_Number("TG_VK_SWAPCHAIN_DUMP_EVERY", 64, 0, UINT64_MAX);
}
uint64_t Picture_DumpEverySwitch() {
  return Env_Number("TG_VK_FRAME_DUMP_EVERY", 64, 0, UINT64_MAX);
}
long Frame_OrderPoisonSwitch() { return long(SignedOrOff("TG_VK_ORDER_POISON", -1, INT32_MAX)); }
double Resolve_ShadowFillSwitch() {
  return Env_Float("TG_VK_SHADOW_FILL", -1.0, -DBL_MAX, DBL_MAX);
}
long long Resolve_TraceFromSwitch() { return SignedOrOff("TG_VK_RESOLVE_TRACE", -1, INT64_MAX); }
long long Resolve_TracePassesSwitch() {
  return SignedOrOff("TG_VK_RESOLVE_TRACE_PASSES", 20, INT64_MAX);
}
float Shared_ClipBiasSwitch() { return float(Env_Float("TG_VK_CLIP_BIAS", 0, -FLT_MAX, FLT_MAX)); }
float Shared_ClipShiftSwitch() {
  return float(Env_Float("TG_VK_CLIP_SHIFT", 0, -FLT_MAX, FLT_MAX));
}
float Pipeline_PolyOffsetScaleSwitch() {
  return float(Env_Float("TG_VK_POLY_OFFSET_SCALE", 1.0, -FLT_MAX, FLT_MAX));
}
uint64_t Census_FovMissSwitch() { return Env_Number("TG_VK_FOV_MISS", 0, 0, UINT64_MAX); }
double FrameTiming_FpsLogSwitch() { return Env_Float("TG_FPS_LOG", 0, -DBL_MAX, DBL_MAX); }
uint64_t Targets_U64Switch(const char* name, uint64_t fallback) {
  return Env_Number(name, fallback, 0, UINT64_MAX);
}
uint64_t Targets_TexGuardBytesSwitch() {
  return TexGuardBytesFrom(Env_Number("TG_VK_TEX_GUARD_BYTES", 16384, 0, UINT64_MAX, 0));
}
// A guest address, masked to the 29 bits of physical memory.
uint32_t Picture_StatsSurfaceSwitch() {
  return uint32_t(Env_Number("TG_VK_FRAME_STATS_SURFACE", 0, 0, UINT32_MAX, 16)) & 0x1FFFFFFFu;
}
uint32_t Picture_DepthHalvesSwitch() {
  return uint32_t(Env_Number("TG_VK_DEPTH_HALVES", 0, 0, UINT32_MAX, 16)) & 0x1FFFFFFFu;
}
long long Resolution_TierFlipSwitch() {
  return Env_Signed("TG_TEST_TIER_FLIP", 0, INT64_MIN, INT64_MAX);
}
long long Projection_FovFlipSwitch() {
  return Env_Signed("TG_TEST_FOV_FLIP", 0, INT64_MIN, INT64_MAX);
}
float Projection_ShadowBiasSwitch() {
  // Lies below -FLT_MAX, the lowest accepted value, so no number that was really given can be
  // mistaken for an unset switch.
  constexpr double kUnset = -DBL_MAX;
  const double v = Env_Float("TG_SHADOW_BIAS", kUnset, -FLT_MAX, FLT_MAX);
  // Unset gives 0, a positive bias passes through, and zero or less becomes -1: "0.5" returns 0.5,
  // while "0" returns -1, which keeps an explicit zero distinct from no setting.
  return v == kUnset ? 0.0f : v > 0 ? float(v) : -1.0f;
}
