// Filling the shader table from the translated-shader cache, and the draw's lookup.
#include "runtime/gpu/cache/shader_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "runtime/host/io/file_io.h"

namespace fs = std::filesystem;

namespace shaderjit {
fs::path cacheDir;
bool tablesReady = false;
}  // namespace shaderjit

FlatCache<ShaderMeta> g_shaders;
std::map<uint64_t, ShaderMeta> g_shaderMap;
uint32_t g_rtVariantModules = 0;
// Goes up by two per verified draw, one for each stage, while the counter below goes up by one per
// draw even when both stages differ.
uint64_t g_flatCacheChecked = 0;
uint64_t g_flatCacheDisagreed = 0;

namespace {
uint32_t g_worldXformEntries = 0;
// Set by the first attempt whether or not a file was found, so the search and its message happen
// once until ShaderTable_Reset.
bool g_worldXformLoaded = false;

bool IsDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The ".spv" entries of a directory in listing order; false when it cannot be listed.
bool SpvStems(const fs::path& dir, std::vector<std::string>& stems, std::string& why) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) {
    why = ec.message();
    return false;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) {
      why = ec.message();
      return false;
    }
    const fs::path& p = it->path();
    if (p.extension() == ".spv") stems.push_back(p.stem().string());
  }
  return true;
}

std::vector<uint32_t> Words(const std::string& bytes) {
  // Rounds down, dropping up to three stray bytes; both callers first refuse a size that is not a
  // multiple of 4. The empty case skips memcpy, whose pointers must not be null.
  std::vector<uint32_t> words(bytes.size() / 4);
  if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

void LoadWorldXform(const fs::path& cache, const std::vector<fs::path>& more) {
  if (g_worldXformLoaded) return;
  g_worldXformLoaded = true;
  // Two levels up from the cache: /g/assets/shader_spv leads to /g/config/rt_world_xform.json. The
  // first file that can be read wins, without a look at its content.
  std::vector<fs::path> tries{cache.parent_path().parent_path() / "config" / "rt_world_xform.json"};
  tries.insert(tries.end(), more.begin(), more.end());
  for (const fs::path& p : tries) {
    std::string text;
    if (!ReadFileBytes(p.string(), text)) continue;
    g_worldXformText = std::move(text);
    g_worldXformEntries = 0;
    for (size_t at = g_worldXformText.find("\"stages\""); at != std::string::npos;
         at = g_worldXformText.find("\"stages\"", at + 1))
      ++g_worldXformEntries;
    std::fprintf(stderr, "[vk] world-transform table: %s (%u shaders)\n", p.string().c_str(),
                 g_worldXformEntries);
    return;
  }
  std::fprintf(stderr,
               "[vk] no config/rt_world_xform.json \xe2\x80\x94 RT shadow occluders cannot be "
               "PLACED (nothing places them without it)\n");
}

void LoadVariants(const ShaderTableInputs& in, const fs::path& cache,
                  const std::vector<std::string>& stems) {
  // The sibling is named after the cache directory even when it was given with a slash.
  fs::path c = cache;
  // A path such as a/spv/ has an empty filename; unstripped it would give a/spv/_rt instead of the
  // sibling a/spv_rt.
  if (c.filename().empty()) c = c.parent_path();
  const fs::path rt = in.rtDir ? fs::path(*in.rtDir) : fs::path(c.string() + "_rt");
  if (!IsDir(rt)) {
    std::fprintf(stderr,
                 "[vk] no RT shadow variant cache at %s \xe2\x80\x94 RT shadows unavailable\n",
                 rt.string().c_str());
    return;
  }
  uint32_t variants = 0, identical = 0, absent = 0;
  for (const std::string& stem : stems) {
    const fs::path vp = rt / (stem + ".spv");
    std::error_code ec;
    if (!fs::exists(vp, ec)) {
      ++absent;
      continue;
    }
    std::string stock, variant;
    if (!ReadFileBytes(vp.string(), variant)) {
      ++absent;
      continue;
    }
    ReadFileBytes((cache / (stem + ".spv")).string(), stock);
    // A variant equal byte for byte to the stock module gets no module of its own, and rtModule
    // stays VK_NULL_HANDLE.
    if (stock == variant) {
      ++identical;
      continue;
    }
    if (variant.size() < 4 || variant.size() % 4 != 0) {
      std::fprintf(stderr, "[vk] RT variant %s.spv is not a SPIR-V module\n", stem.c_str());
      continue;
    }
    std::vector<uint32_t> words = Words(variant);
    const VkShaderModule m = in.createModule ? in.createModule(words) : VK_NULL_HANDLE;
    if (m == VK_NULL_HANDLE) {
      std::fprintf(stderr, "[vk] vkCreateShaderModule failed for the RT variant of %s\n",
                   stem.c_str());
      continue;
    }
    const uint64_t hash = ShaderTable_HashOfStem(stem);
    // The containers hold separate copies, so the handle goes into both; otherwise the lookup's
    // answer would depend on which one was asked.
    if (ShaderMeta* r = g_shaders.Find(hash)) r->rtModule = m;
    auto it = g_shaderMap.find(hash);
    if (it != g_shaderMap.end()) it->second.rtModule = m;
    ++variants;
  }
  g_rtVariantModules = variants;
  std::fprintf(stderr,
               "[vk] RT shadow variant cache: %s \xe2\x80\x94 %u variant module(s), %u identical, "
               "%u absent\n",
               rt.string().c_str(), variants, identical, absent);
  if (variants == 0)
    std::fprintf(stderr,
                 "[vk] ... zero variants DIFFER from the stock cache. The RT cache holds only "
                 "stock modules; RT shadows cannot engage.\n");
}
}  // namespace

ShaderTableInputs ShaderTable_DefaultInputs(const fs::path& hostCache) {
  ShaderTableInputs in;
  if (const char* v = std::getenv("TG_SHADER_SPV")) in.spvDir = v;
  if (const char* v = std::getenv("TG_SHADER_SPV_RT")) in.rtDir = v;
  in.candidates = {hostCache, "../../assets/shader_spv", "../assets/shader_spv",
                   "assets/shader_spv"};
  in.xformCandidates = {"config/rt_world_xform.json", "../config/rt_world_xform.json",
                        "../../config/rt_world_xform.json"};
  return in;
}

uint64_t ShaderTable_HashOfStem(const std::string& stem) {
  const size_t us = stem.find('_');
  if (us == std::string::npos) return 0;
  uint64_t h = 0;
  for (size_t i = us + 1; i < stem.size(); ++i) {
    const char c = stem[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    // Each digit shifts in four bits, so "vs_1F_x" gives 0x1F, stopping at the second underscore.
    // Past 16 digits the earliest ones shift out, leaving the last 16.
    h = (h << 4) | static_cast<uint64_t>(d);
  }
  return h;
}

void ShaderTable_Insert(uint64_t hash, const ShaderMeta& meta) {
  g_shaders.Insert(hash, meta);
  g_shaderMap.emplace(hash, meta);
}

void ShaderTable_Reset() {
  // Forgets the records without destroying the shader modules whose handles they hold. Clearing
  // g_worldXformLoaded further down lets the next load look for the table again.
  g_shaders.Clear();
  g_shaderMap.clear();
  g_rtVariantModules = 0;
  shaderjit::cacheDir.clear();
  shaderjit::tablesReady = false;
  g_worldXformText.clear();
  g_worldXformEntries = 0;
  g_worldXformLoaded = false;
}

bool ShaderTable_Load(const ShaderTableInputs& in) {
  fs::path dir;
  if (in.spvDir) {
    // A named directory is taken unchecked and the candidates are not tried; if it is missing,
    // SpvStems reports it below.
    dir = *in.spvDir;
  } else {
    for (const fs::path& c : in.candidates)
      if (!c.empty() && IsDir(c)) {
        dir = c;
        break;
      }
    if (dir.empty()) {
      std::fprintf(stderr,
                   "[vk] no shader cache found. Build one:\n"
                   "     TG_SHADER_DUMP=<dir> tg_runtime\n"
                   "     tg_runtime --translate-shaders <dir> <cache>\n"
                   "   or from the disc's archives: tg_runtime --build-shader-cache\n");
      return false;
    }
  }
  std::fprintf(stderr, "[vk] shader cache: %s\n", dir.string().c_str());
  shaderjit::cacheDir = dir;
  if (in.openPipelineCache) in.openPipelineCache();
  // Has to precede the scan: ApplyWorldXform does nothing while g_worldXformText is empty.
  LoadWorldXform(dir, in.xformCandidates);

  std::vector<std::string> stems;
  std::string why;
  if (!SpvStems(dir, stems, why)) {
    // A named directory that is missing or unreadable fails like a cache with nothing usable.
    std::fprintf(stderr, "[vk] shader cache %s cannot be listed (%s)\n", dir.string().c_str(),
                 why.c_str());
    std::fprintf(stderr, "[vk] 0 shader modules loaded\n");
    // Set even on this failure, unlike the return above for no directory at all.
    shaderjit::tablesReady = true;
    return false;
  }
  uint32_t dropped = 0;
  unsigned shown = 0;
  for (const std::string& stem : stems) {
    // A fresh record for each stem, because ParseShaderMeta appends attributes and leaves some
    // fields it cannot find at their defaults.
    ShaderMeta meta;
    std::string bytes, fault;
    if (!ShaderTable_ReadPair(dir, stem, meta, bytes, fault)) {
      ++dropped;
      // An empty fault means the sidecar could not be read; the .spv then stays on disk. A named
      // fault goes on to the removal of both files.
      if (fault.empty()) {
        std::fprintf(stderr, "[vk] %s.spv has no readable .meta.json \xe2\x80\x94 DROPPED\n",
                     stem.c_str());
        continue;
      }
      // Never handed to the driver: the pair goes, and first sight translates it again.
      ShaderTable_RemoveFaultyPair(dir, stem, fault, "[vk]", shown);
      continue;
    }
    std::vector<uint32_t> words = Words(bytes);
    meta.module = in.createModule ? in.createModule(words) : VK_NULL_HANDLE;
    if (meta.module == VK_NULL_HANDLE) {
      std::fprintf(stderr, "[vk] vkCreateShaderModule failed for %s\n", stem.c_str());
      ++dropped;
      continue;
    }
    // Must come before the insert, which stores copies.
    ApplyWorldXform(stem, meta);
    ShaderTable_Insert(ShaderTable_HashOfStem(stem), meta);
  }
  // The map's size counts distinct hashes, so two stems with the same hash count once.
  std::fprintf(stderr, "[vk] %zu shader modules loaded%s\n", g_shaderMap.size(),
               dropped ? " (see the DROPPED lines above)" : "");
  shaderjit::tablesReady = true;
  // Runs last because it writes rtModule into records already in the table.
  LoadVariants(in, dir, stems);
  return g_shaders.live() > 0;
}

bool ShaderTable_ReadPair(const fs::path& dir, const std::string& stem, ShaderMeta& meta,
                          std::string& bytes, std::string& why) {
  // Cleared first because an empty `why` with a false result is how callers recognise an
  // unreadable sidecar.
  why.clear();
  if (!LoadShaderMeta(dir / (stem + ".meta.json"), meta)) return false;
  bytes.clear();
  // The result is not tested: with `bytes` cleared, a read that delivers nothing is refused by the
  // size check in SpirvModuleFault as 0 bytes.
  ReadFileBytes((dir / (stem + ".spv")).string(), bytes);
  why = SpirvModuleFault(bytes, meta);
  return why.empty();
}

void ShaderTable_RemoveFaultyPair(const fs::path& dir, const std::string& stem,
                                  const std::string& why, const char* tag, unsigned& shown) {
  std::error_code ec;
  // The error_code overload reports through `ec` instead of throwing, so the sidecar is still
  // tried when the module cannot be removed.
  fs::remove(dir / (stem + ".spv"), ec);
  fs::remove(dir / (stem + ".meta.json"), ec);
  if (shown++ < 8)
    std::fprintf(stderr, "%s %s.spv %s \xe2\x80\x94 removed; it is translated again\n", tag,
                 (dir / stem).c_str(), why.c_str());
}

std::vector<FaultyPair> ShaderTable_FaultyPairs(const fs::path& dir, size_t limit) {
  std::vector<std::string> stems;
  std::vector<FaultyPair> faulty;
  std::string why;
  // A directory that cannot be listed looks the same as one without faults: both give an empty
  // result.
  if (!SpvStems(dir, stems, why)) return faulty;
  for (const std::string& stem : stems) {
    // Tested before the pair is read, so a limit of 0 reads none. The pass only reports: it
    // removes nothing and creates no module.
    if (faulty.size() >= limit) break;
    ShaderMeta meta;
    std::string bytes;
    if (!ShaderTable_ReadPair(dir, stem, meta, bytes, why))
      faulty.push_back({stem, why.empty() ? "has no readable .meta.json" : why});
  }
  return faulty;
}

DrawShaders ShaderTable_LookupDraw(uint64_t vsHash, uint64_t psHash) {
  auto fromMap = [](uint64_t h) -> const ShaderMeta* {
    // std::map nodes do not move, so the returned pointer stays valid across later inserts, until
    // its entry is removed.
    auto it = g_shaderMap.find(h);
    return it == g_shaderMap.end() ? nullptr : &it->second;
  };
  DrawShaders flat{nullptr, nullptr};
  // The FlatCache is asked when it is in use and also when verifying; the map is reached only past
  // the return below, so a draw with both switches off costs just two FlatCache finds.
  if (!g_flatCacheOff || g_flatCacheVerify) {
    flat.vs = g_shaders.Find(vsHash);
    flat.ps = g_shaders.Find(psHash);
  }
  if (!g_flatCacheOff && !g_flatCacheVerify) return flat;
  const DrawShaders map{fromMap(vsHash), fromMap(psHash)};
  if (g_flatCacheVerify) {
    g_flatCacheChecked += 2;
    auto differ = [](const ShaderMeta* a, const ShaderMeta* b) {
      // A record on one side only is a difference, none on either is agreement. Where both exist,
      // only the module handles are compared.
      if ((a == nullptr) != (b == nullptr)) return true;
      return a && a->module != b->module;
    };
    if (differ(flat.vs, map.vs) || differ(flat.ps, map.ps)) {
      ++g_flatCacheDisagreed;
      if (g_flatCacheDisagreed <= 8)
        std::fprintf(
            stderr, "[vk] FLAT CACHE DISAGREEMENT (shaders) #%llu: vs %016llx ps %016llx\n",
            static_cast<unsigned long long>(g_flatCacheDisagreed),
            static_cast<unsigned long long>(vsHash), static_cast<unsigned long long>(psHash));
    }
  }
  // Verifying does not change the answer: g_flatCacheOff alone decides which container's records
  // are returned.
  return g_flatCacheOff ? map : flat;
}
