// The compiler stand-in of this build, loaded into the test process, and SPIR-V checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The arguments the runtime passes for a stage (no clip define, no extra defines).
std::vector<std::string> StandinArgs(bool vertex);
// Compiles through the stand-in's DxcCreateInstance; `log` holds the errors output.
bool StandinCompile(const std::string& hlsl, const std::vector<std::string>& args,
                    std::vector<uint32_t>& words, std::string& log);
// The common header followed by `body`.
std::string WithCommonHeader(const std::string& body, const std::string& firstLines = "");
// spirv-dis of the module ("" when it cannot run), and spirv-val's verdict for Vulkan 1.3.
std::string Disassemble(const std::vector<uint32_t>& words);
bool SpirvValid(const std::vector<uint32_t>& words, std::string* messages);
