// The draw-primitives scene's two shaders, encoded from the scene's description
// (generated/standin_draw_scene.h): the build writes them into the stand-in title's include,
// the translated fixture cache of the draw tests, and the tests' CPU renderer runs them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ucode {
std::vector<uint8_t> DrawSceneVs();  // big-endian microcode
std::vector<uint8_t> DrawScenePs();
// A C++ include declaring both as dword arrays (kDrawSceneVs, kDrawScenePs), as guest
// memory holds them read big-endian.
std::string DrawSceneInclude();
}  // namespace ucode
