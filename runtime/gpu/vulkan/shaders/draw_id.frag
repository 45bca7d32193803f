#version 450
// Colours each draw by its index so a capture shows which draw wrote which pixel.
layout(push_constant) uniform Push {
  uvec4 addressLow;
  uvec2 addressHigh;
  uint drawIndex;
} pc;
layout(location = 0) out vec4 colour;
void main() {
  uint v = pc.drawIndex + 1u;
  colour = vec4(float(v & 255u), float((v >> 8) & 255u), float((v >> 16) & 255u), 255.0) / 255.0;
}
