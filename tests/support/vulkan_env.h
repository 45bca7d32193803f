// Shared support of the tests that run the renderer on SwiftShader in a child process.
#pragma once

#include <map>
#include <string>

#include "tests/support/process.h"

// SwiftShader's ICD manifest from the chromium package; a test fails without it.
std::string SwiftShaderIcd();
// The child environment: the ICD, the renderer and validation on, no dialog, no first-run
// check and small buffers. `overrides` replace or add entries; an empty value removes one.
ProcessOptions VulkanChildOptions(const std::map<std::string, std::string>& overrides = {});
// The renderer's test child program.
inline const char* VkHookExe() { return TG_VK_HOOK_EXE; }
// The texture tests' child program.
inline const char* TexHookExe() { return TG_TEX_HOOK_EXE; }
// The environment that enables VK_LAYER_TG_fault (tests/support/vk_fault_layer.cpp) with `faults`
// set, the system's explicit layers (validation) still found.
std::map<std::string, std::string> FaultLayerEnv(const std::map<std::string, std::string>& faults);
// The first "Validation Error" line of the child's output, or "" when there is none.
std::string FirstValidationError(const ProcessResult& r);
// The lines of `text` beginning with `prefix`, in order.
std::string LinesWith(const std::string& text, const std::string& prefix);
