// One shader's translation, the pair it is stored as, and the offline mode over a directory.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "runtime/gpu/cache/shader_meta.h"
#include "runtime/host/io/file_io.h"
#include "runtime/shader/dxc_load.h"
#include "runtime/shader/recompiler.h"
#include "runtime/shader/shader.h"
#include "runtime/shader/shader_abi.h"
#include "runtime/shader/translator.h"

namespace fs = std::filesystem;

namespace ShaderTranslator {
// Turns one shader's microcode into HLSL, a metadata sidecar and SPIR-V, and stores the last two
// as a file pair. Data runs one way: the name gives stage and identity, the scan of the microcode
// feeds a container, the recompiler turns that into HLSL, and the sidecar text is derived from
// both the scan and the HLSL before the compile. The directory mode runs this chain on several
// threads, which share a work counter, a success counter and a failure list behind a mutex.
// Translation must succeed before a pair is written.
void (*g_writePairStep)(int step) = nullptr;

// Everything after the first underscore is read as hex up to the first character that is not a hex
// digit, so "vs_1a2b_x" gives identity 0x1a2b. A name not starting with "vs_" counts as a pixel
// shader. The outputs are set only on success.
bool ParseName(const std::string& name, bool& vertex, uint64_t& identity, std::string& err) {
  const size_t us = name.find('_');
  if (name.empty() || us == std::string::npos || us + 1 >= name.size()) {
    err = "shader name has no _<hash> suffix";
    return false;
  }
  const char* digits = name.c_str() + us + 1;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(digits, &end, 16);
  if (end == digits) {
    err = "shader name suffix is not hex";
    return false;
  }
  vertex = name.compare(0, 3, "vs_") == 0;
  identity = v;
  return true;
}

bool TranslateText(const std::string& name, const uint8_t* ucode, size_t bytes, Result& out,
                   std::string& error, bool& vertex, uint64_t& identity) {
  if (!ParseName(name, vertex, identity, error)) return false;
  UcodeInfo info;
  if (!ParseUcode(ucode, bytes, info, error)) return false;
  // The scan keeps fetch constants in first-seen order; the container and the sidecar both get
  // this one ascending copy, so they list the same constants in the same order.
  std::vector<uint32_t> sorted = info.tfetchConsts;
  std::sort(sorted.begin(), sorted.end());
  const std::vector<uint8_t> container = BuildContainer(vertex, info, sorted, ucode, bytes);
  {
    ShaderRecompiler rc;
    rc.recompile(container.data(), container.size(),
                 std::string_view(g_rvShaderCommonH, g_rvShaderCommonHSize));
    // The text is moved out before the refusal is checked, so a refused shader still leaves its
    // HLSL in `out`.
    out.hlsl = std::move(rc.out);
    if (!rc.refusal.empty()) {
      error = rc.refusal;
      return false;
    }
  }
  // Constant use is read back from the generated HLSL, not from the microcode. The sets drop
  // repeats and sort, so the lists passed on do not depend on where a reference occurs.
  std::set<int> literals;
  std::set<std::string> exprs;
  ScanConstantRefs(out.hlsl, literals, exprs);
  return BuildMetaJson(vertex, info, sorted, std::vector<int>(literals.begin(), literals.end()),
                       std::vector<std::string>(exprs.begin(), exprs.end()), out.meta, error);
}

bool TranslateText(const std::string& name, const uint8_t* ucode, size_t bytes, Result& out,
                   std::string& error) {
  bool vertex = false;
  uint64_t identity = 0;
  return TranslateText(name, ucode, bytes, out, error, vertex, identity);
}

bool Translate(const std::string& name, const uint8_t* ucode, size_t bytes, Result& out,
               std::string& error) {
  bool vertex = false;
  uint64_t identity = 0;
  if (!TranslateText(name, ucode, bytes, out, error, vertex, identity)) return false;
  // The module is compiled into a local, so a failed compile leaves `out.spirv` as it was, though
  // `out.hlsl` and `out.meta` are already filled.
  std::vector<uint8_t> spirv;
  if (!ShaderDxc::CompileToSpirv(out.hlsl,
                                 vertex ? ShaderDxc::Stage::Vertex : ShaderDxc::Stage::Pixel,
                                 identity, spirv, error))
    return false;
  out.spirv = std::move(spirv);
  return true;
}

namespace {
void Step(int step) {
  if (g_writePairStep) g_writePairStep(step);
}
}  // namespace

// Both files go to temporary names first (never ending in ".spv", so no reader takes one for
// a shader), the sidecar is renamed first and the module last: a visible ".spv" always has
// its sidecar, and a write killed halfway leaves no pair that looks complete.
bool WritePair(const fs::path& dir, const std::string& name, const Result& r) {
  // The process id keeps processes apart and the serial keeps this process's threads apart, so two
  // writers of one shader never share a temporary file. Process 1234 starts with ".tmp1234_0".
  static std::atomic<unsigned> serial{0};
  const std::string tag =
      ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(serial.fetch_add(1));
  const fs::path spv = dir / (name + ".spv");
  const fs::path meta = dir / (name + ".meta.json");
  const fs::path spvTmp = dir / (name + ".spv" + tag);
  const fs::path metaTmp = dir / (name + ".meta.json" + tag);
  // Can run at any step: unlinking a name that was not created yet, or was already renamed away,
  // does nothing.
  auto fail = [&] {
    ::unlink(spvTmp.c_str());
    ::unlink(metaTmp.c_str());
    return false;
  };
  // Not synced: a module a crash leaves damaged fails its digest at the next load and is
  // translated again.
  if (!WriteFileWhole(
          spvTmp, std::string_view(reinterpret_cast<const char*>(r.spirv.data()), r.spirv.size()),
          0644, false))
    return fail();
  Step(1);
  // The sidecar records the module's digest: a reader hands the module to the driver only
  // when the bytes it finds are the ones translated.
  const std::string metaText = MetaWithDigest(
      r.meta, std::string_view(reinterpret_cast<const char*>(r.spirv.data()), r.spirv.size()));
  if (!WriteFileWhole(metaTmp, metaText, 0644, false)) return fail();
  Step(2);
  std::error_code ec;
  // Has to be asked before the renames, because it decides whether a failed module rename takes
  // the sidecar back.
  const bool hadSpv = fs::exists(spv, ec);
  if (::rename(metaTmp.c_str(), meta.c_str()) != 0) return fail();
  Step(3);
  if (::rename(spvTmp.c_str(), spv.c_str()) != 0) {
    // With no earlier module the new sidecar would stand alone, so it goes. With one, it stays,
    // since removing it would leave that module without a sidecar.
    if (!hadSpv) ::unlink(meta.c_str());
    return fail();
  }
  return true;
}

// Returns 0 only if every file was translated and stored. One bad shader does not stop the others;
// it is recorded and makes the result 1.
int TranslateDirectory(const char* ucodeDir, const char* outDir) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(ucodeDir, ec);
  if (ec) {
    std::fprintf(stderr, "[shxlate] cannot read %s: %s\n", ucodeDir, ec.message().c_str());
    return 1;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      std::fprintf(stderr, "[shxlate] cannot read %s: %s\n", ucodeDir, ec.message().c_str());
      return 1;
    }
    if (it->path().extension() == ".ucode") files.push_back(it->path());
  }
  if (files.empty()) {
    std::fprintf(stderr, "[shxlate] no *.ucode in %s\n", ucodeDir);
    return 1;
  }
  // Directory iteration has no set order; sorting fixes the order in which workers pick up files.
  std::sort(files.begin(), files.end());
  fs::create_directories(outDir, ec);
  std::string hlslDir;
  // An empty value counts as unset, and then no HLSL is kept.
  if (const char* keep = std::getenv("TG_TRANSLATE_KEEP_HLSL"); keep && *keep) {
    hlslDir = keep;
    fs::create_directories(hlslDir, ec);
  }
  std::atomic<size_t> next{0};
  std::atomic<int> ok{0};
  std::mutex mx;
  std::vector<std::string> failures;
  auto record = [&](const std::string& text) {
    std::lock_guard<std::mutex> lock(mx);
    failures.push_back(text);
  };
  auto worker = [&] {
    for (;;) {
      // Each index is handed out once, so no two workers take the same file. The counter runs past
      // the end, as each worker draws one index too many before it returns.
      const size_t i = next.fetch_add(1);
      if (i >= files.size()) return;
      const std::string name = files[i].stem().string();
      std::ifstream in(files[i], std::ios::binary);
      if (!in) {
        record(name + " (unreadable)");
        continue;
      }
      in.seekg(0, std::ios::end);
      const std::streamoff size = in.tellg();
      in.seekg(0, std::ios::beg);
      // A failed size query gives -1, which becomes an empty buffer here instead of a huge
      // allocation.
      std::vector<uint8_t> bytes(size > 0 ? static_cast<size_t>(size) : 0);
      in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      // Trims the buffer to what was really read, so a short read does not pass trailing zeros on
      // as microcode.
      bytes.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
      Result result;
      std::string error;
      if (!Translate(name, bytes.data(), bytes.size(), result, error)) {
        record(name + " (" + error + ")");
        continue;
      }
      if (!WritePair(outDir, name, result)) {
        record(name + " (write failed)");
        continue;
      }
      if (!hlslDir.empty()) {
        std::ofstream h(fs::path(hlslDir) / (name + ".hlsl"), std::ios::binary | std::ios::trunc);
        h.write(result.hlsl.data(), static_cast<std::streamsize>(result.hlsl.size()));
      }
      ok.fetch_add(1);
    }
  };
  // hardware_concurrency may return 0, hence the floor of one. With 16 processors and 3 files, n
  // is 3: two new threads plus the calling one, which is why the loop below starts at 1.
  const size_t n =
      std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), files.size());
  std::vector<std::thread> threads;
  for (size_t k = 1; k < n; ++k) threads.emplace_back(worker);
  worker();
  // After the joins no worker is left, so `failures` can be read without the lock.
  for (std::thread& t : threads) t.join();
  for (const std::string& f : failures) std::fprintf(stderr, "[shxlate] FAILED: %s\n", f.c_str());
  std::fprintf(stderr, "[shxlate] translated %d of %zu shaders into %s\n", ok.load(), files.size(),
               outDir);
  return failures.empty() ? 0 : 1;
}
}  // namespace ShaderTranslator
