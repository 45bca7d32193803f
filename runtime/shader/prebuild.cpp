// The boot-time prebuild: every pixel shader of the disc's archive, and the vertex shaders
// the recipes file reproduces from its vertex templates, translated into the shader cache
// ahead of the first draw; stamps say when the pass is owed again.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/cache/shader_table.h"
#include "runtime/host/io/file_io.h"
#include "runtime/shader/disc_shaders.h"
#include "runtime/shader/shader.h"
#include "runtime/shader/translator.h"

namespace fs = std::filesystem;

namespace ShaderPrebuild {
namespace {
constexpr const char* kDone = "disc_prebuild.done";
constexpr const char* kStarted = "disc_prebuild.started";
constexpr const char* kRecipeStamp = "shader_recipe.txt";
constexpr const char* kVsDone = "vs_recipes.done";

bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The first line without its trailing blanks (a stamp edited on another system may end in
// " \r").
std::string FirstLine(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string line;
  if (in) std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
    line.pop_back();
  return line;
}

// The compiler a recipe id names (its " cc=" part), or "" when it names none.
std::string CompilerOf(const std::string& recipe) {
  const size_t at = recipe.find(" cc=");
  if (at == std::string::npos) return {};
  const size_t from = at + 4;
  return recipe.substr(from, recipe.find(' ', from) - from);
}

// The stamped recipe, when there is a done stamp and it differs from this build's.
bool StampStale(const fs::path& cache, std::string* stamped = nullptr) {
  if (!Exists(cache / kDone)) return false;
  const std::string recipe = FirstLine(cache / kRecipeStamp);
  if (stamped) *stamped = recipe;
  return recipe != ShaderTranslator::RecipeId();
}

struct Pass {
  std::vector<const DiscShader*> jobs;
  std::atomic<uint64_t> next{0};
  std::atomic<uint32_t> translated{0};
  std::mutex mx;
  std::vector<std::string> failures;
  fs::path cache;
};

void Worker(Pass& pass, const Progress* progress) {
  for (;;) {
    const uint64_t i = pass.next.fetch_add(1);
    if (i >= pass.jobs.size()) return;
    if (progress && *progress) (*progress)(pass.translated.load(), pass.jobs.size());
    const DiscShader& s = *pass.jobs[i];
    const std::string name = s.name();
    ShaderTranslator::Result r;
    std::string err;
    if (!ShaderTranslator::Translate(name, s.bytes(), s.size(), r, err)) {
      std::lock_guard<std::mutex> lock(pass.mx);
      pass.failures.push_back(s.object + " (" + name + "): " + err);
      continue;
    }
    if (!ShaderTranslator::WritePair(pass.cache, name, r)) {
      std::lock_guard<std::mutex> lock(pass.mx);
      pass.failures.push_back(s.object + " (" + name + "): write failed");
      continue;
    }
    const uint32_t n = pass.translated.fetch_add(1) + 1;
    if (n % 64 == 0 || n == pass.jobs.size())
      std::fprintf(stderr, "[prebuild] preparing shaders... %u of %zu\n", n, pass.jobs.size());
  }
}
}  // namespace

bool WantedAtBoot(const fs::path& cacheDir, const fs::path& vsRecipes) {
  if (StampStale(cacheDir)) return true;
  // A pair that fails its check is as good as missing.
  if (!ShaderTable_FaultyPairs(cacheDir, 1).empty()) return true;
  if (Exists(cacheDir / kDone)) {
    if (vsRecipes.empty() || !Exists(vsRecipes)) return false;
    std::error_code ec;
    const uintmax_t size = fs::file_size(vsRecipes, ec);
    const std::string stamp = FirstLine(cacheDir / kVsDone);
    uint64_t stamped = 0;
    size_t digits = 0;
    while (digits < stamp.size() && stamp[digits] >= '0' && stamp[digits] <= '9' && digits < 19)
      stamped = stamped * 10 + static_cast<uint64_t>(stamp[digits++] - '0');
    return digits == 0 || ec || stamped != size;
  }
  if (Exists(cacheDir / kStarted)) return true;
  std::error_code ec;
  if (!fs::is_directory(cacheDir, ec)) return true;
  for (fs::directory_iterator it(cacheDir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".spv") return false;
  return true;
}

int BuildFromDisc(const fs::path& psArchive, const fs::path& cacheDir, const Progress& progress,
                  const fs::path& vsArchive, const fs::path& vsRecipes, unsigned workers) {
  std::vector<uint8_t> psBuffer, vsBuffer;
  std::vector<DiscShader> shaders, templates;
  uint32_t psRefused = 0, vsRefused = 0, recipesRefused = 0, recipeCount = 0;
  if (!CollectDiscShaders(psArchive, kPixel, psBuffer, shaders, psRefused)) return 1;
  const size_t pixelCount = shaders.size();
  bool vertexHalf = false;
  int32_t reproduced = 0;
  if (Env_On("TG_NO_VS_RECIPES")) {
    std::fprintf(
        stderr,
        "[prebuild] TG_NO_VS_RECIPES=1 \xe2\x80\x94 pixel-only pass; the vertex half comes from "
        "first-sight translation (the pre-part-102 behaviour, and the control arm)\n");
  } else if (!vsArchive.empty() && !vsRecipes.empty()) {
    if (!Exists(vsRecipes)) {
      std::fprintf(
          stderr,
          "[prebuild] no %s \xe2\x80\x94 vertex shaders will translate at first sight instead\n",
          vsRecipes.c_str());
    } else if (!Exists(vsArchive)) {
      std::fprintf(
          stderr,
          "[prebuild] no %s \xe2\x80\x94 vertex shaders will translate at first sight instead\n",
          vsArchive.c_str());
    } else if (CollectDiscShaders(vsArchive, kVertex, vsBuffer, templates, vsRefused)) {
      reproduced = ApplyRecipes(vsRecipes, templates, shaders, recipesRefused, recipeCount);
      if (reproduced >= 0) {
        vertexHalf = true;
        std::fprintf(stderr,
                     "[prebuild] %s: %u recipes over %zu disc templates (%u objects refused) -> %d "
                     "runtime vertex shaders reproduced, %u recipe(s) refused\n",
                     vsRecipes.filename().c_str(), recipeCount, templates.size(), vsRefused,
                     reproduced, recipesRefused);
      }
    }
  }
  std::error_code ec;
  fs::create_directories(cacheDir, ec);
  std::string stamped;
  if (StampStale(cacheDir, &stamped)) {
    // A vertex recipe change leaves the pixel modules as they are; another compiler made
    // every module, so the pixel ones go too.
    const std::string was = CompilerOf(stamped);
    const bool compilerChanged = !was.empty() && was != CompilerOf(ShaderTranslator::RecipeId());
    uint32_t removed = 0;
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(cacheDir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.rfind("vs_", 0) == 0 || (compilerChanged && name.rfind("ps_", 0) == 0))
        stale.push_back(it->path());
    }
    for (const fs::path& p : stale)
      if (fs::remove(p, ec)) ++removed;
    fs::remove(cacheDir / kVsDone, ec);
    std::fprintf(
        stderr,
        "[prebuild] this cache was built under shader recipe '%s' and this build translates "
        "'%s' \xe2\x80\x94 dropped %u stale %s file(s); they are rebuilt below\n",
        stamped.empty() ? "(unstamped, pre-2026-10-03)" : stamped.c_str(),
        ShaderTranslator::RecipeId().c_str(), removed,
        compilerChanged ? "vertex and pixel (another compiler made them)" : "vertex");
  }
  // Stamps go through a temporary file of their own and a rename: two first runs on one install
  // tree never read a stamp the other is halfway through writing.
  WriteFileAtomically((cacheDir / kStarted).string(), "started\n");
  // Pairs that fail their check go first, so the count below takes them as missing; those
  // the disc does not give back are translated again at first sight.
  unsigned shown = 0;
  for (const FaultyPair& f : ShaderTable_FaultyPairs(cacheDir))
    ShaderTable_RemoveFaultyPair(cacheDir, f.stem, f.why, "[prebuild]", shown);
  Pass pass;
  pass.cache = cacheDir;
  uint32_t psPresent = 0, vsPresent = 0;
  size_t psJobs = 0;
  for (size_t i = 0; i < shaders.size(); ++i) {
    const std::string name = shaders[i].name();
    const bool present =
        Exists(cacheDir / (name + ".spv")) && Exists(cacheDir / (name + ".meta.json"));
    const bool vertex = shaders[i].prefix[0] == 'v';
    if (present) {
      ++(vertex ? vsPresent : psPresent);
    } else {
      pass.jobs.push_back(&shaders[i]);
      if (!vertex) ++psJobs;
    }
  }
  std::fprintf(
      stderr,
      "[prebuild] %s: %zu distinct pixel shaders (%u objects refused), %u already in the cache, "
      "%zu to translate\n",
      psArchive.filename().c_str(), pixelCount, psRefused, psPresent, psJobs);
  if (vertexHalf)
    std::fprintf(
        stderr,
        "[prebuild] %s: %d runtime vertex shaders, %u already in the cache, %zu to translate\n",
        vsArchive.filename().c_str(), reproduced, vsPresent, pass.jobs.size() - psJobs);
  const unsigned wanted = workers ? workers : std::max(1u, std::thread::hardware_concurrency());
  const size_t threads = std::min<size_t>(wanted, std::max<size_t>(pass.jobs.size(), 1));
  std::vector<std::thread> pool;
  for (size_t k = 1; k < threads; ++k) pool.emplace_back(Worker, std::ref(pass), nullptr);
  Worker(pass, &progress);
  for (std::thread& t : pool) t.join();
  if (progress) progress(pass.translated.load(), pass.jobs.size());
  for (const std::string& f : pass.failures)
    std::fprintf(stderr, "[prebuild] FAILED: %s\n", f.c_str());
  std::fprintf(stderr, "[prebuild] %u translated, %u already present, %zu failed\n",
               pass.translated.load(), psPresent + vsPresent, pass.failures.size());
  if (!pass.failures.empty()) return 1;
  WriteFileAtomically((cacheDir / kDone).string(), "done\n");
  WriteFileAtomically((cacheDir / kRecipeStamp).string(), ShaderTranslator::RecipeId() + "\n");
  if (vertexHalf) {
    const uintmax_t size = fs::file_size(vsRecipes, ec);
    WriteFileAtomically((cacheDir / kVsDone).string(), std::to_string(ec ? 0 : size) + "\n");
  }
  return 0;
}
}  // namespace ShaderPrebuild
