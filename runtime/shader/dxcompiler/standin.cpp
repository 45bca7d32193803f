// The compiler stand-in: the shader compiler library's compile interface served by glslang's
// HLSL front end and SPIRV-Tools, for the arguments the runtime passes and nothing else.
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>

#include "runtime/shader/dxc_api.h"
#include "runtime/shader/dxcompiler/spirv_lower.h"

namespace {
using namespace dxc;

// Changed whenever the modules this library writes change, so caches are rebuilt.
constexpr const char* kStandinId = "glslang12-lower2";

// Supplies the counting for any interface. An object starts with one reference, owned by whoever
// created it. The virtual destructor is declared here and not in the interface, so it comes after
// the interface's slots and `delete this` still destroys the whole object.
template <class Base>
class RefCounted : public Base {
 public:
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The new count is kept in a local: once it has dropped, another thread's Release may delete
    // the object, so `refs_` must not be read again.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  virtual ~RefCounted() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

// Carries both SPIR-V bytes and log text. The pointers it gives out stay valid only as long as the
// blob is referenced.
class Blob final : public RefCounted<IDxcBlobUtf8> {
 public:
  explicit Blob(std::string bytes) : bytes_(std::move(bytes)) {}
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (iid == kIidUnknown || iid == kIidBlob || iid == kIidBlobEncoding || iid == kIidBlobUtf8) {
      AddRef();
      *out = static_cast<IDxcBlobUtf8*>(this);
      return kOk;
    }
    *out = nullptr;
    return kNoInterface;
  }
  void* GetBufferPointer() override { return bytes_.data(); }
  size_t GetBufferSize() override { return bytes_.size(); }
  HRESULT GetEncoding(BOOL* known, uint32_t* codePage) override {
    if (known) *known = 1;
    if (codePage) *codePage = kCodePageUtf8;
    return kOk;
  }
  // The string ends in a NUL that GetStringLength does not count.
  const char* GetStringPointer() override { return bytes_.c_str(); }
  size_t GetStringLength() override { return bytes_.size(); }

 private:
  std::string bytes_;
};

class Result final : public RefCounted<IDxcResult> {
 public:
  // Takes over the references of both blobs without AddRef, so the caller must not release them.
  // Either may be null, meaning that output does not exist.
  Result(HRESULT status, Blob* object, Blob* errors)
      : status_(status), object_(object), errors_(errors) {}
  ~Result() override {
    if (object_) object_->Release();
    if (errors_) errors_->Release();
  }
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (iid == kIidUnknown || iid == kIidOperationResult || iid == kIidResult) {
      AddRef();
      *out = static_cast<IDxcResult*>(this);
      return kOk;
    }
    *out = nullptr;
    return kNoInterface;
  }
  HRESULT GetStatus(HRESULT* status) override {
    *status = status_;
    return kOk;
  }
  HRESULT GetResult(IDxcBlob** result) override {
    return Fetch(object_, kIidBlob, reinterpret_cast<void**>(result));
  }
  HRESULT GetErrorBuffer(IDxcBlobEncoding** errors) override {
    return Fetch(errors_, kIidBlobEncoding, reinterpret_cast<void**>(errors));
  }
  BOOL HasOutput(DXC_OUT_KIND kind) override { return Of(kind) != nullptr; }
  HRESULT GetOutput(DXC_OUT_KIND kind, const GUID& iid, void** out,
                    IDxcBlobWide** outName) override {
    // Outputs have no names here, so the caller's pointer is cleared instead of being left unset.
    if (outName) *outName = nullptr;
    return Fetch(Of(kind), iid, out);
  }
  uint32_t GetNumOutputs() override { return (object_ ? 1 : 0) + (errors_ ? 1 : 0); }
  // Existing outputs are numbered without gaps, object first. A failed compile has no object, so
  // its index 0 is the error text.
  DXC_OUT_KIND GetOutputByIndex(uint32_t index) override {
    if (object_ && index == 0) return DXC_OUT_OBJECT;
    if (errors_ && index == (object_ ? 1u : 0u)) return DXC_OUT_ERRORS;
    return DXC_OUT_NONE;
  }
  DXC_OUT_KIND PrimaryOutput() override { return DXC_OUT_OBJECT; }

 private:
  Blob* Of(DXC_OUT_KIND kind) const {
    return kind == DXC_OUT_OBJECT ? object_ : kind == DXC_OUT_ERRORS ? errors_ : nullptr;
  }
  // QueryInterface adds the reference that the caller will release; the result keeps its own. A
  // missing output gives kFail with `*out` null.
  static HRESULT Fetch(Blob* blob, const GUID& iid, void** out) {
    if (!out) return kInvalidArg;
    *out = nullptr;
    if (!blob) return kFail;
    return blob->QueryInterface(iid, out);
  }
  HRESULT status_;
  Blob* object_;
  Blob* errors_;
};

// `vertex` has a default, but ParseArguments refuses a list without a target profile, so a compile
// does not run on that default.
struct Request {
  bool vertex = true;
  bool stripDebug = false;
  std::string defines;  // preamble lines
};

// Keeps the low byte of each unit, which restores the bytes that the runtime widened one by one.
// The input must end in a zero unit.
std::string Narrow(LPCWSTR w) {
  std::string s;
  for (; *w; ++w) s.push_back(static_cast<char>(*w & 0xFF));
  return s;
}

// "XE_SHADER_TAG=9029" becomes "#define XE_SHADER_TAG 9029", and a bare "A" becomes "#define A 1".
// Only the first equals sign splits, so a value may contain others.
void AddDefine(const std::string& text, std::string& preamble) {
  const size_t eq = text.find('=');
  preamble += "#define " + text.substr(0, eq) + " " +
              (eq == std::string::npos ? std::string("1") : text.substr(eq + 1)) + "\n";
}

// The runtime's fixed argument table; anything else is refused.
bool ParseArguments(LPCWSTR* argv, uint32_t argc, Request& req, std::string& err) {
  // A null argument becomes an empty string, which matches no branch below and is refused.
  std::vector<std::string> args;
  for (uint32_t i = 0; i < argc; ++i) args.push_back(argv[i] ? Narrow(argv[i]) : "");
  bool haveTarget = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasNext = i + 1 < args.size();
    // Options with a value consume it by advancing `i`, so the value is not examined as an option
    // of its own.
    if (a == "-T" && hasNext && (args[i + 1] == "vs_6_0" || args[i + 1] == "ps_6_0")) {
      req.vertex = args[++i] == "vs_6_0";
      haveTarget = true;
    } else if (a == "-HV" && hasNext && args[i + 1] == "2021") {
      ++i;
    } else if (a == "-all-resources-bound" || a == "-spirv" || a == "-fvk-use-dx-layout") {
    } else if (a == "-Qstrip_debug") {
      req.stripDebug = true;
    } else if (a == "-D" && hasNext && !args[i + 1].empty()) {
      AddDefine(args[++i], req.defines);
    } else if (a.size() > 2 && a.compare(0, 2, "-D") == 0) {
      AddDefine(a.substr(2), req.defines);
    } else {
      // A known option with a wrong value ends up here as well, so the value is added to the
      // message. A "-D" at the very end, with nothing to define, is refused too.
      err = "unsupported argument: " + a;
      if ((a == "-T" || a == "-HV" || a == "-D") && hasNext) err += " " + args[i + 1];
      return false;
    }
  }
  if (!haveTarget) {
    err = "no target profile (-T vs_6_0 or -T ps_6_0)";
    return false;
  }
  return true;
}

// Wraps a reason in a result with a failing status, so the caller reads it through the errors
// output like any other compile log.
Result* Failed(const std::string& log) { return new Result(kFail, nullptr, new Blob(log)); }

// Parses and links the HLSL, generates SPIR-V, then rewrites, optimises and checks it. Each step
// that fails ends in a Failed result holding that step's log.
Result* Compile(const std::string& source, const Request& req) {
  // glslang's process-wide setup must happen once before any shader is parsed, even when several
  // threads compile at the same time.
  static std::once_flag once;
  std::call_once(once, [] { glslang::InitializeProcess(); });
  const EShLanguage stage = req.vertex ? EShLangVertex : EShLangFragment;
  // glslang predefines neither __spirv__ nor anything that tells the header it is glslang.
  const std::string preamble = "#define __spirv__ 1\n#define XE_GLSLANG 1\n" + req.defines;
  glslang::TShader shader(stage);
  // glslang keeps the pointers it is given for source and preamble, so these locals must outlive
  // the parse.
  const char* text = source.c_str();
  const int length = static_cast<int>(source.size());
  shader.setStringsWithLengths(&text, &length, 1);
  shader.setPreamble(preamble.c_str());
  shader.setEntryPoint("main");
  shader.setEnvInput(glslang::EShSourceHlsl, stage, glslang::EShClientVulkan, 100);
  // Newer targets write BufferBlock for byte-address buffers, which validation refuses.
  shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_1);
  shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_3);
  const auto messages =
      static_cast<EShMessages>(EShMsgReadHlsl | EShMsgSpvRules | EShMsgVulkanRules);
  if (!shader.parse(GetDefaultResources(), 100, false, messages))
    return Failed(std::string(shader.getInfoLog()) + shader.getInfoDebugLog());
  // Declared after `shader` so that it is destroyed first, as glslang requires of a program and
  // the shaders added to it.
  glslang::TProgram program;
  program.addShader(&shader);
  if (!program.link(messages))
    return Failed(std::string(program.getInfoLog()) + program.getInfoDebugLog());
  std::vector<uint32_t> words;
  glslang::SpvOptions options;
  options.disableOptimizer = true;  // the placeholders must survive to the post-pass
  options.generateDebugInfo = false;
  // The module is not valid yet: placeholder bodies and scalar any() or all() are still in it.
  // Validation follows in OptimiseAndCheck.
  options.validate = false;
  spv::SpvBuildLogger logger;
  glslang::GlslangToSpv(*program.getIntermediate(stage), words, &logger, &options);
  std::string err;
  // The order matters: both rewrites have to be done before OptimiseAndCheck, which validates the
  // module and may strip the names LowerRawLoads searches for.
  StandinSpirv::ScalarAnyAll(words);
  if (!StandinSpirv::LowerRawLoads(words, err) ||
      !StandinSpirv::OptimiseAndCheck(words, req.stripDebug, err))
    return Failed(err);
  std::string bytes(reinterpret_cast<const char*>(words.data()), words.size() * 4);
  // A successful compile may still have warnings, so the errors output can exist next to the
  // object; callers have to go by the status.
  const std::string log = shader.getInfoLog();
  return new Result(kOk, new Blob(std::move(bytes)), log.empty() ? nullptr : new Blob(log));
}

class Compiler final : public RefCounted<IDxcCompiler3> {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (iid == kIidUnknown || iid == kIidCompiler3) {
      AddRef();
      *out = static_cast<IDxcCompiler3*>(this);
      return kOk;
    }
    *out = nullptr;
    return kNoInterface;
  }
  // Refused arguments and rejected shaders still return kOk when `iid` is supported: the failure
  // is in the result's status. An error code from this method means a bad pointer or an unknown
  // interface.
  HRESULT Compile(const DxcBuffer* source, LPCWSTR* arguments, uint32_t argCount,
                  IDxcIncludeHandler*, const GUID& iid, void** result) override {
    if (!source || !result) return kInvalidArg;
    *result = nullptr;
    Request req;
    std::string err;
    // The free function needs the leading `::`, because this method's name hides it.
    Result* r =
        ParseArguments(arguments, argCount, req, err)
            ? ::Compile(std::string(static_cast<const char*>(source->ptr), source->size), req)
            : Failed(err);
    // The result is created with one reference and QueryInterface adds the caller's. Release then
    // drops the first, which also deletes the result if the interface was not supported.
    const HRESULT hr = r->QueryInterface(iid, result);
    r->Release();
    return hr;
  }
  HRESULT Disassemble(const DxcBuffer*, const GUID&, void** result) override {
    if (result) *result = nullptr;
    return kFail;
  }
};
}  // namespace

extern "C" {
// C linkage keeps the name unmangled and default visibility keeps it exported, so that dlsym can
// find it.
__attribute__((visibility("default"))) HRESULT DxcCreateInstance(const GUID& clsid, const GUID& iid,
                                                                 void** out) {
  if (!out) return kInvalidArg;
  *out = nullptr;
  if (!(clsid == kClsidDxcCompiler)) return kClassNotAvailable;
  // Uses the non-throwing form, so that failing to allocate the object comes back as an error code
  // across the C boundary.
  Compiler* c = new (std::nothrow) Compiler;
  if (!c) return kOutOfMemory;
  const HRESULT hr = c->QueryInterface(iid, out);
  // Drops the creating reference. The caller's remains, or the object is deleted if `iid` was
  // refused.
  c->Release();
  return hr;
}

__attribute__((visibility("default"))) const char* TgDxcStandinId() { return kStandinId; }
}
