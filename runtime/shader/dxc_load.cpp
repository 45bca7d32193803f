// Finding the shader compiler library at run time and compiling through it.
#include "runtime/shader/dxc_load.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <dlfcn.h>

#include "runtime/host/host.h"
#include "runtime/shader/dxc_api.h"
#include "runtime/shader/shader.h"

namespace ShaderDxc {
namespace {
// Guards the three variables below. They are written inside LoadDxcOnce and read after call_once
// has returned, so readers need no lock.
std::once_flag g_dxcOnce;
dxc::DxcCreateInstanceProc g_dxcCreate = nullptr;
std::string g_dxcErr;
std::string g_dxcName = "none";
// The most bytes of a compiler log that go into an error message.
constexpr size_t kLogCut = 500;

// Tries the candidates in order and keeps the first that both loads and exports DxcCreateInstance.
// It runs once per process, so a failed search is remembered too: a library put in place later is
// not picked up until restart.
void LoadDxcOnce() {
  const std::filesystem::path exe = HostPaths::ExeDir();
  std::vector<std::string> candidates;
  // Goes first so that it overrides the bundled libraries; an empty value counts as unset.
  if (const char* lib = std::getenv("TG_DXC_LIB"); lib && *lib) candidates.push_back(lib);
  candidates.push_back((exe / "lib" / "libdxcompiler.so").string());
  candidates.push_back((exe / "libdxcompiler.so").string());
  candidates.push_back((exe.parent_path() / "Frameworks" / "libdxcompiler.so").string());
  for (const std::string& path : candidates) {
    // RTLD_NOW resolves function symbols at once, so a library with missing dependencies fails
    // here and the next candidate gets its turn. RTLD_LOCAL keeps its symbols out of later lookups
    // by other libraries.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) continue;
    auto create = reinterpret_cast<dxc::DxcCreateInstanceProc>(dlsym(h, "DxcCreateInstance"));
    if (!create) {
      dlclose(h);
      continue;
    }
    g_dxcCreate = create;
    auto standinId = reinterpret_cast<dxc::TgDxcStandinIdProc>(dlsym(h, "TgDxcStandinId"));
    // The handle stays open on this path, because g_dxcCreate points into the library.
    g_dxcName = standinId ? standinId() : "dxc";
    std::fprintf(stderr, "[shxlate] dxcompiler: %s\n", path.c_str());
    return;
  }
  g_dxcErr =
      "no dxcompiler library found (tried TG_DXC_LIB, <exe>/lib, <exe>, <exe>/../Frameworks)";
}

// The thread's compiler lives as long as the thread; the library is never unloaded.
struct ThreadSlot {
  // Holds the one reference received from DxcCreateInstance, given back by the destructor at
  // thread exit.
  dxc::IDxcCompiler3* comp = nullptr;
  ~ThreadSlot() {
    if (comp) comp->Release();
  }
};
thread_local ThreadSlot t_compiler;

// Returns a borrowed pointer that the caller must not release. If creating the object fails, the
// slot stays empty and the thread's next call tries again, unlike the library search, which is not
// repeated.
dxc::IDxcCompiler3* ThreadCompiler(std::string& err) {
  std::call_once(g_dxcOnce, LoadDxcOnce);
  if (!g_dxcCreate) {
    err = g_dxcErr;
    return nullptr;
  }
  if (!t_compiler.comp) {
    void* out = nullptr;
    if (g_dxcCreate(dxc::kClsidDxcCompiler, dxc::kIidCompiler3, &out) < 0 || !out) {
      err = "DxcCreateInstance failed";
      return nullptr;
    }
    t_compiler.comp = static_cast<dxc::IDxcCompiler3*>(out);
  }
  return t_compiler.comp;
}

// A fixed list instead of isspace, so the result does not depend on the locale and a negative char
// is harmless.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

std::wstring Widen(const std::string& bytes) {
  std::wstring w;
  w.reserve(bytes.size());
  for (unsigned char c : bytes) w.push_back(static_cast<wchar_t>(c));
  return w;
}

// The tag is the low 16 bits of `identity` in decimal: 0x12345 gives XE_SHADER_TAG=9029. Shaders
// whose identities share those bits therefore get the same tag.
std::vector<std::string> CompileArguments(Stage stage, uint64_t identity) {
  std::vector<std::string> args = {"-T",
                                   stage == Stage::Vertex ? "vs_6_0" : "ps_6_0",
                                   "-HV",
                                   "2021",
                                   "-all-resources-bound",
                                   "-spirv",
                                   "-fvk-use-dx-layout",
                                   "-Qstrip_debug",
                                   "-D",
                                   "XE_SHADER_TAG=" + std::to_string(identity & 0xFFFF)};
  if (stage == Stage::Vertex && ShaderTranslator::ClipPlanesWanted()) {
    args.push_back("-D");
    args.push_back("XE_USER_CLIP_PLANES=1");
  }
  // Read at every compile, so a tool run can change it between shaders.
  if (const char* extra = std::getenv("TG_DXC_DEFINES")) {
    std::string token;
    // The terminating NUL takes the same branch as a blank, so the last token is stored before the
    // loop ends. Runs of blanks add nothing: "-D A=1  -DB" yields "-D", "A=1" and "-DB". There is
    // no quoting, so a value cannot hold a blank.
    for (const char* p = extra;; ++p) {
      if (*p == '\0' || IsBlank(*p)) {
        if (!token.empty()) args.push_back(token);
        token.clear();
        if (*p == '\0') break;
      } else {
        token.push_back(*p);
      }
    }
  }
  return args;
}

// Starts the library search itself, so it can be called before the first compile.
std::string CompilerName() {
  std::call_once(g_dxcOnce, LoadDxcOnce);
  return g_dxcName;
}

bool CompileToSpirv(const std::string& hlsl, Stage stage, uint64_t identity,
                    std::vector<uint8_t>& spirv, std::string& err) {
  dxc::IDxcCompiler3* comp = ThreadCompiler(err);
  if (!comp) return false;
  std::vector<std::wstring> wide;
  for (const std::string& a : CompileArguments(stage, identity)) wide.push_back(Widen(a));
  // Filled in a second loop, after `wide` is complete: growing that vector moves its strings, and
  // pointers taken earlier could dangle.
  std::vector<dxc::LPCWSTR> argv;
  for (const std::wstring& w : wide) argv.push_back(w.c_str());
  const dxc::DxcBuffer source{hlsl.data(), hlsl.size(), dxc::kCodePageUtf8};
  void* out = nullptr;
  if (comp->Compile(&source, argv.data(), static_cast<uint32_t>(argv.size()), nullptr,
                    dxc::kIidResult, &out) < 0 ||
      !out) {
    err = "dxc Compile() call failed";
    return false;
  }
  auto* result = static_cast<dxc::IDxcResult*>(out);
  // Starts as a failure, so a GetStatus that writes nothing is not taken for success.
  dxc::HRESULT status = dxc::kFail;
  result->GetStatus(&status);
  if (status < 0) {
    err = "dxc rejected the HLSL";
    if (result->HasOutput(dxc::DXC_OUT_ERRORS)) {
      void* log = nullptr;
      if (result->GetOutput(dxc::DXC_OUT_ERRORS, dxc::kIidBlobUtf8, &log, nullptr) >= 0 && log) {
        auto* text = static_cast<dxc::IDxcBlobUtf8*>(log);
        err += ": ";
        // The length is passed along with the pointer, so the text is cut at kLogCut bytes without
        // relying on a NUL.
        err.append(text->GetStringPointer(), std::min(kLogCut, text->GetStringLength()));
        text->Release();
      }
    }
    result->Release();
    return false;
  }
  void* obj = nullptr;
  // The return value is not needed, since `obj` stays null when nothing is delivered. The blob has
  // a reference of its own, which is why the result can be released before the blob is read.
  result->GetOutput(dxc::DXC_OUT_OBJECT, dxc::kIidBlob, &obj, nullptr);
  result->Release();
  if (!obj) {
    err = "dxc produced no object";
    return false;
  }
  auto* blob = static_cast<dxc::IDxcBlob*>(obj);
  const auto* bytes = static_cast<const uint8_t*>(blob->GetBufferPointer());
  // Copies the bytes out before the blob that owns them is released.
  spirv.assign(bytes, bytes + blob->GetBufferSize());
  blob->Release();
  return true;
}
}  // namespace ShaderDxc
