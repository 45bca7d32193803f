// The alternative draw feed: a copy-mode draw becomes a resolve, every other draw goes to the
// draw path.
#include "runtime/gpu/draw_path.h"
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

void VkRenderer_D3DDraw(uint8_t* base, const Pm4Draw& draw, const uint32_t* registers,
                        const Pm4ShaderBinding& vertex, const Pm4ShaderBinding& pixel) {
  if (!g_d3dMode) return;
  Sink(base, draw, registers, &vertex, &pixel);
}
