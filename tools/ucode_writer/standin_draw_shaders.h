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
// The textured-streams scene's own pair (generated/standin_draw_scene.h, drawtex): the
// vertex shader fetches the window position and texture coordinate through vertex fetch
// constant 95 and the corner's colour by a dependent fetch through drawtex::kDepFetch (the
// address u + 2v computed by ALU); the pixel shader samples texture fetch constant 0 for red
// and green and takes blue and alpha from the colour (interpolator 1).
std::vector<uint8_t> DrawTexDepVs();
std::vector<uint8_t> DrawTexDepPs();
// A C++ include declaring the five as dword arrays (kDrawSceneVs, kDrawScenePs,
// kDrawManyWideVs, kDrawTexDepVs, kDrawTexDepPs), as guest memory holds them read
// big-endian.
std::string DrawSceneInclude();
}  // namespace ucode
