#version 450
// A quad over the whole target at the pushed depth: four vertices of a triangle strip.
layout(push_constant) uniform Push {
  vec4 colour;
  float depth;
} pc;
void main() {
  vec2 p = vec2(float(gl_VertexIndex & 1) * 2.0 - 1.0, float(gl_VertexIndex >> 1) * 2.0 - 1.0);
  gl_Position = vec4(p, pc.depth, 1.0);
}
