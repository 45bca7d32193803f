// A fake shader compiler library for the loading tests. TG_FAKE_DXC_MODE picks its answer:
// "spirv" (a canned module), "reject" (failed status, a 2,000-byte log), "noobject" (success
// without an object), "nocreate" (DxcCreateInstance fails). It appends what happens to
// the file TG_FAKE_DXC_RECORD: "load <library>", "create", "args <a> <b> ...". Built
// with TG_FAKE_NO_ENTRY it has no DxcCreateInstance at all.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <dlfcn.h>

#include "runtime/shader/dxc_api.h"

namespace {
using namespace dxc;
// Keeps lines from different threads whole. std::mutex is constant-initialised, so OnLoad can
// already lock it while the library is still being loaded.
std::mutex g_recordLock;

// Opens, appends and closes for each line, so a test can read the line as soon as the call
// returns. With the variable unset, or the file not opening, the line is dropped silently and the
// caller carries on.
void Record(const std::string& line) {
  const char* path = std::getenv("TG_FAKE_DXC_RECORD");
  if (!path) return;
  std::lock_guard<std::mutex> lock(g_recordLock);
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// Runs while the loader maps the library, before any symbol lookup, so a load is recorded even in
// the build without an entry point.
__attribute__((constructor)) void OnLoad() {
  // Zeroed so that a failed dladdr leaves dli_fname null and the line reads "load ?".
  Dl_info info{};
  dladdr(reinterpret_cast<void*>(&OnLoad), &info);
  Record(std::string("load ") + (info.dli_fname ? info.dli_fname : "?"));
}

#ifndef TG_FAKE_NO_ENTRY
// Read afresh on each call, so a test can switch modes without reloading the library.
std::string Mode() {
  const char* m = std::getenv("TG_FAKE_DXC_MODE");
  return m ? m : "spirv";
}

// COM-style lifetime: an object starts with one reference, owned by whoever receives the pointer,
// and deletes itself when the count reaches zero. After new (1) and QueryInterface (2) it takes
// two Release calls to free it.
template <class Base>
struct Counted : Base {
  std::atomic<ULONG> refs{1};
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    // The count is kept in a local because the member is gone after delete. The atomic decrement
    // lets only one thread see zero.
    const ULONG n = --refs;
    if (!n) delete this;
    return n;
  }
  HRESULT QueryInterface(const GUID&, void** out) override {
    AddRef();
    *out = this;
    return kOk;
  }
  // Virtual because Release deletes through Counted, and the strings in Blob and Result must be
  // destroyed too.
  virtual ~Counted() = default;
};

struct Blob : Counted<IDxcBlobUtf8> {
  std::string bytes;
  void* GetBufferPointer() override { return bytes.data(); }
  size_t GetBufferSize() override { return bytes.size(); }
  HRESULT GetEncoding(BOOL*, uint32_t*) override { return kOk; }
  const char* GetStringPointer() override { return bytes.c_str(); }
  size_t GetStringLength() override { return bytes.size(); }
};

struct Result : Counted<IDxcResult> {
  // The verdict on the source, separate from the HRESULT of Compile, which is kOk even for a
  // rejected shader.
  HRESULT status = kOk;
  std::string object, errors;
  bool hasObject = false, hasErrors = false;
  HRESULT GetStatus(HRESULT* s) override {
    *s = status;
    return kOk;
  }
  HRESULT GetResult(IDxcBlob**) override { return kFail; }
  HRESULT GetErrorBuffer(IDxcBlobEncoding**) override { return kFail; }
  BOOL HasOutput(DXC_OUT_KIND k) override {
    return (k == DXC_OUT_OBJECT && hasObject) || (k == DXC_OUT_ERRORS && hasErrors);
  }
  // Clears out first, so a missing output leaves null behind. Otherwise each call hands over a new
  // Blob with its own copy of the bytes, which outlives the Result and which the caller must
  // release.
  HRESULT GetOutput(DXC_OUT_KIND k, const GUID&, void** out, IDxcBlobWide**) override {
    *out = nullptr;
    if (!HasOutput(k)) return kFail;
    auto* b = new Blob;
    b->bytes = k == DXC_OUT_OBJECT ? object : errors;
    *out = b;
    return kOk;
  }
  uint32_t GetNumOutputs() override { return 0; }
  DXC_OUT_KIND GetOutputByIndex(uint32_t) override { return DXC_OUT_NONE; }
  DXC_OUT_KIND PrimaryOutput() override { return DXC_OUT_OBJECT; }
};

struct Compiler : Counted<IDxcCompiler3> {
  HRESULT Compile(const DxcBuffer* src, LPCWSTR* argv, uint32_t argc, IDxcIncludeHandler*,
                  const GUID&, void** out) override {
    std::string line = "args";
    for (uint32_t i = 0; i < argc; ++i) {
      line += ' ';
      // Narrows each character by a cast, which keeps ASCII intact. A space inside an argument is
      // not marked, so it looks like a separator in the record.
      for (LPCWSTR w = argv[i]; *w; ++w) line.push_back(static_cast<char>(*w));
    }
    Record(line);
    // The defaults, kOk with no outputs, are already the "noobject" answer; that mode takes
    // neither branch below.
    auto* r = new Result;
    const std::string mode = Mode();
    if (mode == "reject") {
      r->status = kFail;
      r->hasErrors = true;
      // The letters cycle, so a cut in the log can be located: index 26 is 'a' again and the last,
      // 1999, is 'x'.
      for (int i = 0; i < 2000; ++i) r->errors.push_back(static_cast<char>('a' + i % 26));
    } else if (mode != "noobject") {
      r->hasObject = true;
      const uint32_t words[5] = {0x07230203, 0x00010300, 0, 1, 0};
      // The 20 bytes of words come first and the source text follows, so different sources give
      // different objects.
      r->object.assign(reinterpret_cast<const char*>(words), sizeof words);
      r->object.append(static_cast<const char*>(src->ptr), src->size);
    }
    *out = r;
    return kOk;
  }
  HRESULT Disassemble(const DxcBuffer*, const GUID&, void**) override { return kFail; }
};
#endif
}  // namespace

#ifndef TG_FAKE_NO_ENTRY
extern "C" __attribute__((visibility("default"))) HRESULT DxcCreateInstance(const GUID& clsid,
                                                                            const GUID& iid,
                                                                            void** out) {
  // Recorded before the checks, so a refused creation still leaves its line.
  Record("create");
  *out = nullptr;
  if (Mode() == "nocreate" || !(clsid == kClsidDxcCompiler) || !(iid == kIidCompiler3))
    return kFail;
  *out = static_cast<IDxcCompiler3*>(new Compiler);
  return kOk;
}
#else
// Gives the library without the entry point some exported symbol; it still loads, and only the
// lookup of DxcCreateInstance fails.
extern "C" __attribute__((visibility("default"))) int NotTheCompiler() { return 0; }
#endif
