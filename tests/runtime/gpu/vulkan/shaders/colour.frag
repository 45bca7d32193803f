#version 450
// The pushed colour everywhere.
layout(push_constant) uniform Push {
  vec4 colour;
  float depth;
} pc;
layout(location = 0) out vec4 outColour;
void main() { outColour = pc.colour; }
