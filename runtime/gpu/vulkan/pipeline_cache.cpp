// What persists pipeline work between runs: the driver's pipeline cache file, read at
// bring-up and written at shutdown, and the pre-warm key files, whose keys are built before
// play (or on the background workers) so the first draw with each does not stutter.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/cache/shader_table.h"
#include "runtime/gpu/caches.h"
#include "runtime/gpu/renderer.h"
#include "runtime/gpu/vulkan/pipeline_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "runtime/host/host.h"
#include "runtime/host/io/file_io.h"

namespace fs = std::filesystem;

// Path of the driver cache file, and also the base of the per-user key file, which is this path
// plus ".keys". While it is empty, PrewarmPipelines, SavePipelineKeys and PipelineCache_WriteData
// return without touching the disk.
std::string g_pipelineCacheFile;
// A null handle is a valid argument to vkCreateGraphicsPipelines and means no cache, so builds
// need no special case when opening failed.
VkPipelineCache g_pipelineCache = VK_NULL_HANDLE;

namespace pipelinejit {
// Keys whose vertex or pixel shader was not in g_shaderMap at pre-warm time. PrewarmPipelines
// fills it and ChainAfterShader takes keys out as shaders arrive.
std::vector<PipelineKey> prewarmWaiting;
}

namespace {
std::mutex g_keyListMx;  // the list RegisterBuiltPipeline appends to
std::vector<PipelineKey> g_keyList;
std::mutex g_saveMx;  // one key-file write at a time
size_t g_lastAnnounced = 0;
// One-shot latch for the driver cache file: once set, later save calls leave the file alone.
std::atomic<bool> g_cacheWritten{false};
std::string g_shippedDirOverride;
bool g_shippedOverridden = false;

fs::path ShippedDir() {
  return g_shippedOverridden ? fs::path(g_shippedDirOverride) : HostPaths::ShippedDir();
}

// Covers both finished and queued pipelines, so the pre-warm paths never queue a key a second
// time.
bool KnownInMapOrPending(const PipelineKey& k) {
  return g_pipelines.count(k) || pipelinejit::pending.count(k);
}

// Callback used when parsing key files; the second parameter is not used. A hash missing from the
// table is reported as unknown, not as an error, so its stage can be checked again in
// ChainAfterShader once the shader exists.
KeyShaderStage StageOf(uint64_t hash, const void*) {
  auto it = g_shaderMap.find(hash);
  if (it == g_shaderMap.end()) return KeyShaderStage::kUnknown;
  return it->second.isVertex ? KeyShaderStage::kVertex : KeyShaderStage::kPixel;
}
}  // namespace

// The first source that applies wins: the explicit file, the XDG directory, .cache under home,
// then the temporary directory. With home /h and shader cache name abc the result is
// /h/.cache/tg-recomp/pipeline_abc.bin. An explicit file leaves baseDir empty, which tells the
// caller to create no directory.
std::string PipelineCacheFilePath(const char* fileEnv, const char* xdg, const char* home,
                                  const std::string& tmp, const std::string& shaderCacheName,
                                  std::string& baseDir) {
  baseDir.clear();
  if (fileEnv) return fileEnv;
  fs::path base;
  if (xdg && *xdg)
    base = xdg;
  else if (home && *home)
    base = fs::path(home) / ".cache";
  else
    base = tmp;
  baseDir = (base / "tg-recomp").string();
  return (base / "tg-recomp" / ("pipeline_" + shaderCacheName + ".bin")).string();
}

// Chooses the file path, then creates the driver cache from the file's bytes where they are
// usable. Each problem with the old file leads to a cold start rather than a failed start. It must
// run before PrewarmPipelines, which needs the path and gains from the seeded cache.
void OpenPipelineCache() {
  if (Env_Present("TG_VK_NO_PIPELINE_CACHE")) {
    std::fprintf(stderr,
                 "[vk] TG_VK_NO_PIPELINE_CACHE=1 — every pipeline is compiled from scratch (the "
                 "pre-part-71 behaviour)\n");
    g_pipelineCacheFile.clear();
    return;
  }
  fs::path dir = shaderjit::cacheDir.lexically_normal();
  std::string name = dir.filename().string();
  // A path ending in a slash has an empty filename, so shaders/abc/ needs its parent to yield abc.
  // The name keeps pipeline files of different shader caches apart.
  if (name.empty()) name = dir.parent_path().filename().string();
  const std::string fileEnv = Env_Value("TG_VK_PIPELINE_CACHE_FILE");
  const std::string xdg = Env_Value("XDG_CACHE_HOME"), home = Env_Value("HOME");
  std::error_code ec;
  std::string baseDir;
  g_pipelineCacheFile = PipelineCacheFilePath(
      Env_Present("TG_VK_PIPELINE_CACHE_FILE") ? fileEnv.c_str() : nullptr, xdg.c_str(),
      home.c_str(), fs::temp_directory_path(ec).string(), name, baseDir);
  if (!baseDir.empty()) fs::create_directories(baseDir, ec);
  // The path is already set at this point, so key files still work when there is no device to
  // create a cache on.
  if (!R || R->device == VK_NULL_HANDLE) return;

  std::string data;
  bool tooLarge = false;
  if (ReadFileBytes(g_pipelineCacheFile, data, kPipelineCacheMaxBytes, &tooLarge) && tooLarge) {
    std::fprintf(stderr,
                 "[vk] pipeline cache: %s is larger than 256 MiB — not used, starting cold\n",
                 g_pipelineCacheFile.c_str());
    data.clear();
  }
  // Driver cache data is tied to a vendor, a device and a cache UUID. Checking them first allows
  // the log to give the reason for a cold start.
  if (!data.empty()) {
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(R->physicalDevice, &props);
    PipelineCacheDevice dev;
    dev.vendorId = props.vendorID;
    dev.deviceId = props.deviceID;
    std::memcpy(dev.uuid, props.pipelineCacheUUID, VK_UUID_SIZE);
    std::string why;
    if (!PipelineCacheHeader_Matches(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                     dev, why)) {
      std::fprintf(stderr, "[vk] pipeline cache: %s is not for this device (%s) — starting cold\n",
                   g_pipelineCacheFile.c_str(), why.c_str());
      data.clear();
    }
  }
  VkPipelineCacheCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
  ci.initialDataSize = data.size();
  ci.pInitialData = data.empty() ? nullptr : data.data();
  size_t seeded = data.size();
  VkResult r = vkCreatePipelineCache(R->device, &ci, nullptr, &g_pipelineCache);
  // The driver may reject the data even though the header matched, so creation is tried once more
  // with none. Seeded is zeroed as well, so the log line below reports a cold start.
  if (r != VK_SUCCESS && seeded) {
    ci.initialDataSize = 0;
    ci.pInitialData = nullptr;
    seeded = 0;
    r = vkCreatePipelineCache(R->device, &ci, nullptr, &g_pipelineCache);
  }
  if (r != VK_SUCCESS) {
    g_pipelineCache = VK_NULL_HANDLE;
    std::fprintf(stderr,
                 "[vk] pipeline cache: creation FAILED — pipelines will compile from scratch\n");
    return;
  }
  std::fprintf(stderr, "[vk] pipeline cache: %zu bytes seeded from %s%s\n", seeded,
               g_pipelineCacheFile.c_str(),
               seeded == 0 ? "  (COLD — this run pays the compiles)" : "");
}

// Adds the file's keys to out and returns whether it was a usable key file. PrewarmPipelines
// passes the same vector for both files and relies on the earlier keys staying in front. Single
// refused records are only reported; the rest of the file still counts. StageOf reads g_shaderMap,
// so stages can be checked only for shaders already loaded.
bool ReadPipelineKeyFile(const std::string& path, std::vector<PipelineKey>& out) {
  std::string bytes;
  bool tooLarge = false;
  // A key file beyond the cache bound holds nothing this renderer made.
  if (!ReadFileBytes(path, bytes, kPipelineCacheMaxBytes, &tooLarge)) return false;
  KeyFileRead r;
  if (!tooLarge)
    r = PipelineKeyFile_Parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out,
                              StageOf);
  if (!r.keyFile) {
    std::fprintf(stderr, "[vk] pipeline pre-warm: %s is not a v%u key file — ignoring\n",
                 path.c_str(), kPipelineKeyVersion);
    return false;
  }
  if (r.refused)
    std::fprintf(stderr,
                 "[vk] pipeline pre-warm: %s: %u key record(s) REFUSED — not a key this renderer "
                 "makes\n",
                 path.c_str(), r.refused);
  return true;
}

// Merges the per-user and shipped key files and gets a pipeline under way for each key whose two
// shaders are known. The shader table has to be loaded first, or every key counts as skipped.
void PrewarmPipelines() {
  if (Env_Present("TG_VK_NO_PREWARM")) {
    std::fprintf(stderr,
                 "[vk] TG_VK_NO_PREWARM=1 — pipelines are created lazily, on the frame that "
                 "first needs each one (the pre-part-83 behaviour, and the control arm for the "
                 "pre-warm)\n");
    return;
  }
  if (g_pipelineCacheFile.empty()) return;
  const std::string userPath = g_pipelineCacheFile + ".keys";
  const std::string shippedPath = (ShippedDir() / "prewarm.keys").string();
  std::vector<PipelineKey> keys;
  const bool user = ReadPipelineKeyFile(userPath, keys);
  const size_t userCount = keys.size();
  const bool shipped = ReadPipelineKeyFile(shippedPath, keys);
  if (!user && !shipped) {
    std::fprintf(stderr,
                 "[vk] pipeline pre-warm: no key file yet (%s) — this session builds one, and "
                 "the NEXT start will be smooth\n",
                 userPath.c_str());
    return;
  }
  // Merging is needed only if the shipped file added something. The first occurrence wins, so user
  // keys keep their place in front: A, B plus shipped B, C gives A, B, C.
  if (keys.size() > userCount) {
    std::unordered_set<PipelineKey, PipelineKeyHasher> seen;
    std::vector<PipelineKey> unique;
    for (const PipelineKey& k : keys)
      if (seen.insert(k).second) unique.push_back(k);
    keys.swap(unique);
  }
  if (user && shipped)
    std::fprintf(stderr,
                 "[vk] pipeline pre-warm: %zu per-user + shipped seed -> %zu keys after union (%s "
                 "+ %s)\n",
                 userCount, keys.size(), userPath.c_str(), shippedPath.c_str());
  else if (shipped)
    std::fprintf(stderr,
                 "[vk] pipeline pre-warm: no per-user key file yet — seeding from the shipped "
                 "%s\n",
                 shippedPath.c_str());
  const bool chain = pipelinejit::ChainOn();
  // Background pre-warm depends on the chain switch too, so turning the chain off also makes this
  // loop synchronous.
  const bool async = chain && !Env_Present("TG_VK_SYNC_PREWARM");
  const auto start = std::chrono::steady_clock::now();
  uint32_t queued = 0, created = 0, failed = 0, skipped = 0;
  for (const PipelineKey& k : keys) {
    auto vs = g_shaderMap.find(k.vsHash), ps = g_shaderMap.find(k.psHash);
    if (vs == g_shaderMap.end() || ps == g_shaderMap.end()) {
      ++skipped;
      // With the chain off nothing would ever take keys out of the waiting list, so they are only
      // counted as skipped.
      if (chain) pipelinejit::prewarmWaiting.push_back(k);
      continue;
    }
    if (async) {
      // Keys already built or queued are passed over without being counted, so the queued figure
      // can be lower than the number of usable keys.
      if (KnownInMapOrPending(k)) continue;
      pipelinejit::Enqueue(k, vs->second, ps->second, false);
      ++queued;
    } else if (GetPipeline(k, vs->second, ps->second)) {
      ++created;
    } else {
      ++failed;
    }
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (async)
    std::fprintf(stderr,
                 "[vk] pipeline pre-warm: %u of %u queued to the background worker (async boot "
                 "warm, part 102; TG_VK_SYNC_PREWARM=1 is the synchronous arm)\n",
                 queued, uint32_t(keys.size()));
  else
    std::fprintf(stderr,
                 "[vk] pipeline pre-warm: %u of %u created in %.0f ms (%.2f ms each)%s%s — this "
                 "is the stutter that would otherwise have happened DURING play\n",
                 created, uint32_t(keys.size()), ms, created ? ms / created : 0.0, "",
                 failed ? "  (some FAILED — see the lines above)" : "");
  if (skipped)
    std::fprintf(stderr, "[vk]   %u key(s) skipped: their shader is not in this cache%s\n", skipped,
                 pipelinejit::prewarmWaiting.empty()
                     ? ""
                     : " — they will build in the background as first-sight translations arrive "
                       "(TG_VK_NO_PREWARM_CHAIN=1 disables)");
}

namespace pipelinejit {
bool ChainOn() { return !PipeSw().chainOff; }

// Call this after the shader has been added to g_shaderMap, since both stages are looked up there.
// Key V1+P1 waits through the arrival of V1 because P1 is still missing, and is queued when P1
// arrives.
void ChainAfterShader(uint64_t shaderHash) {
  if (prewarmWaiting.empty() || !ChainOn()) return;
  // The waiting keys are collected into a new list and swapped in at the end, which avoids erasing
  // from the vector during the loop. A key that is queued, refused or already known is simply not
  // copied.
  std::vector<PipelineKey> keep;
  uint32_t enqueued = 0;
  for (const PipelineKey& k : prewarmWaiting) {
    auto vs = g_shaderMap.find(k.vsHash), ps = g_shaderMap.find(k.psHash);
    if ((k.vsHash != shaderHash && k.psHash != shaderHash) || vs == g_shaderMap.end() ||
        ps == g_shaderMap.end()) {
      keep.push_back(k);
      continue;
    }
    // A hash the key file gave for the other stage's module is known only now.
    if (!PipelineKeyStagesSane(k, StageOf(k.vsHash, nullptr), StageOf(k.psHash, nullptr))) {
      TG_COUNT(
          "pipeline: pre-warm key REFUSED after first-sight translation (a hash names "
          "the other stage's shader)");
      continue;
    }
    if (KnownInMapOrPending(k)) continue;
    Enqueue(k, vs->second, ps->second, false);
    TG_COUNT("pipeline: pre-warm chained after first-sight translation");
    ++enqueued;
  }
  prewarmWaiting.swap(keep);
  if (enqueued)
    std::fprintf(stderr,
                 "[vk] pipeline pre-warm chain: %u queued behind shader %016llx (%zu key(s) still "
                 "waiting)\n",
                 enqueued, (unsigned long long)shaderHash, prewarmWaiting.size());
}
}  // namespace pipelinejit

void PipelineKeysAppend(const PipelineKey& key) {
  std::lock_guard<std::mutex> guard(g_keyListMx);
  g_keyList.push_back(key);
}

// Writes the full key list to the per-user file, replacing it rather than appending. Locks are
// taken in the order g_saveMx, then g_keyListMx; other code that needs both must do the same.
void SavePipelineKeys() {
  if (g_pipelineCacheFile.empty() || Env_Present("TG_VK_NO_PREWARM")) return;
  std::lock_guard<std::mutex> save(g_saveMx);
  std::vector<PipelineKey> keys;
  {
    // The list is copied under its own lock so that threads adding keys do not wait for the disk
    // write.
    std::lock_guard<std::mutex> guard(g_keyListMx);
    keys = g_keyList;
  }
  // A session that built nothing must not replace an existing key file with an empty one.
  if (keys.empty()) return;
  const std::string path = g_pipelineCacheFile + ".keys";
  if (!WriteFileAtomically(path, PipelineKeyFile_Bytes(keys))) {
    std::fprintf(stderr, "[vk] pipeline pre-warm: CANNOT WRITE %s\n", path.c_str());
    return;
  }
  // Limits only the log line, not the write. If the first save announces 10 keys, the next message
  // comes at 138 or more.
  if (g_lastAnnounced == 0 || keys.size() >= g_lastAnnounced + 128) {
    std::fprintf(stderr, "[vk] pipeline pre-warm: %zu keys -> %s\n", keys.size(), path.c_str());
    g_lastAnnounced = keys.size();
  }
}

bool PipelineCache_WriteData(const std::string& data) {
  // The exchange lets just one caller through, even if two arrive together. The latch is used up
  // by the attempt, so a failed write is not tried again.
  if (g_cacheWritten.exchange(true)) return false;
  if (g_pipelineCacheFile.empty() || data.empty()) return false;
  if (!WriteFileAtomically(g_pipelineCacheFile, data)) {
    std::fprintf(stderr, "[vk] pipeline cache: could not write %s\n", g_pipelineCacheFile.c_str());
    return false;
  }
  std::fprintf(stderr, "[vk] pipeline cache: %zu bytes written to %s\n", data.size(),
               g_pipelineCacheFile.c_str());
  return true;
}

// Saves the driver cache at most once, but writes the key list on every call while the renderer is
// active.
void VkRenderer_SavePipelineCache() {
  if (!g_active) return;
  if (g_pipelineCache != VK_NULL_HANDLE && !g_pipelineCacheFile.empty() && !g_cacheWritten.load()) {
    size_t size = 0;
    std::string data;
    // Usual Vulkan two-step query: a null buffer asks for the size, and the second call fills a
    // buffer of that size.
    if (vkGetPipelineCacheData(R->device, g_pipelineCache, &size, nullptr) == VK_SUCCESS && size) {
      data.resize(size);
      if (vkGetPipelineCacheData(R->device, g_pipelineCache, &size, data.data()) < 0) data.clear();
      data.resize(size);
    }
    if (!data.empty())
      PipelineCache_WriteData(data);
    else
      g_cacheWritten.store(true);
  }
  SavePipelineKeys();
}

// Replaces the directory searched for prewarm.keys until the process ends; nothing here switches
// the override off again.
void PipelineCache_SetShippedDirForTesting(const std::string& dir) {
  g_shippedDirOverride = dir;
  g_shippedOverridden = true;
}

// Clears the key list and the write latch so that one process can go through several save cycles.
// The driver cache handle and the waiting keys are not reset.
void PipelineCache_ResetForTesting(const std::string& cacheFile) {
  g_pipelineCacheFile = cacheFile;
  std::lock_guard<std::mutex> guard(g_keyListMx);
  g_keyList.clear();
  g_lastAnnounced = 0;
  g_cacheWritten.store(false);
}
