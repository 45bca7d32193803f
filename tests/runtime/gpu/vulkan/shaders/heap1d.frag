#version 450
// Texel 0 of the 1D heap's slot 0, written for the five-set layout; a device with four
// sets needs the module re-decorated before it binds.
layout(constant_id = 4) const uint kSamplerSlots = 1;
layout(constant_id = 5) const uint kTexture1DSlots = 1;
layout(set = 3, binding = 0) uniform sampler samplers[kSamplerSlots];
layout(set = 4, binding = 0) uniform texture1D textures1D[kTexture1DSlots];
layout(location = 0) out vec4 outColour;
void main() { outColour = texelFetch(sampler1D(textures1D[0], samplers[0]), 0, 0); }
