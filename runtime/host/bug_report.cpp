// The bug reporter: requests from the window, frames from the renderer's present path, and
// the writer thread that turns one capture into a folder.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "overlay/overlay.h"
#include "runtime/cpu/core/env.h"
#include "runtime/host/bug_report_internal.h"
#include "runtime/host/host.h"
#include "runtime/host/host_internal.h"
#include "runtime/host/png_write_internal.h"
#include "runtime/kernel/online/qnet_glue.h"

namespace fs = std::filesystem;
using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

namespace {
constexpr const char* kGameVersion = "v1.1.2";
// All pictures of one capture share this byte budget, while kPictureMax is the size above which a
// single picture is shrunk. Once kPictureFloor bytes or fewer are left, no further picture is
// started.
constexpr size_t kPictureBudget = 4'739'072;
constexpr size_t kPictureFloor = 65'535;
constexpr size_t kPictureMax = 4'194'304;
constexpr size_t kLogMax = 3'584'000;
constexpr auto kFrameWindow = std::chrono::seconds(4);
// The writer picks a request up this long after the key press. The frame window is shorter, so the
// pictures are settled before the log window closes.
constexpr auto kLogAfter = std::chrono::seconds(15);
constexpr auto kLogBefore = std::chrono::seconds(60);

// One key press on its way to a folder. BugReport_Request fills it, BugReport_OfferPixels adds
// frames to it under the mutex, and WriterMain moves it out of State; from then on only the writer
// holds it and reads it without the lock.
struct Pending {
  std::string trigger;
  SteadyTime pressed;
  // Wall time is used only for the capture's name and texts. Deadlines count from `pressed`, so a
  // changed system clock does not move them.
  WallTime pressedWall;
  unsigned framesWanted = 1;
  // The lowest sequence number still accepted. After frame 100 it is 101, so a second offer of
  // frame 100 is dropped.
  uint64_t nextSequence = 0;
  SteadyTime frameDeadline;
  std::vector<BugReport::Frame> frames;
};

// One row of the manifest's file list, added only once the file has been written completely.
struct Out {
  std::string name, type, what;
  size_t bytes = 0;
};

// Leaked on purpose: the writer may still run while the process ends through its fast
// exit paths, and must not meet destroyed statics.
struct State {
  bool enabled = false;
  fs::path dir;
  uint64_t capBytes = BugReport::kDefaultCapBytes;
  std::unique_ptr<Pending> pending;
  // Changed along with `pending`, but readable without the mutex, so that a presented frame costs
  // one atomic load while no capture wants pixels.
  std::atomic<bool> wantPixels{false};
  bool quit = false;
  // Started by the first request rather than by BugReport_Init, so a run without a capture has no
  // writer thread.
  std::thread worker;
  std::mutex mutex;
  std::condition_variable cv;
  std::string gpu = "unknown", driver = "unknown", renderer = "not started";
  uint32_t apiVersion = 0;
  BugReportSources sources;
};
State& S() {
  static State* state = new State;
  return *state;
}

// Must not lock: WriterMain calls this with the mutex held, and std::mutex is not recursive. A
// replacement clock must not call back into functions that take the mutex either.
SteadyTime SteadyNow() {
  return S().sources.steadyNow ? S().sources.steadyNow() : std::chrono::steady_clock::now();
}
WallTime WallNow() {
  return S().sources.wallNow ? S().sources.wallNow() : std::chrono::system_clock::now();
}
uint16_t Random16() {
  if (S().sources.random16) return S().sources.random16();
  std::random_device device;
  return uint16_t(device());
}

// Output past 1023 bytes is cut without an error, so the OS, CPU, GPU and driver strings are
// appended with + instead. The format attribute sits on a separate declaration because GCC rejects
// it there on a definition.
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  return buf;
}

// Unpacks Vulkan's packed version: 10 bits of minor and 12 bits of patch below the major. For
// example, 0x403000 gives 1.3.0. Before BugReport_SetGpu has run the value is 0 and the text is
// 0.0.0.
std::string VulkanText(uint32_t v) {
  return Printf("%u.%u.%u", v >> 22, (v >> 12) & 0x3FFu, v & 0xFFFu);
}

// Whole file or nothing counts.
bool WriteFile(const fs::path& path, const void* data, size_t size) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return false;
  file.write(static_cast<const char*>(data), std::streamsize(size));
  // Closing flushes the stream's buffer, so a full disk may show up only here. The result is
  // therefore tested after the close.
  file.close();
  return !file.fail();
}

bool Encode(const BugReport::Frame& f, std::vector<uint8_t>& png) {
  return PngWrite_Encode(f.rgb.data(), f.width, f.height, 3, 6, png);
}

// A copy of the strings that BugReport_SetGpu and BugReport_SetRenderer may replace at any time,
// taken so that the texts can be built without holding the mutex.
struct MachineTexts {
  std::string gpu, driver, renderer;
  uint32_t apiVersion = 0;
};

std::string SystemText(const BugReportMachine& m, const MachineTexts& t, const Pending& p) {
  std::string s;
  s += Printf("game: Pale Harbor 2: Tollgate (recomp) %s\n", kGameVersion);
  s += "os: " + m.os + "\n";
  s += "cpu: " + m.cpu + Printf(" (%u threads)\n", m.threads);
  s += "gpu: " + t.gpu + "\n";
  s += "driver: " + t.driver + "\n";
  s += "vulkan: " + VulkanText(t.apiVersion) + "\n";
  s += "renderer: " + t.renderer + "\n";
  s += Printf("ram_mb: %llu\n", m.ramMb);
  s += Printf("resolution: %ux%u (%s), msaa %d, vsync %s, fps cap %d, shadows %d, fov %d\n", m.resW,
              m.resH, DisplayModeName(m.displayMode), m.msaa, m.vsync ? "on" : "off", m.fpsCap,
              m.shadowTier, m.fov);
  s += Printf("signed_in: %s\n", m.signedIn ? "yes" : "no");
  s += "trigger: " + p.trigger + " at " + BugReport::Rfc3339(p.pressedWall) + "\n";
  return s;
}

// Adds the quotes but does no escaping. Text from outside must go through JsonEscape first; fixed
// words, generated file names and formatted numbers are passed as they are.
std::string Member(const char* key, const std::string& quoted) {
  return std::string("\"") + key + "\": \"" + quoted + "\"";
}

std::string Manifest(const BugReportMachine& m, const MachineTexts& t, const Pending& p,
                     const std::vector<Out>& files) {
  using BugReport::JsonEscape;
  std::string j = "{\n";
  j += "  \"version\": 1,\n";
  j += "  " + Member("title_id", "4d5307a2") + ",\n";
  j += "  " + Member("game", "Pale Harbor 2: Tollgate") + ",\n";
  j += "  " + Member("game_version", JsonEscape(kGameVersion)) + ",\n";
  j += "  " + Member("captured_at", BugReport::Rfc3339(p.pressedWall)) + ",\n";
  j += "  " + Member("trigger", JsonEscape(p.trigger)) + ",\n";
  j += "  \"files\": [\n";
  for (size_t i = 0; i < files.size(); ++i) {
    j += "    { " + Member("name", files[i].name) + ", " + Member("type", files[i].type) + ", " +
         Member("what", JsonEscape(files[i].what)) + " }";
    j += i + 1 < files.size() ? ",\n" : "\n";
  }
  j += "  ],\n";
  j += "  \"system\": { " + Member("os", JsonEscape(m.os)) + ", " +
       Member("cpu", JsonEscape(m.cpu)) + ", " + Member("gpu", JsonEscape(t.gpu)) + ", " +
       Member("driver", JsonEscape(t.driver)) + ", " + Printf("\"ram_mb\": %llu", m.ramMb) + ", " +
       Member("vulkan", VulkanText(t.apiVersion)) + ", " +
       Member("resolution", Printf("%ux%u", m.resW, m.resH)) + ", " +
       Member("display_mode", DisplayModeName(m.displayMode)) + ", " +
       Member("game_version", JsonEscape(kGameVersion)) + " }\n";
  j += "}\n";
  return j;
}

// Takes the log from 60 s before the press up to `began`, the moment the writer started, which is
// earlier than 15 s after the press when shutdown hurries it. The heading is added after the cut,
// so the file can be slightly larger than kLogMax.
std::string LogText(const Pending& p, SteadyTime began) {
  State& s = S();
  const SteadyTime from = p.pressed - kLogBefore;
  std::string text =
      s.sources.recentLog ? s.sources.recentLog(from, began) : LogFile::Recent(from, began);
  const size_t before = text.size();
  bool cut = false;
  if (text.size() > kLogMax) {
    // Keeps the newest bytes: a window of 4,000,000 loses its first 416,000. The cut usually lands
    // inside a line, so the rest of that line goes too, unless no newline follows.
    text.erase(0, text.size() - kLogMax);
    const size_t lf = text.find('\n');
    if (lf != std::string::npos) text.erase(0, lf + 1);
    cut = true;
  }
  std::string head =
      Printf("[bugreport] %s pressed; this is the log from 60 s before to 15 s after (%zu bytes)\n",
             p.trigger.c_str(), before);
  if (cut)
    head += Printf("[bugreport] (cut: the first %zu bytes of the window are not in this file)\n",
                   before - kLogMax);
  return head + text;
}

// UTC time plus four hex digits: a press at 03:04:05 with the random value 255 ends in
// -030405-00ff. The digits keep apart captures named within the same second.
std::string CaptureName(WallTime pressed) {
  const std::time_t t = std::chrono::system_clock::to_time_t(pressed);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y%m%d-%H%M%S", &tm);
  return Printf("%s-%04x", buf, unsigned(Random16()));
}

// Writes the frames unscaled to a `bursts` folder beside the captures folder. They are extras:
// they are not in the manifest, and a failure here does not fail the capture. `frames` must not be
// empty, since front() and back() are read; the caller asks for at least two.
void WriteBursts(const Pending& p, const std::string& name) {
  const fs::path bursts = S().dir.parent_path() / "bursts" / name;
  std::error_code ec;
  fs::create_directories(bursts, ec);
  size_t written = 0;
  for (size_t i = 0; !ec && i < p.frames.size(); ++i) {
    std::vector<uint8_t> png;
    if (!Encode(p.frames[i], png)) break;
    if (WriteFile(bursts / Printf("frame_%02zu.png", i), png.data(), png.size())) ++written;
  }
  const BugReport::Frame& first = p.frames.front();
  std::fprintf(stderr,
               "[bugreport] burst: %zu of %zu consecutive frames (%ux%u, presented frames "
               "%llu..%llu) written full-size to %s\n",
               written, p.frames.size(), first.width, first.height,
               (unsigned long long)first.sequence, (unsigned long long)p.frames.back().sequence,
               bursts.c_str());
}

// Runs on the writer thread without the mutex. Everything goes into a `.partial` folder that gets
// its final name only when complete, so a failed or interrupted capture never looks finished.
void WriteCapture(const Pending& p) {
  State& s = S();
  // Fixes the end of the log window before any encoding, so the time spent on pictures does not
  // lengthen it.
  const SteadyTime began = SteadyNow();
  const std::string name = CaptureName(p.pressedWall);
  const fs::path work = s.dir / (name + ".partial");
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) {
    std::fprintf(stderr, "[bugreport] cannot create %s: %s — the capture is LOST\n", work.c_str(),
                 ec.message().c_str());
    return;
  }
  std::vector<Out> files;
  bool ok = true;
  // After the first failed write, later calls do nothing. `ok` then also holds back the manifest
  // and the rename.
  auto put = [&](const std::string& file, const char* type, const std::string& what,
                 const void* data, size_t size) {
    if (!ok) return;
    ok = WriteFile(work / file, data, size);
    if (ok) files.push_back({file, type, what, size});
  };

  size_t budget = kPictureBudget;
  for (size_t i = 0; ok && i < p.frames.size() && budget > kPictureFloor; ++i) {
    // Shrinks a copy, because WriteBursts still needs the frame at full size.
    BugReport::Frame f = p.frames[i];
    while (f.width > 1920) f = BugReport::Halve(f);
    std::vector<uint8_t> png;
    bool encoded = Encode(f, png);
    // Shrinks until the picture fits both its own limit and what is left of the budget, or is 640
    // wide or less. After a first picture of 3,000,000 bytes, the second has 1,739,072 left.
    while (encoded && png.size() > std::min(budget, kPictureMax) && f.width > 640) {
      f = BugReport::Halve(f);
      encoded = Encode(f, png);
    }
    // A picture that cannot be encoded or does not fit ends the pictures but leaves `ok` set, so
    // the log and system text are still delivered. The check also keeps the unsigned subtraction
    // below from wrapping.
    if (!encoded || png.size() > budget) break;
    if (i == 0) {
      put("screenshot.png", "image/png", "the frame when " + p.trigger + " was pressed", png.data(),
          png.size());
    } else {
      put(Printf("burst_%zu.png", i + 1), "image/png",
          Printf("%zu presented frame%s after the key", i, i == 1 ? "" : "s"), png.data(),
          png.size());
    }
    budget -= png.size();
  }
  if (p.frames.empty())
    std::fprintf(stderr,
                 "[bugreport] no frame reached the capture (headless, or the renderer presented no "
                 "frame in the window): the report has no picture\n");
  if (ok && p.frames.size() > 1) WriteBursts(p, name);

  const std::string log = LogText(p, began);
  put("log.txt", "text/plain", "the log: 60 s before the key and 15 s after", log.data(),
      log.size());

  MachineTexts texts;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    texts = {s.gpu, s.driver, s.renderer, s.apiVersion};
  }
  const BugReportMachine machine =
      s.sources.machine ? s.sources.machine() : BugReport::RealMachine();
  const std::string system = SystemText(machine, texts, p);
  put("system.txt", "text/plain", "OS, CPU, GPU, driver, RAM, settings", system.data(),
      system.size());
  // Written last, since it lists the files that made it to disk. It bypasses `put`, so it does not
  // list itself and is missing from the totals printed at the end.
  if (ok) {
    const std::string manifest = Manifest(machine, texts, p, files);
    ok = WriteFile(work / "capture.json", manifest.data(), manifest.size());
  }
  if (!ok) {
    std::fprintf(stderr,
                 "[bugreport] could not write every file of %s — left as .partial (the launcher "
                 "will not list it; it is pruned after ten minutes)\n",
                 name.c_str());
    return;
  }
  // Both names share a parent folder, so the rename stays on one file system and the folder
  // appears under its final name with all its files in it.
  const fs::path final = s.dir / name;
  fs::rename(work, final, ec);
  if (ec) {
    std::fprintf(stderr, "[bugreport] rename to %s failed: %s\n", final.c_str(),
                 ec.message().c_str());
    return;
  }
  size_t total = 0;
  for (const Out& o : files) total += o.bytes;
  std::fprintf(stderr,
               "[bugreport] %s: wrote %s (%zu files, %zu KiB) — send it from the Quillnet "
               "launcher's Issues tab, or delete it there\n",
               p.trigger.c_str(), final.c_str(), files.size(), total / 1024);
  TgOverlay_Notify("Bug report captured — send it from the Quillnet launcher's Issues tab", 6.0,
                   "bugreport");
  BugReport::Prune(s.dir, s.capBytes);
}

// Sleeps until a request arrives, waits out its log window, then writes it. On quit it skips the
// rest of the window and writes a pending capture at once, with a shorter log, rather than losing
// it.
void WriterMain() {
  State& s = S();
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    s.cv.wait(lock, [&] { return s.pending || s.quit; });
    // Woken without a request, so the reason was quit.
    if (!s.pending) return;
    // Short waits, so that a test's clock (or the real one) is looked at again soon.
    while (!s.quit) {
      const SteadyTime now = SteadyNow();
      const SteadyTime due = s.pending->pressed + kLogAfter;
      if (now >= due) break;
      // Waiting releases the mutex, which lets BugReport_OfferPixels add frames meanwhile.
      // `pending` cannot vanish during the wait, because only this thread empties it.
      s.cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                              due - now, std::chrono::milliseconds(100)));
    }
    // Emptying `pending` before the slow write means that a key pressed during the write starts a
    // capture of its own instead of being folded into this one.
    std::unique_ptr<Pending> capture = std::move(s.pending);
    s.wantPixels.store(false);
    lock.unlock();
    WriteCapture(*capture);
    lock.lock();
    // A request accepted during the write, before shutdown, is still pending here and gets another
    // round.
    if (s.quit && !s.pending) return;
  }
}

uint64_t CapFromEnv() {
  const char* text = std::getenv("TG_BUG_REPORT_MAX_MB");
  if (!text) return BugReport::kDefaultCapBytes;
  char* end = nullptr;
  // strtoull reports overflow through errno and never clears it, so an old value would reject a
  // good number. It also accepts a minus sign and wraps: -18446744073709551615 would read as 1,
  // hence the test for a leading '-'.
  errno = 0;
  const unsigned long long mb = std::strtoull(text, &end, 10);
  // A cap of 0 would delete every capture, the new one included, right after writing it.
  if (end == text || *end != '\0' || errno != 0 || mb == 0 || mb > (1ull << 40) || text[0] == '-') {
    std::fprintf(stderr,
                 "[bugreport] TG_BUG_REPORT_MAX_MB=%s is not a positive whole number of MB — "
                 "keeping the default cap of 256 MB\n",
                 text);
    return BugReport::kDefaultCapBytes;
  }
  // Megabytes to bytes: 256 becomes 268,435,456. The upper limit of 2^40 MB gives 2^60, which
  // still fits in 64 bits.
  return mb << 20;
}
}  // namespace

// Call this before requests start: the clocks, the random source, the log and the machine query
// are also read without the mutex.
void BugReport_SetSources(const BugReportSources& sources) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().sources = sources;
}

// Each early return leaves `enabled` as it was, false on a first call, so requests are then
// ignored. An empty path from the environment or from TgQnet_CapturesDir falls back to the user
// data folder.
void BugReport_Init() {
  State& s = S();
  const std::string off = Env_Value("TG_BUG_REPORTS");
  if (!off.empty() && off[0] == '0') {
    std::fprintf(stderr,
                 "[bugreport] off (TG_BUG_REPORTS=0): F8/F9 write no capture for the "
                 "launcher\n");
    return;
  }
  fs::path dir = Env_Present("TG_BUG_REPORT_DIR") ? fs::path(Env_Value("TG_BUG_REPORT_DIR"))
                                                  : fs::path(TgQnet_CapturesDir());
  if (dir.empty()) dir = BugReport::UserDataDir() / "captures";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) {
    // Without an error from the calls above there would be no reason to print, so one is supplied.
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    std::fprintf(stderr, "[bugreport] cannot create %s (%s): F8/F9 write no capture\n", dir.c_str(),
                 ec.message().c_str());
    return;
  }
  const uint64_t cap = CapFromEnv();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.dir = dir;
    s.capBytes = cap;
    // Allows a new start after BugReport_Shutdown, which leaves `quit` set and the worker joined.
    s.quit = false;
    s.enabled = true;
  }
  std::fprintf(stderr,
               "[bugreport] F9 (one frame) / F8 (twenty consecutive frames) capture a bug report "
               "for the Quillnet launcher's Issues tab into %s — the picture, the log 60 s before "
               "and 15 s after, the machine. TG_BUG_REPORTS=0 turns it off.\n",
               dir.c_str());
  BugReport::Prune(dir, cap);
}

void BugReport_SetGpu(const char* name, const char* driver, uint32_t apiVersion) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().gpu = name ? name : "unknown";
  S().driver = driver ? driver : "unknown";
  S().apiVersion = apiVersion;
}

void BugReport_SetRenderer(const char* text) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().renderer = text ? text : "unknown";
}

// Only records the request and wakes the writer, so the calling thread does no encoding or file
// work.
void BugReport_Request(const char* trigger, unsigned frames) {
  State& s = S();
  // Read before locking, so that waiting for the mutex does not shift the time of the press.
  const SteadyTime now = SteadyNow();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.enabled) return;
  const std::string name = trigger ? trigger : "?";
  // The second press changes neither the window, the trigger nor the number of frames. Pressed 5 s
  // after the first, it reports 10 s left.
  if (s.pending) {
    const double left = std::chrono::duration<double>(s.pending->pressed + kLogAfter - now).count();
    std::fprintf(stderr,
                 "[bugreport] %s pressed while a capture is in flight — folded into it (its "
                 "window ends %.0f s from now)\n",
                 name.c_str(), left);
    return;
  }
  auto p = std::make_unique<Pending>();
  p->trigger = name;
  p->pressed = now;
  p->pressedWall = WallNow();
  // A request for 0 frames becomes 1, and one for 50 becomes 20.
  p->framesWanted = std::clamp(frames, 1u, 20u);
  p->frameDeadline = now + kFrameWindow;
  std::fprintf(stderr,
               "[bugreport] %s pressed: capturing %u frame%s, the log 60 s before and 15 s after, "
               "and the machine — written in 15 s\n",
               name.c_str(), p->framesWanted, p->framesWanted == 1 ? "" : "s");
  s.pending = std::move(p);
  s.wantPixels.store(true);
  // Started under the mutex, so the new thread cannot look at `pending` until this function
  // returns.
  if (!s.worker.joinable()) s.worker = std::thread(WriterMain);
  s.cv.notify_all();
}

// Only a hint, so a relaxed load is enough; BugReport_OfferPixels checks again under the mutex.
bool BugReport_WantsPixels() { return S().wantPixels.load(std::memory_order_relaxed); }

// Expects tightly packed rows of four bytes per pixel. The pixels are copied, so the pointer need
// only stay valid during the call.
void BugReport_OfferPixels(const uint8_t* rgba, uint32_t width, uint32_t height,
                           uint64_t sequence) {
  State& s = S();
  if (!rgba || width == 0 || height == 0) return;
  if (!s.wantPixels.load(std::memory_order_relaxed)) return;
  const SteadyTime now = SteadyNow();
  std::lock_guard<std::mutex> lock(s.mutex);
  Pending* p = s.pending.get();
  // The first offer after the deadline, or after the writer has taken the request, turns the flag
  // off; no timer does it.
  if (!p || p->frames.size() >= p->framesWanted || now > p->frameDeadline) {
    s.wantPixels.store(false);
    return;
  }
  if (sequence < p->nextSequence) return;
  BugReport::Frame f;
  f.width = width;
  f.height = height;
  f.sequence = sequence;
  const size_t pixels = size_t(width) * height;
  // Alpha is dropped to save memory: a 1920x1080 frame takes 6,220,800 bytes, and a burst of
  // twenty about 124 MB until it is written.
  f.rgb.resize(pixels * 3);
  for (size_t i = 0; i < pixels; ++i) std::memcpy(&f.rgb[3 * i], rgba + 4 * i, 3);
  p->frames.push_back(std::move(f));
  p->nextSequence = sequence + 1;
  if (p->frames.size() >= p->framesWanted) {
    s.wantPixels.store(false);
    std::fprintf(stderr, "[bugreport] %s: all %zu frame%s captured\n", p->trigger.c_str(),
                 p->frames.size(), p->frames.size() == 1 ? "" : "s");
  }
}

// The mutex is released before the join because the writer needs it to finish. With `enabled`
// false no request can start another thread, so `worker` can be read here without the lock. The
// call blocks until a pending capture is on disk.
void BugReport_Shutdown() {
  State& s = S();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.quit = true;
    s.enabled = false;
  }
  s.cv.notify_all();
  if (s.worker.joinable()) s.worker.join();
}
