// main: the argument pre-pass, the tool-mode table and the title's start-up in order.
#include "runtime/cpu/startup/startup.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <unistd.h>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/fatal.h"
#include "runtime/cpu/core/guest_code.h"
#include "runtime/cpu/core/memory.h"
#include "runtime/cpu/crash.h"
#include "runtime/cpu/hooks/hooks.h"
#include "runtime/cpu/threads.h"
#include "runtime/gpu/renderer.h"
#include "runtime/host/host.h"
#include "runtime/host/package/package.h"
#include "runtime/kernel/audio/audio.h"
#include "runtime/kernel/fs/storage.h"
#include "runtime/kernel/memory/heap.h"
#include "runtime/kernel/online/qnet_glue.h"
#include "runtime/kernel/xex.h"
#include "runtime/loader/image.h"
#include "runtime/shader/shader.h"

namespace fs = std::filesystem;

namespace {
std::string g_optionFlagReport;

fs::path PixelShaderArchive() {
  return HostPaths::Game() / "data" / "shaders" / "paleharborepilogue-ps.big";
}

int ModeTranslateShaders(const std::vector<char*>& args) {
  if (args.size() != 4) {
    std::fprintf(stderr, "usage: tg_runtime --translate-shaders <ucode_dir> <out_dir>\n");
    return 2;
  }
  return ShaderTranslator::TranslateDirectory(args[2], args[3]);
}

int ModeBuildShaderCache(const std::vector<char*>& args) {
  HostPaths::Report();
  fs::path archive = args.size() > 2 ? fs::path(args[2]) : PixelShaderArchive();
  fs::path cache = args.size() > 3 ? fs::path(args[3]) : HostPaths::ShaderCache();
  return ShaderPrebuild::BuildFromDisc(archive, cache, {},
                                       archive.parent_path() / "paleharborepilogue-vs.big",
                                       HostPaths::VsRecipes());
}

int ModeExtractPackage(const std::vector<char*>& args) {
  if (args.size() != 4) {
    std::fprintf(stderr, "usage: tg_runtime --extract-package <package> <out_dir>\n");
    return 2;
  }
  std::string error;
  if (!StfsExtract::Extract(args[2], args[3], error, {})) {
    std::fprintf(stderr, "[extract] FAILED: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

int ModeGenOverlays() {
  HostPaths::Report();
  std::string error;
  bool ok = OverlayGen::Generate(
      [](const char* text, float) { std::fprintf(stderr, "[overlay] %s\n", text); }, error);
  if (!ok) {
    std::fprintf(stderr, "[overlay] FAILED: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

// The tool mode named by the first remaining argument, or -1 when it names none.
int RunToolMode(const std::vector<char*>& args) {
  const char* mode = args[1];
  if (std::strcmp(mode, "--smoke") == 0) return ToolMode_Smoke();
  if (std::strcmp(mode, "--translate-shaders") == 0) return ModeTranslateShaders(args);
  if (std::strcmp(mode, "--build-shader-cache") == 0) return ModeBuildShaderCache(args);
  if (std::strcmp(mode, "--shader-cache-status") == 0)
    return ToolMode_ShaderCacheStatus(args.size() > 2 ? fs::path(args[2])
                                                      : HostPaths::ShaderCache());
  if (std::strcmp(mode, "--extract-package") == 0) return ModeExtractPackage(args);
  if (std::strcmp(mode, "--gen-overlays") == 0) return ModeGenOverlays();
  if (std::strcmp(mode, "--diag") == 0) return ToolMode_Diag();
  return -1;
}

struct FirstRunProgress {
  bool open = false;
  void Ensure() {
    if (!open) open = Host_ProgressBegin("PREPARING FIRST RUN");
  }
};

void CopySections(const Image& image) {
  std::fprintf(stderr, "runtime: XEX loaded (%zu sections), entry=0x%zX\n", image.sections.size(),
               size_t(image.entry));
  // A section is placed by its own address extent; its bytes must lie inside the loaded
  // buffer (an ELF's file offsets and NOBITS zeros are unrelated to its addresses).
  const uint8_t* bufferEnd = image.data.get() + image.size;
  for (const Section& s : image.sections) {
    uint64_t end = s.base + s.size;
    bool copied = false;
    uint8_t* to = s.base < 0x100000000ull ? MmGetHostRange(uint32_t(s.base), s.size) : nullptr;
    if (s.data != nullptr && to != nullptr && s.data >= image.data.get() &&
        s.size <= uint64_t(bufferEnd - s.data)) {
      std::memcpy(to, s.data, s.size);
      copied = true;
    }
    std::fprintf(
        stderr, "runtime:   section %-10s %08X..%08X flags=%u%s%s\n", s.name.c_str(),
        uint32_t(s.base), uint32_t(end), unsigned(s.flags), s.data == nullptr ? " (no data)" : "",
        copied || s.data == nullptr ? "" : " (SKIPPED: runs past the loaded image buffer)");
  }
}

void Peek() {
  const char* v = std::getenv("TG_PEEK");
  if (v == nullptr || g_memory.base == nullptr) return;
  const std::string text(v);
  const size_t comma = text.find(',');
  uint64_t address = 0;
  uint64_t count = 8;
  if (!Env_ParseNumber(text.substr(0, comma).c_str(), 0, UINT32_MAX, &address, 16) ||
      (comma != std::string::npos &&
       !Env_ParseNumber(text.c_str() + comma + 1, 0, UINT32_MAX, &count))) {
    std::fprintf(stderr, "[env] TG_PEEK=%s is not a hex address with an optional count — ignored\n",
                 v);
    return;
  }
  std::fputs(PeekLine(g_memory.base, uint32_t(address), (unsigned long)count).c_str(), stderr);
}

bool EntryIsTranslated(uint64_t entry) {
  if (entry < PPC_CODE_BASE || entry >= uint64_t(PPC_CODE_BASE) + PPC_CODE_SIZE) return false;
  if (g_memory.base == nullptr) return false;
  return g_memory.FindFunction(uint32_t(entry)) != nullptr;
}

int StartTitle(const std::vector<char*>& args) {
  // 1. Shipped defaults, before the log: they may name or switch off the log file.
  const std::string defaults = ApplyDefaultsFile(HostPaths::ShippedDir() / "tg_defaults.env");
  // 2. Log file and path report.
  LogFile::Begin(HostPaths::Root(), "tg_runtime.log");
  if (!g_optionFlagReport.empty()) {
    std::fputs(g_optionFlagReport.c_str(), stderr);
    g_optionFlagReport.clear();
  }
  HostPaths::Report();
  std::fputs(defaults.c_str(), stderr);
  // 3. Title executable.
  std::string xex;
  if (args.size() > 1) {
    xex = args[1];
  } else if (const char* env = std::getenv("TG_XEX")) {
    xex = env;
  } else {
    xex = HostPaths::GameXex().string();
  }
  // 4. Launcher.
  if (Env_On("TG_LAUNCHER")) {
    ContentSetRootFromGameDir(HostPaths::Game());
    Settings_Load(ContentSettingsDir() / "tg_settings.txt");
    if (!Host_RunLauncher()) return 0;
  }
  // 5. Switches.
  const bool rendererOn = Env_On("TG_VKDRAW");
  const bool noExtract = Env_FirstCharOn("TG_NO_STFS_EXTRACT");
  FirstRunProgress progress;
  // Exit signals from here on: a signal during the unpack ends the run through the one
  // exit path, and the next unpack removes the partial file it leaves.
  InstallExitSignalHandlers();
  // 6. Unpacking the package.
  std::error_code ec;
  fs::path package;
  if (!noExtract && xex == HostPaths::GameXex().string() && !fs::is_regular_file(xex, ec) &&
      FirstRun::FoundPackage(&package)) {
    progress.Ensure();
    std::string error;
    bool ok =
        StfsExtract::Extract(package, HostPaths::Game(), error, [](uint64_t done, uint64_t total) {
          char text[64];
          std::snprintf(text, sizeof(text), "UNPACKING GAME DATA - %u OF %u MB",
                        unsigned(done >> 20), unsigned(total >> 20));
          Host_ProgressUpdate(text, total == 0 ? 1.0f : float(double(done) / double(total)));
        });
    if (!ok) std::fprintf(stderr, "[extract] FAILED: %s\n", error.c_str());
  }
  // 7. Shader cache.
  fs::path psArchive = PixelShaderArchive();
  if (rendererOn &&
      ShaderPrebuild::WantedAtBoot(HostPaths::ShaderCache(), HostPaths::VsRecipes()) &&
      fs::exists(psArchive, ec)) {
    progress.Ensure();
    ShaderPrebuild::BuildFromDisc(
        psArchive, HostPaths::ShaderCache(),
        [](unsigned done, unsigned long total) {
          char text[64];
          std::snprintf(text, sizeof(text), "PREPARING SHADERS - %u OF %zu", done, size_t(total));
          Host_ProgressUpdate(text, total == 0 ? 1.0f : float(done) / float(total));
        },
        psArchive.parent_path() / "paleharborepilogue-vs.big", HostPaths::VsRecipes());
  }
  // 8. Keyboard-prompt overlay.
  if (OverlayGen::WantedAtBoot()) {
    progress.Ensure();
    std::string error;
    if (!OverlayGen::Generate([](const char* text, float f) { Host_ProgressUpdate(text, f); },
                              error))
      std::fprintf(stderr, "[overlay] FAILED: %s — the shipped pad prompts will be used\n",
                   error.c_str());
  }
  // 9.
  if (progress.open) Host_ProgressEnd();
  // 10. First-run gate.
  if (!FirstRun::Gate(rendererOn, xex)) return 1;
  // 11. Crash reporter (the exit signals are handled since the unpack).
  RvInstallCrashReporter();
  // 12. Timebase.
  if (!tg_timebase::init()) {
    std::fprintf(stderr, "runtime: timebase calibration failed\n");
    return 1;
  }
  // 13. Guest memory, heaps, thread budget, audio.
  if (!g_memory.Init() || !g_heap.Init()) {
    std::fprintf(stderr, "runtime: guest memory could not be set up\n");
    return 1;
  }
  std::fprintf(stderr, "runtime: guest memory at %p, heaps ready\n",
               static_cast<void*>(g_memory.base));
  ThreadBudget_Report();
  ThreadBudget_PinProcessAway();
  Audio_Init();
  FeAutoReport_Start();
  // 14. Roots and settings.
  fs::path gameDir = fs::path(xex).parent_path();
  VfsSetGameRoot(gameDir);
  ContentSetRootFromGameDir(gameDir);
  Settings_Load(ContentSettingsDir() / "tg_settings.txt");
  // 15. Load and parse.
  std::vector<uint8_t> file = LoadFile(xex.c_str());
  Image image = Image::ParseImage(file.data(), file.size());
  // 16. Empty image.
  if (image.size == 0 || image.sections.empty()) {
    std::fprintf(stderr,
                 "runtime: %s parsed to an EMPTY image (base=0x%zX size=0x%X, %zu sections).\n",
                 xex.c_str(), size_t(image.base), image.size, image.sections.size());
    return 1;
  }
  // 17. Sections into guest memory.
  CopySections(image);
  // 18.
  Peek();
  // 19. Headers and data imports.
  PublishXexHeaders(file.data(), file.size());
  ResolveXexDataImports(file.data(), file.size());
  // 20. Entry point.
  if (!EntryIsTranslated(image.entry)) {
    std::fprintf(stderr, "runtime: entry point 0x%zX was not recompiled\n", size_t(image.entry));
    return 1;
  }
  // 21. File self-test, online service, bug reporter, window.
  FileImportsWriteSelfTest();
  TgQnet_SetProfileSink(ContentSetProfile);
  TgQnet_Start(XexTitleId());
  BugReport_Init();
  const bool windowOk = Host_WindowInit();
  // 22. The guest Main Thread.
  GuestThreadParams mainParams;
  mainParams.entry = uint32_t(image.entry);
  mainParams.stackSize = kDefaultGuestStack;
  mainParams.name = "Main Thread";
  std::atomic<bool> mainReturned{false};
  std::thread mainThread([mainParams, &mainReturned] {
    uint32_t r3 = GuestThread::Run(mainParams);
    std::fprintf(stderr, "runtime: guest entry returned (r3=0x%X)\n", r3);
    mainReturned.store(true);
    Host_RequestQuit("the guest entry point returned");
  });
  // 23. The window loop, or a headless wait. A window closed while the title still runs
  // ends the process under its Main Thread; one that has returned is joined first.
  if (windowOk)
    Host_WindowRun([&] {
      if (mainReturned.load())
        mainThread.join();
      else
        mainThread.detach();
    });
  mainThread.join();
  // First-sight translations the title's last binds queued land in the cache before the end.
  VkRenderer_FinishShaderTranslations(30000);
  BugReport_Shutdown();
  LogFile::End();
  // The one exit path: the title's own threads may still run, so the process ends here
  // rather than tearing down the statics they use.
  TgFlushAndExit(0);
}
}  // namespace

std::string PeekLine(const uint8_t* base, uint32_t address, unsigned long count) {
  // A peek is a look, not a dump: keep it short. Addresses wrap in 32 bits, byte by byte,
  // and the null page (which may be protected) is shown, not read.
  count = std::min<unsigned long>(count, kPeekMaxWords);
  const uint32_t nullPage = uint32_t(sysconf(_SC_PAGESIZE));
  char text[16];
  std::snprintf(text, sizeof(text), "[peek] %08X", address);
  std::string line = std::string(text) + " (as loaded):";
  for (unsigned long i = 0; i < count; ++i) {
    uint32_t word = 0;
    bool readable = true;
    for (uint32_t b = 0; b < 4; ++b) {
      uint32_t at = address + uint32_t(4 * i) + b;
      if (at < nullPage) readable = false;
      if (readable) word = word << 8 | base[at];
    }
    if (readable)
      std::snprintf(text, sizeof(text), " %08X", word);
    else
      std::snprintf(text, sizeof(text), " ????????");
    line += text;
  }
  return line + "\n";
}

std::vector<char*> StripDebugMenuArgs(int argc, char** argv, std::string& report) {
  std::vector<char*> kept;
  if (argc > 0) kept.push_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--debug-menu") == 0) {
      setenv("TG_DEBUG_MENU", "1", 1);
      report +=
          "[option] --debug-menu -> TG_DEBUG_MENU=1 (the title's own debug menu: F4 opens it, "
          "F2 the DebugJump screen)\n";
      continue;
    }
    kept.push_back(argv[i]);
  }
  return kept;
}

int TgMain(int argc, char** argv) {
  std::vector<char*> args = StripDebugMenuArgs(argc, argv, g_optionFlagReport);
  if (args.size() > 1) {
    int rc = RunToolMode(args);
    if (rc >= 0) return rc;
  }
  return StartTitle(args);
}
