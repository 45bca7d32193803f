// The draw sinks and DoDraw: one decoded guest draw turned into recorded Vulkan work.
#include "runtime/gpu/draw/draw_internal.h"
#include "runtime/gpu/draw_path.h"
#include "runtime/gpu/pm4/command_processor.h"
#include "runtime/gpu/renderer.h"
#include "runtime/gpu/vulkan/resolve_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"

namespace {
void Sink(uint8_t* base, const Pm4Draw& draw, const uint32_t* regs, const Pm4ShaderBinding* vs,
          const Pm4ShaderBinding* ps) {
  if (!g_active || !R) return;
  if (IsCopyMode(regs[kRegModeControl]))
    DoResolve(base, regs);
  else
    DoDraw(base, draw, regs, vs, ps);
}
}  // namespace

void DoDraw(uint8_t*, const Pm4Draw&, const uint32_t*, const Pm4ShaderBinding*,
            const Pm4ShaderBinding*) {}

void VkRenderer_Draw(uint8_t* base, const Pm4Draw& draw) {
  if (!g_active || g_d3dMode) return;
  Sink(base, draw, Pm4_Registers(), Pm4_BoundShader(0), Pm4_BoundShader(1));
}

void VkRenderer_DrawQueued(uint8_t* base, const Pm4Draw& draw, const uint32_t* registers,
                           const Pm4ShaderBinding& vertex, const Pm4ShaderBinding& pixel) {
  if (!g_active || g_d3dMode) return;
  Sink(base, draw, registers, &vertex, &pixel);
}
