// stb_image's implementation for tests that compare against it or read written PNGs.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>
