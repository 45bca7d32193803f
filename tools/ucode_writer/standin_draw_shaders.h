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
// The draw-many scene's wide vertex shader: DrawSceneVs with more vertex fetches (the white
// streams of fetch constants drawmany::kWideFetchFirst..) multiplied into the colour.
std::vector<uint8_t> DrawManyWideVs();
// A C++ include declaring the three as dword arrays (kDrawSceneVs, kDrawScenePs,
// kDrawManyWideVs), as guest memory holds them read big-endian.
std::string DrawSceneInclude();
}  // namespace ucode
