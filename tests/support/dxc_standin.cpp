/*
 * Compiles HLSL to SPIR-V words inside the test process through a library opened at run time, and
 * inspects modules with the external spirv-dis and spirv-val tools. StandinCompile follows the DXC
 * interfaces from compiler object to result to output blobs, releasing them as it goes, while the
 * inspection functions write the words to a temporary file and run a tool on it.
 */
#include "tests/support/dxc_standin.h"

#include <cstdio>
#include <cstring>

#include <dlfcn.h>

#include "runtime/shader/dxc_api.h"
#include "runtime/shader/dxc_load.h"
#include "runtime/shader/shader_abi.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

std::vector<std::string> StandinArgs(bool vertex) {
  return {"-T",     vertex ? "vs_6_0" : "ps_6_0", "-HV",           "2021", "-all-resources-bound",
          "-spirv", "-fvk-use-dx-layout",         "-Qstrip_debug", "-D",   "XE_SHADER_TAG=1"};
}

bool StandinCompile(const std::string& hlsl, const std::vector<std::string>& args,
                    std::vector<uint32_t>& words, std::string& log) {
  // Loaded once, on the first call, and never closed, so the function pointer stays valid. A
  // failed load is remembered too and is not retried.
  static dxc::DxcCreateInstanceProc create = [] {
    void* h = dlopen(TG_STANDIN_DXC_LIB, RTLD_NOW | RTLD_LOCAL);
    return h ? reinterpret_cast<dxc::DxcCreateInstanceProc>(dlsym(h, "DxcCreateInstance"))
             : nullptr;
  }();
  log.clear();
  words.clear();
  if (!create) {
    log = "the stand-in library does not load";
    return false;
  }
  void* out = nullptr;
  if (create(dxc::kClsidDxcCompiler, dxc::kIidCompiler3, &out) < 0 || !out) {
    log = "no compiler object";
    return false;
  }
  auto* comp = static_cast<dxc::IDxcCompiler3*>(out);
  std::vector<std::wstring> wide;
  for (const std::string& a : args) wide.push_back(ShaderDxc::Widen(a));
  std::vector<dxc::LPCWSTR> argv;
  // Runs only after wide is complete, since growing that vector could move its strings and leave
  // these pointers dangling.
  for (const std::wstring& w : wide) argv.push_back(w.c_str());
  const dxc::DxcBuffer src{hlsl.data(), hlsl.size(), dxc::kCodePageUtf8};
  void* res = nullptr;
  const dxc::HRESULT hr = comp->Compile(&src, argv.data(), static_cast<uint32_t>(argv.size()),
                                        nullptr, dxc::kIidResult, &res);
  comp->Release();
  if (hr < 0 || !res) {
    log = "Compile() failed";
    return false;
  }
  auto* result = static_cast<dxc::IDxcResult*>(res);
  // Starts as a failure, so a GetStatus call that writes nothing is not taken for success.
  dxc::HRESULT status = dxc::kFail;
  result->GetStatus(&status);
  void* blob = nullptr;
  // Read whatever the status is, so warnings from a successful compile reach the log as well.
  if (result->GetOutput(dxc::DXC_OUT_ERRORS, dxc::kIidBlobUtf8, &blob, nullptr) >= 0 && blob) {
    auto* text = static_cast<dxc::IDxcBlobUtf8*>(blob);
    log.assign(text->GetStringPointer(), text->GetStringLength());
    text->Release();
  }
  blob = nullptr;
  if (status >= 0 && result->GetOutput(dxc::DXC_OUT_OBJECT, dxc::kIidBlob, &blob, nullptr) >= 0 &&
      blob) {
    auto* b = static_cast<dxc::IDxcBlob*>(blob);
    // SPIR-V is a stream of 32-bit words; bytes beyond the last whole word are dropped.
    words.resize(b->GetBufferSize() / 4);
    std::memcpy(words.data(), b->GetBufferPointer(), words.size() * 4);
    b->Release();
  }
  result->Release();
  return status >= 0 && !words.empty();
}

std::string WithCommonHeader(const std::string& body, const std::string& firstLines) {
  // firstLines goes ahead of the header so that defines in it affect the header too.
  return firstLines + std::string(g_rvShaderCommonH, g_rvShaderCommonHSize) + "\n" + body;
}

namespace {
std::string WriteModule(const TempDir& dir, const std::vector<uint32_t>& words) {
  const std::filesystem::path file = dir / "module.spv";
  std::vector<uint8_t> bytes(words.size() * 4);
  std::memcpy(bytes.data(), words.data(), bytes.size());
  WriteBytes(file, bytes);
  return file.string();
}
}  // namespace

std::string Disassemble(const std::vector<uint32_t>& words) {
  TempDir dir;
  const ProcessResult r = RunProcess({"spirv-dis", WriteModule(dir, words)});
  // A tool that fails and one that prints nothing both give an empty string.
  return r.exitCode == 0 ? r.out : "";
}

bool SpirvValid(const std::vector<uint32_t>& words, std::string* messages) {
  TempDir dir;
  const ProcessResult r =
      RunProcess({"spirv-val", "--target-env", "vulkan1.3", WriteModule(dir, words)});
  // Filled for valid modules too; null means the caller wants only the verdict.
  if (messages) *messages = r.out + r.err;
  return r.exitCode == 0;
}
