#version 450
// Two float4 vertex inputs at the locations the pipeline tests map formats to.
layout(location = 0) in vec4 position;
layout(location = 3) in vec4 colour;
void main() { gl_Position = position + colour * 0.0; }
