// The compile step of translation: the shader compiler library found once per process,
// one compiler object per thread, HLSL in and SPIR-V out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ShaderDxc {
enum class Stage { Vertex, Pixel };

// Compiles `hlsl` for `stage`; `spirv` is replaced by the module, or `err` says why not.
bool CompileToSpirv(const std::string& hlsl, Stage stage, uint64_t identity,
                    std::vector<uint8_t>& spirv, std::string& err);
// The compiler's name for the recipe id: the stand-in's own, "dxc" for a library without
// that name, "none" when no library was found.
std::string CompilerName();
// One wide code unit per byte, the byte value zero-extended.
std::wstring Widen(const std::string& bytes);
// The compile arguments, in the order they are passed (before widening).
std::vector<std::string> CompileArguments(Stage stage, uint64_t identity);
}  // namespace ShaderDxc
