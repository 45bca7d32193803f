// The stand-in title's entry routine: runs the scenes and returns r3 = 0 when every
// one passed, else the number of the first that failed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "standin.h"

namespace {
struct Scene {
  uint32_t number;
  PPCFunc* function;
  const char* name;
  int kind;
};

// `container` scenes test the XEX container's services (headers, data imports): they run
// by default only when the image came with XEX headers, so a development ELF skips them
// by name. `data` scenes read the stand-in's game files: by default they run only when the
// game directory holds them (an executable booted on its own does not). `overlays` scenes
// read the mods and patched-assets trees beside the game directory as well, which the build
// lays out and an install unpacked from the package alone does not have.
[[maybe_unused]] constexpr int normal = 0;
[[maybe_unused]] constexpr int request = 1;
[[maybe_unused]] constexpr int container = 2;
[[maybe_unused]] constexpr int data = 3;
[[maybe_unused]] constexpr int overlays = 4;

// Whether a game file exists, asked as the title would.
bool HasGameFile(PPCContext& ctx, uint8_t* base, const char* path) {
  const uint64_t r1 = ctx.r1.u64, r3 = ctx.r3.u64, r4 = ctx.r4.u64;
  const uint32_t frame = ctx.r1.u32 - 0x100;
  const uint32_t attributes = frame, name = frame + 0x10, text = frame + 0x20, info = frame + 0x80;
  StandinObjectAttributes(base, attributes, name, text, path);
  ctx.r1.u64 = frame - 0x100;
  ctx.r3.u64 = attributes;
  ctx.r4.u64 = info;
  __imp__NtQueryFullAttributesFile(ctx, base);
  const bool has = ctx.r3.u32 == 0;
  ctx.r1.u64 = r1;
  ctx.r3.u64 = r3;
  ctx.r4.u64 = r4;
  return has;
}

const Scene kScenes[] = {
#define TG_SCENE(number, addr, name, kind) {number, sub_##addr, name, kind},
#include "standin_scenes.inc"
#undef TG_SCENE
};

bool Listed(std::string_view list, const Scene& scene) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string_view item =
        list.substr(pos, comma == std::string_view::npos ? list.npos : comma - pos);
    if (item == scene.name || item == std::to_string(scene.number)) return true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

// A listed item that names no scene is a mistake in the test, so it fails the run.
bool ListNamesOnlyScenes(std::string_view list) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string_view item =
        list.substr(pos, comma == std::string_view::npos ? list.npos : comma - pos);
    bool known = item.empty();
    for (const Scene& s : kScenes)
      if (item == s.name || item == std::to_string(s.number)) known = true;
    if (!known) {
      std::fprintf(stderr, "[standin] TG_STANDIN_SCENES names no scene '%.*s'\n", int(item.size()),
                   item.data());
      return false;
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return true;
}
}  // namespace

// Whether the image came in a XEX container (an ELF has no headers and no data imports).
bool HasXexHeaders(PPCContext& ctx, uint8_t* base) {
  const uint64_t r3 = ctx.r3.u64, r4 = ctx.r4.u64;
  ctx.r3.u64 = 0;
  ctx.r4.u64 = 0x00040006;
  __imp__RtlImageXexHeaderField(ctx, base);
  const bool has = ctx.r3.u32 != 0;
  ctx.r3.u64 = r3;
  ctx.r4.u64 = r4;
  return has;
}

PPC_FUNC_IMPL(_xstart) {
  const char* list = std::getenv("TG_STANDIN_SCENES");
  if (list != nullptr && !ListNamesOnlyScenes(list)) {
    ctx.r3.u64 = 1000;
    return;
  }
  uint32_t firstFailed = 0;
  unsigned ran = 0;
  const bool xexHeaders = HasXexHeaders(ctx, base);
  const bool gameData = HasGameFile(ctx, base, "game:\\data\\standin\\pattern.bin");
  // Each tree holds a file of its own that the game directory lacks.
  const bool overlayTrees = gameData &&
                            HasGameFile(ctx, base, "game:\\data\\standin\\in_mods_tree.txt") &&
                            HasGameFile(ctx, base, "game:\\data\\standin\\in_patched_tree.txt");
  // A list runs its scenes in the list's order (a scene that never returns goes last), each
  // once; without one, the table's order.
  std::vector<const Scene*> order;
  if (list != nullptr) {
    std::string_view rest = list;
    while (true) {
      const size_t comma = rest.find(',');
      for (const Scene& scene : kScenes)
        if (Listed(rest.substr(0, comma), scene) &&
            std::find(order.begin(), order.end(), &scene) == order.end())
          order.push_back(&scene);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else {
    for (const Scene& scene : kScenes)
      if (scene.kind != request) order.push_back(&scene);
  }
  for (const Scene* listed : order) {
    const Scene& scene = *listed;
    if (list == nullptr && scene.kind == container && !xexHeaders) {
      std::fprintf(stderr, "[standin] scene %u %s: not run (the image has no XEX headers)\n",
                   scene.number, scene.name);
      continue;
    }
    if (list == nullptr && (scene.kind == data || scene.kind == overlays) && !gameData) {
      std::fprintf(stderr,
                   "[standin] scene %u %s: not run (the game directory has no stand-in data)\n",
                   scene.number, scene.name);
      continue;
    }
    if (list == nullptr && scene.kind == overlays && !overlayTrees) {
      std::fprintf(stderr,
                   "[standin] scene %u %s: not run (no mods and patched-assets trees beside the "
                   "game directory)\n",
                   scene.number, scene.name);
      continue;
    }
    uint64_t sp = ctx.r1.u64;
    ctx.lr = kStandinEntry + 4;
    scene.function(ctx, base);
    uint32_t rc = ctx.r3.u32;
    ctx.r1.u64 = sp;
    ++ran;
    if (rc == 0) {
      std::fprintf(stderr, "[standin] scene %u %s: passed\n", scene.number, scene.name);
    } else {
      std::fprintf(stderr, "[standin] scene %u %s: FAILED at check %u\n", scene.number, scene.name,
                   rc);
      if (firstFailed == 0) firstFailed = scene.number;
    }
  }
  std::fprintf(stderr, "[standin] %u scene(s) ran, %s\n", ran,
               firstFailed == 0 ? "all passed" : "some FAILED");
  ctx.r3.u64 = firstFailed;
}
PPC_WEAK_FUNC(_xstart);
