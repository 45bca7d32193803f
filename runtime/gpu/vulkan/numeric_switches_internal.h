// The renderer's numeric switches, each read afresh through the checked readers; the call
// sites keep the first answer for the process.
#pragma once

#include <cstdint>

long TextureBind_AnisoCapSwitch();       // TG_VK_ANISO, 16 when unset
uint64_t Snapshot_MaxAgeSwitch();        // TG_VK_SNAPSHOT_MAX_AGE, 0 (no limit) when unset
uint64_t Swapchain_DumpEverySwitch();    // TG_VK_SWAPCHAIN_DUMP_EVERY, 64 when unset
uint64_t Picture_DumpEverySwitch();      // TG_VK_FRAME_DUMP_EVERY, 64 when unset
long Frame_OrderPoisonSwitch();          // TG_VK_ORDER_POISON, -1 (off) when unset
double Resolve_ShadowFillSwitch();       // TG_VK_SHADOW_FILL, -1 (off) when unset
long long Resolve_TraceFromSwitch();     // TG_VK_RESOLVE_TRACE, -1 (off) when unset
long long Resolve_TracePassesSwitch();   // TG_VK_RESOLVE_TRACE_PASSES, 20 when unset
float Shared_ClipBiasSwitch();           // TG_VK_CLIP_BIAS, 0 when unset
float Shared_ClipShiftSwitch();          // TG_VK_CLIP_SHIFT, 0 when unset
float Pipeline_PolyOffsetScaleSwitch();  // TG_VK_POLY_OFFSET_SCALE, 1 when unset
uint64_t Census_FovMissSwitch();         // TG_VK_FOV_MISS, 0 when unset
double FrameTiming_FpsLogSwitch();       // TG_FPS_LOG, 0 (off) when unset
uint64_t Targets_U64Switch(const char* name, uint64_t fallback);  // the bring-up counts
uint64_t Targets_TexGuardBytesSwitch();  // TG_VK_TEX_GUARD_BYTES (any base), 16384 when unset
uint32_t Picture_StatsSurfaceSwitch();   // TG_VK_FRAME_STATS_SURFACE (hex), 0 (none) when unset
uint32_t Picture_DepthHalvesSwitch();    // TG_VK_DEPTH_HALVES (hex), 0 (none) when unset
long long Resolution_TierFlipSwitch();   // TG_TEST_TIER_FLIP, 0 (off) when unset
long long Projection_FovFlipSwitch();    // TG_TEST_FOV_FLIP, 0 (off) when unset
int Resolution_ShadowTierSwitch();       // TG_VK_SHADOW_TIER 0..2 (announced), -1 when unset
// TG_SHADOW_BIAS: the factor when above 0, -1 (the title's own bias) for a value not above 0,
// 0 (the setting decides) when unset, empty or unusable.
float Projection_ShadowBiasSwitch();
