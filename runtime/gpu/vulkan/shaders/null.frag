#version 450
// A fragment stage that does nothing: the GPU measurement arm's stand-in pixel shader.
void main() {}
