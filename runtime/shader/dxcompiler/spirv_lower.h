// The compiler stand-in's SPIR-V passes: raw address loads, then optimisation and checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace StandinSpirv {
// Gives the placeholder functions XeRawLoadU32(uint2) and XeRawLoadF4(uint2) their bodies:
// the word pair bitcast to a PhysicalStorageBuffer pointer and loaded through. False with
// `err` on a module this pass cannot read.
// glslang emits any() and all() of a single bool as OpAny/OpAll on a scalar, which SPIR-V
// refuses; the value itself is the answer, so those become copies.
void ScalarAnyAll(std::vector<uint32_t>& words);
bool LowerRawLoads(std::vector<uint32_t>& words, std::string& err);
// Legalisation and performance passes (debug info stripped when asked), then validation
// and the words SwiftShader cannot run. False with `err` naming the reason.
bool OptimiseAndCheck(std::vector<uint32_t>& words, bool stripDebug, std::string& err);
}  // namespace StandinSpirv
