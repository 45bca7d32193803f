/*
 * Writes one text line for each draw, swap and shader bind that reaches it, then passes the call
 * on to the draw sink or the renderer, whether or not anything was recorded. The entry points
 * first ask Handoff_Recording, whose first call may open the log named in the environment. Lines
 * go both to an appended file and to a list in memory, from which Handoff_Lines copies. The
 * recorder is published through an atomic pointer, and its mutex keeps file and list in the same
 * order.
 */
#include "runtime/gpu/pm4/handoff.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/pm4/pm4_internal.h"
#include "runtime/gpu/renderer.h"

namespace {
constexpr uint32_t kRegCopyControl = 0x2208;
// Compared with the low three bits of the register above; a match only changes the first word of
// the recorded line from draw to resolve.
constexpr uint32_t kCopyModeResolve = 6;

// Heap-held and never freed: the pump may still record while the process ends.
struct Recorder {
  std::mutex mutex;
  int fd = -1;
  std::vector<std::string> lines;
};
std::atomic<Recorder*> g_recorder{nullptr};
// Decides who takes the palette writes: RecordDraw does so only while this is false, and otherwise
// prints "-" in their place.
std::atomic<bool> g_rendererUp{false};
std::once_flag g_envOnce;

// The environment is consulted once per process, so a file it names replaces a recorder set
// earlier through Handoff_RecordTo.
void OpenFromEnvironment() {
  std::call_once(g_envOnce, [] {
    std::string path = Env_Value("TG_GPU_HANDOFF_LOG");
    if (!path.empty()) Handoff_RecordTo(path.c_str());
  });
}

void Record(const char* line) {
  Recorder* r = g_recorder.load(std::memory_order_acquire);
  if (r == nullptr) return;
  std::string text = std::string(line) + "\n";
  std::lock_guard lock(r->mutex);
  if (r->fd >= 0) {
    // An unbuffered write hands the line to the system before the draw goes on. If it fails, the
    // line is still kept in memory.
    ssize_t ignored = write(r->fd, text.data(), text.size());
    (void)ignored;
  }
  r->lines.push_back(std::move(text));
}

void RecordDraw(const Pm4Draw& d, const uint32_t* regs, const Pm4ShaderBinding& vs,
                const Pm4ShaderBinding& ps) {
  // On the draw thread the draw's own context carries what the pump saw at the draw.
  const split::DrawCtx* ctx = split::CurrentDraw();
  char pal[96] = "-";
  if (!g_rendererUp.load(std::memory_order_relaxed)) {
    Pm4PaletteWrites w = ctx != nullptr ? split::TakePalette() : Pm4_TakeVsPaletteWrites();
    std::snprintf(pal, sizeof pal, "%u,%u,%u,%u,%u", w.coverExtent, w.partialExtent, w.coverBursts,
                  w.partialBursts,
                  ctx != nullptr ? split::PaletteHighWater() : Pm4_VsPaletteHighWater());
  }
  // These are the pump's current versions, which may already have moved past a queued draw; the
  // draw's own context replaces them below.
  uint64_t versions[3] = {Pm4_AluConstVersion(0), Pm4_AluConstVersion(1), Pm4_FetchConstVersion()};
  if (ctx != nullptr) {
    versions[0] = ctx->aluVersion[0];
    versions[1] = ctx->aluVersion[1];
    versions[2] = ctx->fetchVersion;
  }
  char line[512];
  // The hash covers the whole register file, 0x8000 * 4 = 131072 bytes for each recorded draw, so
  // regs must point at that many readable words.
  std::snprintf(line, sizeof line,
                "%s prim=%u count=%u indexed=%u index=%08X index32=%u endian=%u size=%08X "
                "tile=%08X vs=%016" PRIx64 " ps=%016" PRIx64 " regs=%016" PRIx64 " ver=%" PRIu64
                ",%" PRIu64 ",%" PRIu64 " pal=%s",
                (regs[kRegCopyControl] & 7) == kCopyModeResolve ? "resolve" : "draw", d.prim,
                d.indexCount, unsigned(d.indexed), d.indexAddr, unsigned(d.index32), d.endian,
                d.sizeDword, d.tileOffset, vs.hash, ps.hash,
                Pm4_Fnv1a64(regs, sizeof(uint32_t) * kPm4RegisterCount), versions[0], versions[1],
                versions[2], pal);
  Record(line);
}
}  // namespace

void Handoff_RecordTo(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr,
                 "[pm4] could not open %s for the renderer hand-offs (%s) — recording nothing\n",
                 path, std::strerror(errno));
    // A recorder already in use stays allocated: the pump may still hold it.
    g_recorder.store(nullptr, std::memory_order_release);
    return;
  }
  auto* r = new Recorder;
  r->fd = fd;
  std::fprintf(stderr, "[pm4] recording renderer hand-offs to %s\n", path);
  // The release store pairs with the acquire loads, so a thread that sees the recorder also sees
  // its descriptor. The new recorder starts with an empty list.
  g_recorder.store(r, std::memory_order_release);
}

bool Handoff_Recording() {
  OpenFromEnvironment();
  return g_recorder.load(std::memory_order_acquire) != nullptr;
}

void Handoff_SetRendererUp(bool up) { g_rendererUp.store(up, std::memory_order_relaxed); }

void Handoff_Draw(Pm4DrawSink sink, uint8_t* base, const Pm4Draw& draw) {
  if (Handoff_Recording())
    RecordDraw(draw, Pm4_Registers(), *Pm4_BoundShader(0), *Pm4_BoundShader(1));
  if (sink != nullptr) sink(base, draw);
}

void Handoff_DrawQueued(uint8_t* base, const Pm4Draw& draw, const uint32_t* registers,
                        const Pm4ShaderBinding& vertex, const Pm4ShaderBinding& pixel) {
  if (Handoff_Recording()) RecordDraw(draw, registers, vertex, pixel);
  VkRenderer_DrawQueued(base, draw, registers, vertex, pixel);
}

void Handoff_Swap(uint8_t* base, uint32_t frontBuffer, uint32_t width, uint32_t height) {
  if (Handoff_Recording()) {
    char line[96];
    std::snprintf(line, sizeof line, "swap front=%08X %ux%u", frontBuffer, width, height);
    Record(line);
  }
  VkRenderer_OnSwap(base, frontBuffer, width, height);
}

// Stage 0 is logged as vs and every other value as ps, while the renderer receives the stage
// unchanged.
void Handoff_ShaderBind(uint32_t stage, uint64_t hash, const uint32_t* microcode, uint32_t dwords) {
  if (Handoff_Recording()) {
    char line[96];
    std::snprintf(line, sizeof line, "shader %s hash=%016" PRIx64 " dwords=%u",
                  stage == 0 ? "vs" : "ps", hash, dwords);
    Record(line);
  }
  VkRenderer_OnShaderBind(stage, hash, microcode, dwords);
}

std::vector<std::string> Handoff_Lines() {
  Recorder* r = g_recorder.load(std::memory_order_acquire);
  if (r == nullptr) return {};
  std::lock_guard lock(r->mutex);
  return r->lines;
}
