#version 450
#extension GL_EXT_samplerless_texture_functions : require
// The present source through the title's 256-entry display gamma table: red from bits
// 20-29 of the red level's entry, green from bits 10-19, blue from bits 0-9, out of 1023.
layout(set = 0, binding = 0) uniform texture2D g_src;
layout(set = 0, binding = 1) uniform Ramp {
  uvec4 g_table[64];
};
layout(location = 0) out vec4 outColour;

uint Entry(uint i) { return g_table[i >> 2][i & 3u]; }
uint Level(float c) { return uint(clamp(c, 0.0, 1.0) * 255.0 + 0.5); }

void main() {
  vec4 s = texelFetch(g_src, ivec2(gl_FragCoord.xy), 0);
  float r = float((Entry(Level(s.r)) >> 20) & 1023u) * (1.0 / 1023.0);
  float g = float((Entry(Level(s.g)) >> 10) & 1023u) * (1.0 / 1023.0);
  float b = float(Entry(Level(s.b)) & 1023u) * (1.0 / 1023.0);
  outColour = vec4(r, g, b, s.a);
}
