// The draw path's diagnostic switches. Everything here runs on the one thread that records
// draws; nothing is allocated until its switch is set.
#include "runtime/gpu/draw/draw_diag.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <unordered_set>
#include <utility>

#include <sys/stat.h>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/cache/pipeline_key.h"
#include "runtime/gpu/cache/shader_meta.h"
#include "runtime/gpu/cache/texture_decode.h"
#include "runtime/gpu/cache/texture_fetch.h"
#include "runtime/gpu/draw/draw_consts.h"
#include "runtime/gpu/draw/draw_internal.h"
#include "runtime/gpu/draw/texture_bind.h"
#include "runtime/gpu/draw_stats.h"
#include "runtime/gpu/pm4/command_processor.h"
#include "runtime/gpu/vulkan/census_internal.h"
#include "runtime/gpu/vulkan/frame_timing_internal.h"
#include "runtime/gpu/vulkan/picture_internal.h"
#include "runtime/gpu/vulkan/resolve_internal.h"
#include "runtime/gpu/vulkan/switches_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "runtime/host/io/file_io.h"

// Filters, traces and dumps single draws as environment switches ask. FromEnv parses the switches
// into a Config, and Set installs it in one static State that also holds the sets of things
// already reported, the line budgets and the census line being composed. For a draw,
// DrawDiag_Filters decides by shader and registers, DrawDiag_Census runs the probes and opens the
// census line, and DrawDiag_TexFilters writes that line out before it decides by first texture.
// Between the last two, callers may append to the line through DrawDiag_Text.
bool g_drawDiagOn = false;

namespace drawdiag {
namespace {
// Indices into the register file in dwords. A constant row takes four dwords and a vertex fetch
// slot two, and 0x4800 lies 512 rows after 0x4000, which is why row numbers below are masked with
// 0x1FF.
constexpr uint32_t kColorMask = 0x2104, kDepthControl = 0x2200, kBlendControl = 0x2201,
                   kScissorBr = 0x2082, kVsConstReg = 0x2307, kPsConstReg = 0x2308,
                   kClipControl = 0x2204, kAluConsts = 0x4000, kFetchConsts = 0x4800;
constexpr uint64_t kLateActorPs = 0x438c2af84c78a133ull;
constexpr size_t kPsbindKept = 2048;
constexpr uint32_t kRectTraceLines = 40, kRangeLines = 40, kFetchProbeDraws = 16;
// The 64-bit FNV prime and offset basis. The hashes here fold a whole value per step instead of a
// byte, so they serve to tell states apart within one run and do not equal a standard FNV hash of
// the same data.
constexpr uint64_t kFnvPrime = 0x100000001b3ull, kFnvBasis = 0xcbf29ce484222325ull;

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}
// A bare "0x" is left as it is because the size must exceed two; the callers then reject it at the
// 'x', which is no hex digit, and the user gets a message instead of an empty entry.
std::string_view DropHexPrefix(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  return s;
}
void NameBad(FILE* warn, const char* name, std::string_view entry, const char* want) {
  if (warn)
    std::fprintf(warn, "[vk] %s: '%.*s' is not %s \xe2\x80\x94 entry ignored\n", name,
                 int(std::min<size_t>(entry.size(), 64)), entry.data(), want);
}
// Calls `f` for each comma-separated entry; empty entries are dropped silently.
template <typename F>
void ForEachEntry(std::string_view text, F&& f) {
  // The loop runs while start is at most the size, so a trailing comma yields one last empty
  // entry, which is dropped. Without a further comma the end of the text stands in for it, and
  // start then becomes size + 1 and ends the loop.
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view entry = Trim(text.substr(start, comma - start));
    if (!entry.empty()) f(entry);
    start = comma + 1;
  }
}
}  // namespace

// A substring test against the printed, zero-padded number: the entry "4c78" hits wherever those
// digits stand in the hash. An empty list matches nothing, so callers ask for Empty() first, or an
// unset "only" list would reject every draw.
bool MatchList::Matches(const char* printed) const {
  for (const std::string& s : items)
    if (std::strstr(printed, s.c_str())) return true;
  return false;
}

// Entries stay text and are not turned into numbers, so leading zeros count: "0A0" is a narrower
// filter than "A0". The case must agree with how the caller prints the value, lower case for
// shader hashes and upper case for texture addresses, since Matches compares characters exactly.
MatchList ParseMatchList(const char* name, std::string_view text, size_t maxDigits, bool upper,
                         FILE* warn) {
  MatchList out;
  ForEachEntry(text, [&](std::string_view entry) {
    const std::string_view digits = DropHexPrefix(entry);
    bool ok = !digits.empty() && digits.size() <= maxDigits;
    for (char c : digits) ok = ok && IsHex(c);
    if (!ok) {
      NameBad(warn, name, entry, maxDigits == 16 ? "1 to 16 hex digits" : "1 to 8 hex digits");
      return;
    }
    std::string s(digits);
    for (char& c : s)
      c = char(upper ? std::toupper(static_cast<unsigned char>(c))
                     : std::tolower(static_cast<unsigned char>(c)));
    out.items.push_back(std::move(s));
  });
  return out;
}

std::vector<uint32_t> ParseNumberList(const char* name, std::string_view text, uint32_t max,
                                      FILE* warn) {
  std::vector<uint32_t> out;
  ForEachEntry(text, [&](std::string_view entry) {
    const std::string s(entry);
    uint64_t v = 0;
    // The base is chosen from the prefix, so "010" is taken as decimal ten and "0x10" as sixteen.
    // Values above max are refused with a message that names the allowed range.
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    if (!Env_ParseNumber(s.c_str(), 0, max, &v, hex ? 16 : 10)) {
      char want[64];
      std::snprintf(want, sizeof want, "a number from 0 to %u", max);
      NameBad(warn, name, entry, want);
      return;
    }
    out.push_back(uint32_t(v));
  });
  return out;
}

std::vector<uint64_t> ParseHashList(const char* name, std::string_view text, FILE* warn) {
  std::vector<uint64_t> out;
  ForEachEntry(text, [&](std::string_view entry) {
    const std::string_view digits = DropHexPrefix(entry);
    bool ok = !digits.empty() && digits.size() <= 16;
    // Each digit shifts the value up by four bits: "1F" gives 1, then 0x1F. The limit of 16 digits
    // fills exactly 64 bits, so no digit is shifted out at the top.
    uint64_t v = 0;
    for (char c : digits) {
      ok = ok && IsHex(c);
      if (!ok) break;
      // IsHex has already passed the character, so anything up to '9' is a decimal digit, and the
      // rest are letters, where 'a' gives 10 and 'f' gives 15.
      const int d = c <= '9' ? c - '0' : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
      v = (v << 4) | uint64_t(d);
    }
    if (!ok) {
      NameBad(warn, name, entry, "a shader hash of 1 to 16 hex digits");
      return;
    }
    out.push_back(v);
  });
  return out;
}

// Reads the filter file line by line; CRLF endings and a missing final newline are accepted. A key
// counts only at the very start of a line, other lines are ignored, and when a key appears twice
// the later line replaces the earlier one.
TexFilterLines ParseTexFilterFile(std::string_view content) {
  TexFilterLines out;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 5) == "only=")
      out.only = std::string(line.substr(5));
    else if (line.substr(0, 5) == "skip=")
      out.skip = std::string(line.substr(5));
    start = end + 1;
  }
  return out;
}

// Puts the frame number before the extension: "out/a.txt" at frame 12 becomes "out/a_f12.txt". A
// dot in a directory name or at the start of the file name is not an extension, so "run.d/list"
// becomes "run.d/list_f12" and ".census" becomes ".census_f12".
std::string CensusPathForFrame(const std::string& path, uint64_t frame) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  char buf[64];
  std::snprintf(buf, sizeof buf, "_f%llu", static_cast<unsigned long long>(frame));
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot == (slash == std::string::npos ? 0 : slash + 1))
    return path + buf;
  return path.substr(0, dot) + buf + path.substr(dot);
}

namespace {
void Notice(FILE* out, bool on, const char* text) {
  if (on && out) std::fputs(text, out);
}
std::string Value(const char* name) { return Env_Value(name); }
}  // namespace

// Reads the environment and announces what it found on `out`; a null `out` keeps it silent. It
// changes no state of the diagnostics: the result takes effect only when Set installs it.
Config FromEnv(FILE* out) {
  Config c;
  // An absent switch leaves its list at the default. The parser complains about bad entries first,
  // so the count in the announcement covers only those that were kept, and a mistyped list shows
  // up as 0 valid entries.
  auto match = [&](const char* name, MatchList& list, size_t digits, bool upper, const char* what) {
    if (!Env_Present(name)) return;
    list = ParseMatchList(name, Value(name), digits, upper, out);
    if (out)
      std::fprintf(out, "[vk] %s=%s \xe2\x80\x94 %s (%zu valid entries)\n", name,
                   Value(name).c_str(), what, list.items.size());
  };
  match("TG_VK_ONLY_VS", c.onlyVs, 16, false,
        "only draws whose vertex shader hash contains one of these are drawn");
  match("TG_VK_SKIP_VS", c.skipVs, 16, false,
        "draws whose vertex shader hash contains one of these are skipped");
  match("TG_VK_ONLY_PS", c.onlyPs, 16, false,
        "only draws whose pixel shader hash contains one of these are drawn");
  match("TG_VK_SKIP_PS", c.skipPs, 16, false,
        "draws whose pixel shader hash contains one of these are skipped");
  match("TG_VK_ONLY_TEX", c.onlyTex, 8, true,
        "only draws whose first texture address contains one of these are drawn");
  match("TG_VK_SKIP_TEX", c.skipTex, 8, true,
        "draws whose first texture address contains one of these are skipped");
  c.skipPsDepthOnly = Env_Present("TG_VK_SKIP_PS_DEPTHONLY");
  Notice(out, c.skipPsDepthOnly,
         "[vk] TG_VK_SKIP_PS_DEPTHONLY \xe2\x80\x94 TG_VK_SKIP_PS skips only mode-control-5 "
         "(depth-only) draws\n");
  c.skipLateActor = Env_Present("TG_VK_SKIP_LATE_ACTOR");
  Notice(out, c.skipLateActor,
         "[vk] TG_VK_SKIP_LATE_ACTOR \xe2\x80\x94 late depth-only actor draws are skipped\n");
  c.skipWorld = Env_Present("TG_VK_SKIP_WORLD");
  Notice(out, c.skipWorld && c.skipLateActor,
         "[vk] TG_VK_SKIP_WORLD \xe2\x80\x94 full-screen world colour draws are skipped\n");
  Notice(out, c.skipWorld && !c.skipLateActor,
         "[vk] TG_VK_SKIP_WORLD does nothing without TG_VK_SKIP_LATE_ACTOR\n");
  c.skipDepthRect = Env_Present("TG_VK_SKIP_DEPTHRECT");
  Notice(out, c.skipDepthRect,
         "[vk] TG_VK_SKIP_DEPTHRECT \xe2\x80\x94 depth-only rectangle draws (depth control 0x76) "
         "are skipped\n");
  c.texFilterFile = Value("TG_VK_TEX_FILTER_FILE");
  if (!c.texFilterFile.empty() && out)
    std::fprintf(out,
                 "[vk] TG_VK_TEX_FILTER_FILE=%s \xe2\x80\x94 its only= and skip= lines filter "
                 "draws by first texture, re-read when the file changes\n",
                 c.texFilterFile.c_str());
  c.vsCensus = Env_Present("TG_VK_VS_CENSUS");
  Notice(out, c.vsCensus,
         "[vk] TG_VK_VS_CENSUS \xe2\x80\x94 each vertex shader is named the first time it is "
         "drawn\n");
  c.shaderCensus = Env_Present("TG_VK_SHADER_CENSUS");
  Notice(out, c.shaderCensus,
         "[vk] TG_VK_SHADER_CENSUS \xe2\x80\x94 a counter per shader pair drawn\n");
  c.captureDir = Value("TG_CAPTURE_KEY");
  // The capture directory takes precedence over TG_VK_DRAW_CENSUS. With a directory "cap", the
  // census of frame 7 ends up in "cap/capture_f7.census" once CensusPathForFrame has added the
  // frame.
  c.censusPath =
      c.captureDir.empty() ? Value("TG_VK_DRAW_CENSUS") : c.captureDir + "/capture.census";
  if (Env_Present("TG_VK_DRAW_CENSUS_MINVERTS"))
    c.censusMinVerts = uint32_t(Env_Number("TG_VK_DRAW_CENSUS_MINVERTS", 0, 0, 0xFFFFFFFFu));
  if (!c.censusPath.empty() && out)
    std::fprintf(out,
                 "[vk] draw census armed: each captured frame's draws (of %u or more vertices) "
                 "go to %s with _f<frame> before its extension\n",
                 c.censusMinVerts, c.censusPath.c_str());
  if (Env_Present("TG_VK_PSBIND")) {
    c.psbind = ParseHashList("TG_VK_PSBIND", Value("TG_VK_PSBIND"), out);
    // Unset and empty both fall back to row 255, so the switch is useful with nothing but shader
    // hashes given. Rows are relative to the pixel window's base and are resolved per draw in
    // Psbind.
    c.psbindPc = ParseNumberList(
        "TG_VK_PSBIND_PC",
        Value("TG_VK_PSBIND_PC").empty() ? std::string("255") : Value("TG_VK_PSBIND_PC"), 255, out);
    if (out)
      std::fprintf(out,
                   "[vk] TG_VK_PSBIND \xe2\x80\x94 one [psbind] line per distinct state of %zu "
                   "pixel shaders with %zu constants (at most %zu kept)\n",
                   c.psbind.size(), c.psbindPc.size(), kPsbindKept);
  }
  if (Env_Present("TG_CAPTURE_DUMP_VS")) {
    c.dumpVs = ParseHashList("TG_CAPTURE_DUMP_VS", Value("TG_CAPTURE_DUMP_VS"), out);
    // Zero means no limit: WriteVsDump then writes the whole position stream.
    c.dumpVerts = uint32_t(Env_Number("TG_CAPTURE_DUMP_VERTS", 0, 0, 1u << 24));
    if (out)
      std::fprintf(out,
                   "[vk] TG_CAPTURE_DUMP_VS \xe2\x80\x94 the captured frame's draws of %zu vertex "
                   "shaders are dumped into %s%s\n",
                   c.dumpVs.size(),
                   c.captureDir.empty() ? "(nowhere: TG_CAPTURE_KEY is unset)" : "",
                   c.captureDir.c_str());
  }
  c.texDumpDir = Value("TG_VK_TEX_DUMP");
  if (!c.texDumpDir.empty()) {
    c.texDumpPs = ParseHashList("TG_VK_TEX_DUMP_PS", Value("TG_VK_TEX_DUMP_PS"), out);
    if (out)
      std::fprintf(out,
                   "[vk] TG_VK_TEX_DUMP=%s \xe2\x80\x94 raw texture bytes of %zu pixel shaders' "
                   "fetches are dumped there\n",
                   c.texDumpDir.c_str(), c.texDumpPs.size());
  }
  c.stateProbe = Env_Present("TG_VK_STATE_PROBE");
  Notice(out, c.stateProbe,
         "[vk] TG_VK_STATE_PROBE \xe2\x80\x94 one [vkstate] line per distinct pair of constant "
         "windows\n");
  if (Env_Present("TG_VK_FETCH_PROBE")) {
    c.fetchProbe = kFetchProbeDraws;
    if (out)
      std::fprintf(out,
                   "[vk] TG_VK_FETCH_PROBE \xe2\x80\x94 the populated vertex fetch slots of the "
                   "first %u draws are listed\n",
                   c.fetchProbe);
  }
  c.rectTrace = Env_Present("TG_VK_RECT_TRACE");
  Notice(out, c.rectTrace,
         "[vk] TG_VK_RECT_TRACE \xe2\x80\x94 rectangle corners of the first 40 rectangle draws\n");
  if (Env_Present("TG_VK_DRAW_PROBE")) {
    c.drawProbeVs = ParseHashList("TG_VK_DRAW_PROBE", Value("TG_VK_DRAW_PROBE"), out);
    c.drawProbeMinVerts = uint32_t(Env_Number("TG_VK_DRAW_PROBE_MINVERTS", 0, 0, 0xFFFFFFFFu));
    // Frame, vertex and shader conditions narrow which draws are probed; the count below limits
    // how many of the matching ones are printed. Draws that fail a condition do not use up the
    // count.
    c.drawProbeMinFrame = Env_Number("TG_VK_DRAW_PROBE_MINFRAME", 0, 0, ~0ull);
    c.drawProbeCount = uint32_t(Env_Number("TG_VK_DRAW_PROBE_COUNT", 3, 0, 1u << 20));
    c.drawProbePc =
        ParseNumberList("TG_VK_DRAW_PROBE_PC",
                        Value("TG_VK_DRAW_PROBE_PC").empty() ? std::string("0,1,2,3,255")
                                                             : Value("TG_VK_DRAW_PROBE_PC"),
                        255, out);
    c.drawProbeVerts = uint32_t(Env_Number("TG_VK_DRAW_PROBE_VERTS", 4, 0, 4096));
    if (out)
      std::fprintf(out,
                   "[vk] TG_VK_DRAW_PROBE \xe2\x80\x94 [vkprobe] lines for %u draws of %zu vertex "
                   "shaders (from frame %llu, %u or more vertices)\n",
                   c.drawProbeCount, c.drawProbeVs.size(),
                   static_cast<unsigned long long>(c.drawProbeMinFrame), c.drawProbeMinVerts);
  }
  c.rangeCensus = Env_Present("TG_VK_RANGE_CENSUS");
  Notice(out, c.rangeCensus,
         "[vk] TG_VK_RANGE_CENSUS \xe2\x80\x94 every indexed draw's index range is walked against "
         "its streams\n");
  // Announced at bring-up with the renderer's other census switches.
  c.pardrawCensus = Env_Present("TG_VK_PARDRAW_CENSUS");
  // The draw-ID paint needs the capture that arms its frame.
  c.drawId = Env_Present("TG_VK_DRAW_ID") && !c.censusPath.empty();
  // The three censuses share one entry point, CensusHooks, so one flag is enough to gate it. Their
  // own switches are read elsewhere, and this stores what they said at the time of the call.
  c.censusHooks = FovCensusArmed() || RtGeometryCensusArmed() || VerticalWasteCensusArmed();
  // Set copies this into g_drawDiagOn, so a new switch that needs work per draw has to be added
  // here or it stays without effect when set alone. The world filter and the draw-ID paint are not
  // listed because they need skipLateActor and censusPath, which are.
  c.any = !c.onlyVs.Empty() || !c.skipVs.Empty() || !c.onlyPs.Empty() || !c.skipPs.Empty() ||
          !c.onlyTex.Empty() || !c.skipTex.Empty() || c.skipLateActor || c.skipDepthRect ||
          !c.texFilterFile.empty() || c.vsCensus || c.shaderCensus || !c.censusPath.empty() ||
          !c.captureDir.empty() || !c.psbind.empty() || !c.dumpVs.empty() || !c.texDumpPs.empty() ||
          c.stateProbe || c.fetchProbe || c.rectTrace || !c.drawProbeVs.empty() || c.rangeCensus ||
          c.pardrawCensus || c.censusHooks;
  return c;
}

namespace {
// What the diagnostics keep between draws.
struct State {
  Config cfg;
  std::unordered_set<uint64_t> vsSeen;
  std::unordered_set<uint64_t> psbindStates;
  bool psbindFullTold = false;
  // The texture filter file: the last modification time seen and the frame last checked.
  bool fileChecked = false;
  // Together with the flag above, this limits the filter file to one stat call per frame, however
  // many draws the frame has.
  uint64_t fileCheckFrame = 0;
  // The -1 means the file was never looked at. A missing file is recorded as 0 and 0, which still
  // differs from -1, so the first look always goes through.
  int64_t fileSec = -1, fileNsec = -1;
  MatchList fileOnly, fileSkip;
  // The census line of the draw being composed.
  std::string text;
  // lineWanted is the gate of the census line: CensusLineBegin sets it once the text holds the
  // draw's first part, and CensusLineEnd clears it. While it is false, the text accessors return
  // null.
  bool textOverflow = false, lineWanted = false;
  // The frame in which opening the census file was last attempted; all ones is a start value
  // meaning no attempt yet.
  uint64_t censusTriedFrame = ~0ull;
  bool clipDumped = false;
  std::set<std::pair<uint32_t, uint32_t>> windows;
  uint64_t fetchProbed = 0, rectTraced = 0, probed = 0, rangeLines = 0;
  std::unordered_set<uint64_t> texDumped;
  uint64_t pdcFrame = ~0ull;
};
State& St() {
  static State s;
  return s;
}
bool g_loaded = false;
// A replacement source for the census target, used instead of the renderer's capture when it is
// not null. It lives outside State, so Set and Forget leave it in place.
CensusTargetFn g_targetFn = nullptr;

// The file and line count are handed out as pointers into the renderer's capture. CensusLineBegin
// therefore opens the file on the capture's behalf and CensusLineEnd raises the capture's own
// count; nothing in the draw diagnostics closes it.
CensusTarget RendererCensusTarget() {
  picture::Capture& cap = picture::CaptureOfRenderer();
  CensusTarget t;
  t.frame = cap.CensusFrame();
  t.file = &cap.censusFile;
  t.lines = &cap.censusLines;
  t.drawId = cap.drawIdRequest;
  return t;
}

// Without a renderer the frame is 0, the same value a census target uses for "no frame", so
// CensusLineBegin does nothing in that case.
uint64_t Frame() { return R ? R->frameNo : 0; }
uint64_t DrawNo() { return R ? R->frameDraws : 0; }

float F(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// The first vertex stream the shader reads (location 0 when it has one): the fetch words'
// guest range and the record.
struct PosStream {
  const VertexAttr* attr = nullptr;
  uint32_t address = 0;  // physical, without the window bits
  uint64_t bytes = 0;
  uint32_t endian = 0;
};
// Takes the attribute at location 0, or else the first one with a location that is not indirect.
// `out` is filled before the range is tested, so its contents count only when the result is true:
// the stream is not empty and ends at or below 0x1FFF0000.
bool PositionStream(const ShaderMeta& vs, const uint32_t* regs, PosStream& out) {
  const VertexAttr* pick = nullptr;
  for (const VertexAttr& a : vs.attributes) {
    if (a.location < 0 || a.indirect) continue;
    if (!pick || a.location == 0) pick = &a;
    if (a.location == 0) break;
  }
  if (!pick) return false;
  const uint32_t slot = FetchSlot(pick->fetchSlot);
  if (slot >= 96) return false;
  const uint32_t w0 = regs[kFetchConsts + 2 * slot], w1 = regs[kFetchConsts + 2 * slot + 1];
  out.attr = pick;
  out.address = w0 & 0x1FFFFFFC;
  // The second fetch word holds the size in bits 2 to 25 and the byte order in bits 0 and 1.
  // 0x1802 gives 0x1800, which is 6144 bytes, and byte order 2.
  out.bytes = w1 & 0x3FFFFFC;
  out.endian = w1 & 3;
  return out.bytes != 0 && uint64_t{out.address} + out.bytes <= 0x1FFF0000u;
}

// The product is formed in 64 bits, so a large count cannot wrap: three 16-bit indices need 6
// bytes. `bytes` is written even when the result is false, and only a true result says that the
// draw is indexed and its buffer lies wholly inside the address window.
bool IndexBytes(const Pm4Draw& draw, uint64_t& bytes) {
  bytes = uint64_t{draw.index32 ? 4u : 2u} * draw.indexCount;
  return draw.indexed && draw.indexAddr >= 0xA0000000u && bytes != 0 &&
         uint64_t{draw.indexAddr} + bytes <= 0xBFFF0000u;
}

// Writes one file per draw: the header, 4096 bytes of vertex constants, the position stream, then
// the indices. The guest's bytes go out unswapped, and the header's byte counts tell a reader
// where each part ends; a part that is unavailable has its count left out of the file's data.
void WriteVsDump(uint8_t* base, const Pm4Draw& draw, const uint32_t* regs, const ShaderMeta& vs,
                 uint64_t vsHash, uint64_t psHash) {
  State& s = St();
  char path[4096];
  std::snprintf(path, sizeof path, "%s/vsdump_f%06llu_d%05llu.bin", s.cfg.captureDir.c_str(),
                static_cast<unsigned long long>(Frame()),
                static_cast<unsigned long long>(DrawNo()));
  VsDumpHeader h;
  h.frame = Frame();
  h.draw = DrawNo();
  h.vsHash = vsHash;
  h.psHash = psHash;
  h.prim = uint16_t(draw.prim);
  h.count = draw.indexCount;
  h.flags = uint16_t((draw.indexed ? 1 : 0) | (draw.index32 ? 2 : 0));
  h.indexEndian = uint16_t(DrawIndexEndian(draw));
  h.baseVertex = regs[0x2102] & 0xFFFFFF;
  PosStream pos;
  const bool havePos = PositionStream(vs, regs, pos);
  if (havePos) {
    h.strideBytes = pos.attr->strideDwords > 0 ? uint32_t(pos.attr->strideDwords) * 4 : 0;
    uint64_t n = pos.bytes;
    // The vertex limit can only be turned into bytes when the stride is known. With 100 vertices
    // of 32 bytes at most 3200 bytes are written, and fewer when the stream itself is shorter.
    if (s.cfg.dumpVerts != 0 && h.strideBytes != 0)
      n = std::min<uint64_t>(n, uint64_t{s.cfg.dumpVerts} * h.strideBytes);
    h.positionBytes = uint32_t(n);
  }
  uint64_t ib = 0;
  if (IndexBytes(draw, ib)) h.indexBytes = uint32_t(ib);
  // The guest's own constant window: the 256 rows the vertex shader addresses.
  const uint32_t vb = regs[kVsConstReg] & 0x1FF;
  std::string out;
  out.append(reinterpret_cast<const char*>(&h), sizeof h);
  out.append(reinterpret_cast<const char*>(regs + kAluConsts + 4 * vb), 1024 * 4);
  // The stream's address is physical, so it is moved into the 0xA0000000 window before it is used
  // as an offset from the guest's memory base. The index address already contains the window bits
  // and is used directly.
  if (h.positionBytes)
    out.append(reinterpret_cast<const char*>(base + (0xA0000000u | pos.address)), h.positionBytes);
  if (h.indexBytes) out.append(reinterpret_cast<const char*>(base + draw.indexAddr), h.indexBytes);
  if (!WriteFileAtomically(path, out))
    std::fprintf(stderr, "[vk] cannot write the vertex-shader dump %s\n", path);
}

// Saves the registers of the first draw that has one of the six low clip-control bits set. This
// happens once per installed Config and is not tied to the captured frame. The flag is raised
// before the write, so a failed write is reported once and not repeated on later draws.
void ClipDump(const uint32_t* regs) {
  State& s = St();
  if (s.clipDumped || (regs[kClipControl] & 0x3F) == 0) return;
  s.clipDumped = true;
  char path[4096];
  std::snprintf(path, sizeof path, "%s/clipdraw_f%06llu.regs", s.cfg.captureDir.c_str(),
                static_cast<unsigned long long>(Frame()));
  std::string text;
  char line[32];
  // Registers that are zero are left out to keep the dump short, so an index missing from the file
  // means the value 0.
  for (uint32_t r = 0x2000; r <= 0x27FF; ++r) {
    if (regs[r] == 0) continue;
    std::snprintf(line, sizeof line, "%04X %08X\n", r, regs[r]);
    text += line;
  }
  if (!WriteFileAtomically(path, text)) {
    std::fprintf(stderr, "[vk] cannot write the clip-draw register dump %s\n", path);
    return;
  }
  std::fprintf(stderr, "[vk] clip-draw register dump -> %s\n", path);
}

// Prints the colour mask, blend control and chosen constants of the listed pixel shaders, once per
// distinct combination. The combination is remembered as a hash only, so a draw that repeats a
// known state costs a few folds and a lookup and prints nothing.
void Psbind(const uint32_t* regs, uint64_t psHash) {
  State& s = St();
  if (std::find(s.cfg.psbind.begin(), s.cfg.psbind.end(), psHash) == s.cfg.psbind.end()) return;
  const uint32_t mask = regs[kColorMask] & 15, blend = regs[kBlendControl];
  const uint32_t pb = regs[kPsConstReg] & 0x1FF;
  uint64_t h = kFnvBasis;
  auto fold = [&h](uint64_t v) { h = (h ^ v) * kFnvPrime; };
  fold(psHash);
  fold(mask);
  fold(blend);
  // The row wraps within the 512 constant rows: base 256 with row 255 reads row 511, and base 300
  // with row 255 reads 555 - 512 = 43. The printing loop below must use the same formula, or a
  // line would show values other than the ones hashed.
  for (uint32_t pc : s.cfg.psbindPc)
    for (int k = 0; k < 4; ++k) fold(regs[kAluConsts + 4 * ((pb + pc) & 0x1FF) + k]);
  // Known states leave before the limit is tested. The notice about the full set therefore appears
  // only when a new state is really turned away, and just once.
  if (s.psbindStates.count(h)) return;
  if (s.psbindStates.size() >= kPsbindKept) {
    if (!s.psbindFullTold) {
      s.psbindFullTold = true;
      std::fprintf(stderr,
                   "[psbind] %zu distinct states kept \xe2\x80\x94 later ones are not "
                   "printed\n",
                   kPsbindKept);
    }
    return;
  }
  s.psbindStates.insert(h);
  std::string line;
  char buf[160];
  std::snprintf(buf, sizeof buf, "[psbind] frame=%llu ps=%016llx mask=%X blend=%08X",
                static_cast<unsigned long long>(Frame()), static_cast<unsigned long long>(psHash),
                mask, blend);
  line = buf;
  for (uint32_t pc : s.cfg.psbindPc) {
    const uint32_t* v = regs + kAluConsts + 4 * ((pb + pc) & 0x1FF);
    std::snprintf(buf, sizeof buf, " c%u=(%g,%g,%g,%g)", pc, double(F(v[0])), double(F(v[1])),
                  double(F(v[2])), double(F(v[3])));
    line += buf;
  }
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

}  // namespace

// Dumps the raw guest bytes of each texture a listed pixel shader fetches. Only slots 0 to 31 with
// a known format are considered, and the file name carries size, format, tiling, pitch and byte
// order, because the bytes are written without conversion and could not be interpreted otherwise.
void DumpPixelTextures(uint8_t* base, const uint32_t* regs, const ShaderMeta& ps, uint64_t psHash) {
  State& s = St();
  if (std::find(s.cfg.texDumpPs.begin(), s.cfg.texDumpPs.end(), psHash) == s.cfg.texDumpPs.end())
    return;
  for (int32_t slot : ps.tfetchConsts) {
    if (slot < 0 || slot >= 32) continue;
    const xenos::TextureFetch f = xenos::DecodeTextureFetch(regs, uint32_t(slot));
    const TexFormatInfo* info = XenosTextureFormat(f.format);
    if (!info) continue;
    const TexGeometry g = TexGeometryFor(f, *info, false, false);
    const uint64_t address = kTexWindowBase | f.baseAddress;
    // A texture with no extent, or one that would run past the end of the window, is passed over,
    // because the write below reads g.span bytes from guest memory in one piece.
    if (g.span == 0 || address + g.span > kTexWindowEnd) continue;
    uint64_t key = kFnvBasis;
    // The shader hash is part of the key as it is part of the file name, so two listed shaders
    // that read the same texture get a dump each.
    for (uint64_t v : {psHash, address, uint64_t{f.width}, uint64_t{f.height}, uint64_t{f.format}})
      key = (key ^ v) * kFnvPrime;
    // The key is recorded before the write. A texture is thus attempted once per installed Config:
    // neither a failed write nor a later change of its contents produces another dump.
    if (!s.texDumped.insert(key).second) continue;
    char hash[20];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(psHash));
    char path[4096];
    std::snprintf(path, sizeof path, "%s/psdump_%s_%08X_%ux%u_fmt%u_tiled%u_pitchblk%u_end%u.bin",
                  s.cfg.texDumpDir.c_str(), hash, uint32_t(address), f.width, f.height, f.format,
                  unsigned(f.tiled), g.pitchBlocks, f.endian);
    if (!WriteFileAtomically(
            path, std::string(reinterpret_cast<const char*>(base + address), size_t(g.span)))) {
      std::fprintf(stderr, "[vk] cannot write the texture dump %s\n", path);
      continue;
    }
    TG_COUNT("texture: dumped for TG_VK_TEX_DUMP_PS");
  }
}

namespace {

void StateProbe(const uint32_t* regs, uint64_t vsHash, uint64_t psHash) {
  State& s = St();
  // The whole register words form the key, so a change of size alone also counts as a new pair.
  // The base is in the low 9 bits and the size starts at bit 12: 0x000FF100 prints base 256 and
  // size 255.
  const std::pair<uint32_t, uint32_t> w{regs[kVsConstReg], regs[kPsConstReg]};
  if (!s.windows.insert(w).second) return;
  std::fprintf(stderr,
               "[vkstate] constant windows #%zu: SQ_VS_CONST=%08X (base %u size %u) "
               "SQ_PS_CONST=%08X (base %u size %u) first at frame %llu draw %llu vs=%016llx "
               "ps=%016llx\n",
               s.windows.size(), w.first, w.first & 0x1FF, (w.first >> 12) & 0x1FF, w.second,
               w.second & 0x1FF, (w.second >> 12) & 0x1FF, static_cast<unsigned long long>(Frame()),
               static_cast<unsigned long long>(DrawNo()), static_cast<unsigned long long>(vsHash),
               static_cast<unsigned long long>(psHash));
}

void FetchProbe(const uint32_t* regs) {
  State& s = St();
  // The budget counts draws, not slots: each probed draw prints one line with its populated slots,
  // even when there are none.
  if (s.fetchProbed >= s.cfg.fetchProbe) return;
  ++s.fetchProbed;
  std::string line;
  char buf[96];
  std::snprintf(buf, sizeof buf,
                "[vkfetch] frame %llu draw %llu:", static_cast<unsigned long long>(Frame()),
                static_cast<unsigned long long>(DrawNo()));
  line = buf;
  for (uint32_t slot = 0; slot < 96; ++slot) {
    const uint32_t w0 = regs[kFetchConsts + 2 * slot], w1 = regs[kFetchConsts + 2 * slot + 1];
    // A slot counts as populated when its size field is not zero. The address is not considered,
    // so a leftover address with no size is not listed.
    if ((w1 & 0x3FFFFFC) == 0) continue;
    std::snprintf(buf, sizeof buf, " s%u=%08X+%u/e%u", slot, w0 & 0x1FFFFFFC, w1 & 0x3FFFFFC,
                  w1 & 3);
    line += buf;
  }
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

// The corners a three-vertex rectangle list is drawn from, as the streams step reads them.
void RectTrace(uint8_t* base, const Pm4Draw& draw, const uint32_t* regs) {
  State& s = St();
  if (draw.prim != 8 || s.rectTraced >= kRectTraceLines) return;
  ++s.rectTraced;
  const uint32_t bv = DrawSw().noIndxOffset ? 0 : regs[0x2102] & 0xFFFFFF;
  // These corners are printed unchanged whenever no index is read: for the half-rectangle switch,
  // for counts other than 3 and for an index buffer outside the window. The word in parentheses
  // tells these cases apart.
  uint32_t c[3] = {0, 1, 2};
  const char* how = "half";
  if (draw.indexCount == 3 && !DrawSw().rectHalf) {
    uint64_t ib = 0;
    if (draw.indexed && !IndexBytes(draw, ib)) {
      how = "index buffer outside the window";
    } else {
      const uint8_t* idx = draw.indexed ? base + draw.indexAddr : nullptr;
      // The base vertex is added after the index has been read, so stored indices 4, 5, 6 with
      // base 100 print as 104, 105, 106.
      for (uint32_t i = 0; i < 3; ++i)
        c[i] = ReadIndex(idx, i, draw.index32, DrawIndexEndian(draw), draw.indexed) + bv;
      how = draw.indexed ? "read from the indices" : "auto-index";
    }
  } else if (draw.indexCount != 3) {
    how = "expanded";
  }
  std::fprintf(stderr,
               "[vkrect] #%llu frame %llu draw %llu: count=%u indexed=%u base=%u corners %u %u %u "
               "(%s)\n",
               static_cast<unsigned long long>(s.rectTraced),
               static_cast<unsigned long long>(Frame()), static_cast<unsigned long long>(DrawNo()),
               draw.indexCount, unsigned(draw.indexed), bv, c[0], c[1], c[2], how);
}

// Reads dword k of a vertex in host order.
uint32_t StreamDword(const uint8_t* p, uint32_t endian) {
  uint32_t v;
  uint8_t b[4];
  CopySwapped(b, p, 4, endian);
  std::memcpy(&v, b, 4);
  return v;
}

void DrawProbe(uint8_t* base, const Pm4Draw& draw, const uint32_t* regs, const ShaderMeta& vs,
               uint64_t vsHash, uint64_t psHash) {
  State& s = St();
  const Config& c = s.cfg;
  // The cheap tests come before the search through the hash list, and the counter rises only after
  // all of them have passed. The budget is therefore spent only on draws that print something.
  if (s.probed >= c.drawProbeCount || draw.indexCount < c.drawProbeMinVerts ||
      Frame() < c.drawProbeMinFrame)
    return;
  if (std::find(c.drawProbeVs.begin(), c.drawProbeVs.end(), vsHash) == c.drawProbeVs.end()) return;
  ++s.probed;
  std::fprintf(stderr,
               "[vkprobe] #%llu frame %llu draw %llu vs=%016llx ps=%016llx prim=%u count=%u "
               "indexed=%u base=%u\n",
               static_cast<unsigned long long>(s.probed), static_cast<unsigned long long>(Frame()),
               static_cast<unsigned long long>(DrawNo()), static_cast<unsigned long long>(vsHash),
               static_cast<unsigned long long>(psHash), draw.prim, draw.indexCount,
               unsigned(draw.indexed), regs[0x2102] & 0xFFFFFF);
  const uint32_t vb = regs[kVsConstReg] & 0x1FF;
  for (uint32_t pc : c.drawProbePc) {
    const uint32_t* v = regs + kAluConsts + 4 * ((vb + pc) & 0x1FF);
    std::fprintf(stderr, "[vkprobe]   c%u = (%g, %g, %g, %g)\n", pc, double(F(v[0])),
                 double(F(v[1])), double(F(v[2])), double(F(v[3])));
  }
  PosStream pos;
  // The constants are already printed at this point, so a draw without a usable stream or stride
  // still gives its header and constant lines, just no vertices.
  if (!PositionStream(vs, regs, pos) || pos.attr->strideDwords <= 0) return;
  const uint32_t stride = uint32_t(pos.attr->strideDwords) * 4;
  // Clamped to 1 to 4 because the value array holds four floats; a format with more dwords shows
  // only its first four.
  const uint32_t comps =
      std::min<uint32_t>(4, std::max<uint32_t>(1, VertexFormatDwords(pos.attr->format)));
  uint64_t ib = 0;
  const bool haveIdx = IndexBytes(draw, ib);
  const uint8_t* stream = base + (0xA0000000u | pos.address);
  for (uint32_t k = 0; k < c.drawProbeVerts && k < draw.indexCount; ++k) {
    // An indexed draw whose index buffer cannot be read gets all ones here, which the test below
    // reports as outside the stream. A draw without indices simply uses its running number.
    const uint32_t i = draw.indexed ? (haveIdx ? ReadIndex(base + draw.indexAddr, k, draw.index32,
                                                           DrawIndexEndian(draw), true)
                                               : ~0u)
                                    : k;
    // Computed in 64 bits because a wild 32-bit index times the stride would wrap and could pass
    // the bounds test. Index 10 with stride 32 and an offset of 3 dwords gives byte 332.
    const uint64_t at = uint64_t{i} * stride + uint64_t(pos.attr->offsetDwords) * 4;
    if (i == ~0u || at + comps * 4 > pos.bytes) {
      std::fprintf(stderr, "[vkprobe]   v%u: index %u outside the stream\n", k, i);
      continue;
    }
    float v[4] = {};
    for (uint32_t d = 0; d < comps; ++d) v[d] = F(StreamDword(stream + at + 4 * d, pos.endian));
    std::fprintf(stderr, "[vkprobe]   v%u (index %u) = (%g, %g, %g, %g)\n", k, i, double(v[0]),
                 double(v[1]), double(v[2]), double(v[3]));
  }
}

bool FloatFormat(uint32_t format) {
  // 32-bit float formats: one, two, three and four components.
  return format == 36 || format == 37 || format == 57 || format == 38;
}

// Walks the index buffer once for its lowest and highest value, then holds that range against each
// direct attribute's stream. It reports ranges that reach past the end and NaN values inside. The
// cost grows with the index count of every draw, not only with what is printed.
void RangeCensus(uint8_t* base, const Pm4Draw& draw, const uint32_t* regs, const ShaderMeta& vs) {
  State& s = St();
  uint64_t ib = 0;
  if (!IndexBytes(draw, ib)) return;
  TG_COUNT("rangecensus: indexed draw walked");
  const uint32_t bv = DrawSw().noIndxOffset ? 0 : regs[0x2102] & 0xFFFFFF;
  const uint32_t endian = DrawIndexEndian(draw);
  const uint8_t* idx = base + draw.indexAddr;
  // Starting with lo above hi makes an index buffer that holds nothing but restart markers
  // recognisable afterwards, and such a draw is dropped.
  uint32_t lo = ~0u, hi = 0;
  // The restart marker is no vertex. Counted as one, it would push hi to 65535 for 16-bit indices
  // and report almost every strip as out of range.
  const uint32_t restart = draw.index32 ? 0xFFFFFFFFu : 0xFFFFu;
  for (uint32_t k = 0; k < draw.indexCount; ++k) {
    const uint32_t i = ReadIndex(idx, k, draw.index32, endian, true);
    if (i == restart) continue;
    lo = std::min(lo, i);
    hi = std::max(hi, i);
  }
  if (lo > hi) return;
  const uint64_t first = uint64_t{lo} + bv, last = uint64_t{hi} + bv;
  // One budget of 40 lines covers both kinds of message over all draws. The counters beside the
  // calls go on counting after it is used up, so the totals stay complete while the log stays
  // short.
  auto line = [&s](const char* fmt, auto... args) {
    if (s.rangeLines >= kRangeLines) return;
    ++s.rangeLines;
    std::fprintf(stderr, fmt, args...);
  };
  for (const VertexAttr& a : vs.attributes) {
    if (a.location < 0 || a.indirect || a.strideDwords <= 0) continue;
    const uint32_t slot = FetchSlot(a.fetchSlot);
    if (slot >= 96) continue;
    const uint32_t w0 = regs[kFetchConsts + 2 * slot], w1 = regs[kFetchConsts + 2 * slot + 1];
    const uint64_t bytes = w1 & 0x3FFFFFC;
    const uint32_t address = w0 & 0x1FFFFFFC;
    if (bytes == 0 || address + bytes > 0x1FFF0000u) continue;
    const uint64_t stride = uint64_t(a.strideDwords) * 4, element = uint64_t(a.offsetDwords) * 4;
    const uint32_t dwords = std::max<uint32_t>(1, VertexFormatDwords(a.format));
    // The last vertex must fit with its full stride: indices up to 99 at 32 bytes need 3200 bytes,
    // and a stream of 3196 is reported even if the attribute itself would still fit.
    if ((last + 1) * stride > bytes) {
      TG_COUNT("rangecensus: index values reach past a stream");
      line(
          "[range] frame %llu draw %llu: indices %llu..%llu reach past slot %u's %llu bytes "
          "(stride %llu)\n",
          static_cast<unsigned long long>(Frame()), static_cast<unsigned long long>(DrawNo()),
          static_cast<unsigned long long>(first), static_cast<unsigned long long>(last), slot,
          static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(stride));
    }
    if (!FloatFormat(a.format)) continue;
    const uint8_t* stream = base + (0xA0000000u | address);
    // At most 65536 vertices are searched for NaN per attribute, which bounds the cost of a draw
    // with a very wide index range. The walk takes every vertex between first and last, including
    // those no index names.
    const uint64_t walkEnd = std::min<uint64_t>(last, first + 65535);
    for (uint64_t v = first; v <= walkEnd; ++v) {
      const uint64_t at = v * stride + element;
      // Later vertices lie further on in the stream, so the first one that does not fit ends the
      // walk.
      if (at + uint64_t{dwords} * 4 > bytes) break;
      bool nan = false;
      for (uint32_t d = 0; d < dwords; ++d) {
        const uint32_t bits = StreamDword(stream + at + 4 * d, w1 & 3);
        // A NaN has all exponent bits set and a nonzero mantissa. 0x7FC00000 is one, while
        // 0x7F800000 is infinity and passes.
        nan = nan || ((bits & 0x7F800000u) == 0x7F800000u && (bits & 0x7FFFFFu) != 0);
      }
      if (!nan) continue;
      TG_COUNT("rangecensus: NaN bytes IN RANGE in a float attribute");
      line("[range] frame %llu draw %llu: vertex %llu of slot %u (location %d) holds a NaN\n",
           static_cast<unsigned long long>(Frame()), static_cast<unsigned long long>(DrawNo()),
           static_cast<unsigned long long>(v), slot, a.location);
      // One finding per attribute and draw is enough; otherwise a block of bad vertices would use
      // up the line budget at once.
      break;
    }
  }
}

// Applies the draw path's projection patch to a census's copy of c0 to c3, so that the census sees
// the transform as drawn. The rows pass through an integer array because the patch works on float
// bits. The two false arguments keep the extra run out of the memo and out of the outcome
// counters.
void PatchForCensus(float c[16], const uint32_t* regs) {
  uint32_t rows[16];
  std::memcpy(rows, c, 64);
  const uint32_t vb = regs[kVsConstReg] & 0x1FF;
  PatchVertexProjection(rows, regs + kAluConsts + 4 * vb, false, false);
  std::memcpy(c, rows, 64);
}

void CensusHooks(uint8_t* base, const Pm4Draw& draw, const uint32_t* regs, const ShaderMeta& vs) {
  // The initializer of a function-local static runs once, so the hooks are in place before the
  // first census call below and are not set again for later draws.
  static const bool hooked = [] {
    vcull::DrawHooks h;
    h.fetchSlot = &FetchSlot;
    h.patchProjection = &PatchForCensus;
    vcull::SetDrawHooks(h);
    return true;
  }();
  (void)hooked;
  const uint32_t vb = regs[kVsConstReg] & 0x1FF;
  const uint32_t* c = regs + kAluConsts + 4 * vb;
  const uint32_t depth = regs[kDepthControl] & 6;
  rtcensus::Draw d;
  d.prim = draw.prim;
  d.count = draw.indexCount;
  d.indexed = draw.indexed;
  d.index32 = draw.index32;
  d.indexAddr = draw.indexAddr;
  FovCensus(c, depth);
  RtGeometryCensus(c, depth, &vs, d, regs, base);
  VerticalWasteCensus(c, &vs, d, regs, base);
}

void PardrawCensus(const ShaderMeta& vs, const DrawConstBlocks& blocks) {
  State& s = St();
  auto add = [](DrawReport i, uint64_t n) {
    g_drawReport[i].fetch_add(n, std::memory_order_relaxed);
  };
  // The first draw of a frame counts the frame, so the other figures can be divided by it. The
  // start value of all ones lets frame 0 count as well.
  if (s.pdcFrame != Frame()) {
    s.pdcFrame = Frame();
    add(kRepPdcFrames, 1);
  }
  add(kRepPdcDraws, 1);
  // A block that the constant memo served needed no copy, so a draw adds 0, 1 or 2 here.
  add(kRepPdcConstCopies, uint64_t(!blocks.vsServed) + uint64_t(!blocks.psServed));
  add(kRepPdcFetchWalks, vs.attributes.size());
  add(kRepPdcSharedWrites, blocks.shared ? 1 : 0);
}

// Starts the census line if the current frame is the one being captured, and opens the file on
// that frame's first draw. lineWanted is cleared first, so text left by a draw that never reached
// CensusLineEnd is discarded instead of being written under a later draw.
void CensusLineBegin(const Pm4Draw& draw, const uint32_t* regs, uint64_t vsHash, uint64_t psHash) {
  State& s = St();
  s.lineWanted = false;
  CensusTarget t = g_targetFn ? g_targetFn() : RendererCensusTarget();
  if (t.frame == 0 || t.frame != Frame() || !t.file) return;
  if (!*t.file) {
    // After a failed open, the remaining draws of the frame return here, which avoids an attempt
    // and an error message for each of them.
    if (s.censusTriedFrame == Frame()) return;
    s.censusTriedFrame = Frame();
    const std::string path = CensusPathForFrame(s.cfg.censusPath, Frame());
    *t.file = std::fopen(path.c_str(), "w");
    if (!*t.file) {
      std::fprintf(stderr, "[vk] cannot write TG_VK_DRAW_CENSUS -> %s\n", path.c_str());
      return;
    }
    std::fprintf(
        *t.file,
        "# every draw of frame %llu. sN=<fetch slot> then the guest address, extent, "
        "format, and the bindless slot it resolved to.\n# slot=0 IS THE 1x1 WHITE DUMMY "
        "\xe2\x80\x94 a draw that covers a lot of screen and reads it is the thing to look "
        "for.\n",
        static_cast<unsigned long long>(Frame()));
  }
  // Tested after the file is open, so a captured frame whose draws are all too small still leaves
  // a file with its heading.
  if (draw.indexCount < s.cfg.censusMinVerts) return;
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "d%05llu prim=%u count=%u indexed=%u vs=%016llx ps=%016llx mc=%u mask=%X "
                "dc=%08X bc=%08X",
                static_cast<unsigned long long>(DrawNo()), draw.prim, draw.indexCount,
                unsigned(draw.indexed), static_cast<unsigned long long>(vsHash),
                static_cast<unsigned long long>(psHash), regs[kRegModeControl] & 7,
                regs[kColorMask] & 15, regs[kDepthControl], regs[kBlendControl]);
  s.text = buf;
  s.textOverflow = false;
  s.lineWanted = true;
}

void CensusLineEnd() {
  State& s = St();
  if (!s.lineWanted) return;
  // Cleared before the file is looked up, so the line is finished even if the target has no open
  // file by now, and a second call for the same draw writes nothing.
  s.lineWanted = false;
  CensusTarget t = g_targetFn ? g_targetFn() : RendererCensusTarget();
  if (!t.file || !*t.file) return;
  std::fprintf(*t.file, "%s%s\n", s.text.c_str(), s.textOverflow ? "  (text full)" : "");
  if (t.lines) ++*t.lines;
}

// The file's lines when it changed since the last look; at most one look a frame.
void TexFilterFileCheck() {
  State& s = St();
  if (s.fileChecked && s.fileCheckFrame == Frame()) return;
  s.fileChecked = true;
  s.fileCheckFrame = Frame();
  struct stat st {};
  int64_t sec = 0, nsec = 0;
  if (::stat(s.cfg.texFilterFile.c_str(), &st) == 0) {
    sec = st.st_mtim.tv_sec;
    nsec = st.st_mtim.tv_nsec;
  }
  // Seconds and nanoseconds are both compared, so two edits within the same second are still told
  // apart where the file system records the finer time.
  if (sec == s.fileSec && nsec == s.fileNsec) return;
  const bool first = s.fileSec < 0;
  s.fileSec = sec;
  s.fileNsec = nsec;
  std::string content;
  if (sec != 0 || nsec != 0) {
    if (FILE* f = std::fopen(s.cfg.texFilterFile.c_str(), "rb")) {
      char buf[4096];
      size_t n;
      // A filter file is a few lines: more than 64 KiB of it is not read.
      while (content.size() < (64u << 10) && (n = std::fread(buf, 1, sizeof buf, f)) > 0)
        content.append(buf, n);
      std::fclose(f);
    }
  }
  // For a file that has disappeared the content is empty, so both lists are replaced by empty ones
  // and filtering stops.
  const TexFilterLines lines = ParseTexFilterFile(content);
  s.fileOnly = ParseMatchList("TG_VK_TEX_FILTER_FILE only=", lines.only, 8, true, stderr);
  s.fileSkip = ParseMatchList("TG_VK_TEX_FILTER_FILE skip=", lines.skip, 8, true, stderr);
  // A file that does not exist at the first look is a normal start and stays silent. One that is
  // deleted later is announced, with empty lists.
  if (first && content.empty() && (sec == 0 && nsec == 0)) return;
  std::fprintf(stderr, "[vk] tex filter reloaded: only='%s' skip='%s'\n", lines.only.c_str(),
               lines.skip.c_str());
}
}  // namespace

// The whole State is replaced, so the sets of reported items and the line budgets start afresh
// with the new Config. Marking it as loaded keeps a later DrawDiag_LoadFromEnv from overwriting a
// Config that was set by hand.
void Set(const Config& c) {
  State& s = St();
  s = State{};
  s.cfg = c;
  g_loaded = true;
  g_drawDiagOn = c.any;
}

const Config& Get() { return St().cfg; }

// Unlike Set with an empty Config, this also clears the loaded mark, so the next
// DrawDiag_LoadFromEnv reads the environment again.
void Forget() {
  St() = State{};
  g_loaded = false;
  g_drawDiagOn = false;
}

void SetCensusTarget(CensusTargetFn fn) { g_targetFn = fn; }

}  // namespace drawdiag

void DrawDiag_LoadFromEnv() {
  if (drawdiag::g_loaded) return;
  drawdiag::Set(drawdiag::FromEnv(stderr));
}

// True lets the draw go on. The tests run in a fixed order and the first one that rejects is the
// one counted, so a draw that several switches would drop appears under a single name. The texture
// filters are not applied here; they need the first bound texture and have their own function.
bool DrawDiag_Filters(const Pm4Draw& draw, const uint32_t* regs, uint64_t vsHash, uint64_t psHash,
                      const PipelineKey& key) {
  using namespace drawdiag;
  const Config& c = St().cfg;
  char vs[20], ps[20];
  std::snprintf(vs, sizeof vs, "%016llx", static_cast<unsigned long long>(vsHash));
  std::snprintf(ps, sizeof ps, "%016llx", static_cast<unsigned long long>(psHash));
  if (!c.onlyVs.Empty() && !c.onlyVs.Matches(vs)) {
    TG_COUNT("draw: filtered out (TG_VK_ONLY_VS)");
    return false;
  }
  if (!c.skipVs.Empty() && c.skipVs.Matches(vs)) {
    TG_COUNT("draw: filtered out (TG_VK_SKIP_VS)");
    return false;
  }
  const uint32_t mc = key.modeControl, dc = regs[kDepthControl];
  if (c.skipLateActor) {
    // Drops draws in mode 5 that write no colour, except for one pixel shader, and also draws
    // whose depth control has only 0x20 of the bits in 0x74: 0x22 is dropped, 0x76 is not.
    if ((mc == 5 && key.colorMask == 0 && psHash != kLateActorPs) || (dc & 0x74) == 0x20) {
      TG_COUNT("draw: filtered out (TG_VK_SKIP_LATE_ACTOR)");
      return false;
    }
    const uint32_t br = regs[kScissorBr];
    // Nested under skipLateActor, as the announcement in FromEnv says. The scissor corner must
    // equal one of two complete register values, so a colour draw with any other corner stays.
    if (c.skipWorld && mc == 4 && key.colorMask != 0 && (br == 0x02D00500u || br == 0x02D00280u)) {
      TG_COUNT("draw: filtered out (TG_VK_SKIP_WORLD)");
      return false;
    }
  }
  if (c.skipDepthRect && draw.prim == 8 && mc == 5 && dc == 0x76) {
    TG_COUNT("draw: filtered out (TG_VK_SKIP_DEPTHRECT)");
    return false;
  }
  if (!c.onlyPs.Empty() && !c.onlyPs.Matches(ps)) {
    TG_COUNT("draw: filtered out (TG_VK_ONLY_PS)");
    return false;
  }
  // With the depth-only switch set, a matching pixel shader is skipped in mode 5 only and still
  // draws in other modes.
  if (!c.skipPs.Empty() && c.skipPs.Matches(ps) && (!c.skipPsDepthOnly || mc == 5)) {
    TG_COUNT("draw: filtered out (TG_VK_SKIP_PS)");
    return false;
  }
  // Reached only by draws that passed the filters above, so the pair counters describe what
  // remains and not what the guest submitted.
  if (c.shaderCensus) {
    char name[64];
    std::snprintf(name, sizeof name, "pair vs=%s ps=%s", vs, ps);
    TG_COUNT_NAMED(name);
  }
  return true;
}

void DrawDiag_Census(uint8_t* base, const Pm4Draw& draw, const uint32_t* regs, uint64_t vsHash,
                     uint64_t psHash, const ShaderMeta& vs, const ShaderMeta& ps,
                     const DrawConstBlocks& blocks) {
  using namespace drawdiag;
  State& s = St();
  const Config& c = s.cfg;
  if (c.vsCensus && s.vsSeen.insert(vsHash).second)
    std::fprintf(stderr,
                 "[vk] vs census: NEW vs=%016llx first bound at frame %llu (%zu distinct so far)\n",
                 static_cast<unsigned long long>(vsHash), static_cast<unsigned long long>(Frame()),
                 s.vsSeen.size());
  // Opens the line first, so that it is ready for text when this function returns.
  if (!c.censusPath.empty()) CensusLineBegin(draw, regs, vsHash, psHash);
  if (!c.captureDir.empty()) {
    const CensusTarget t = g_targetFn ? g_targetFn() : RendererCensusTarget();
    // The vertex-shader dump is limited to the captured frame by this test; frame 0 means that no
    // capture is armed.
    const bool captured = t.frame != 0 && t.frame == Frame();
    if (captured && !c.dumpVs.empty() &&
        std::find(c.dumpVs.begin(), c.dumpVs.end(), vsHash) != c.dumpVs.end())
      WriteVsDump(base, draw, regs, vs, vsHash, psHash);
    ClipDump(regs);
  }
  if (!c.psbind.empty()) Psbind(regs, psHash);
  if (!c.texDumpPs.empty()) DumpPixelTextures(base, regs, ps, psHash);
  if (c.stateProbe) StateProbe(regs, vsHash, psHash);
  if (c.fetchProbe) FetchProbe(regs);
  if (c.rectTrace) RectTrace(base, draw, regs);
  if (!c.drawProbeVs.empty()) DrawProbe(base, draw, regs, vs, vsHash, psHash);
  if (c.rangeCensus) RangeCensus(base, draw, regs, vs);
  if (c.censusHooks) CensusHooks(base, draw, regs, vs);
  if (c.pardrawCensus) PardrawCensus(vs, blocks);
}

// Null means that no line is being composed, which lets the caller skip formatting its part. The
// pointer refers to the State's own string, so what is appended comes out when CensusLineEnd
// writes the line.
std::string* DrawDiag_Text() {
  drawdiag::State& s = drawdiag::St();
  return s.lineWanted ? &s.text : nullptr;
}

// Set by whoever appends when the text no longer fits; the finished line then ends with "(text
// full)", so a shortened entry is not mistaken for a complete one.
bool* DrawDiag_TextOverflow() {
  drawdiag::State& s = drawdiag::St();
  return s.lineWanted ? &s.textOverflow : nullptr;
}

bool DrawDiag_TexFilters(const Pm4Draw&, const uint32_t*, uint64_t, uint64_t,
                         const TextureBindFirst& first) {
  using namespace drawdiag;
  State& s = St();
  // The line is written before the filters are consulted, so a draw that is dropped for its
  // texture still appears in the census, while one rejected earlier by DrawDiag_Filters does not.
  CensusLineEnd();
  const MatchList* only = &s.cfg.onlyTex;
  const MatchList* skip = &s.cfg.skipTex;
  // A filter file replaces both environment lists instead of adding to them, even when the file is
  // missing or empty.
  if (!s.cfg.texFilterFile.empty()) {
    TexFilterFileCheck();
    only = &s.fileOnly;
    skip = &s.fileSkip;
  }
  if (only->Empty() && skip->Empty()) return true;
  char tex[12];
  // Upper case and eight digits, the form the texture lists are parsed for; 0x1A2B000 prints as
  // "01A2B000" and is hit by the entry "A2B".
  std::snprintf(tex, sizeof tex, "%08X", first.base);
  if (!only->Empty() && !only->Matches(tex)) {
    TG_COUNT("draw: filtered out (TG_VK_ONLY_TEX)");
    return false;
  }
  if (!skip->Empty() && skip->Matches(tex)) {
    TG_COUNT("draw: filtered out (TG_VK_SKIP_TEX)");
    return false;
  }
  return true;
}

// True when this draw is to be painted with its index: the switch is set, the capture asked for it
// and its frame is the current one. The first such draw also raises drawIdActive, which limits the
// log message to one while the flag stays up.
bool DrawDiag_DrawIdArmed() {
  using namespace drawdiag;
  State& s = St();
  if (!s.cfg.drawId || !R) return false;
  const CensusTarget t = g_targetFn ? g_targetFn() : RendererCensusTarget();
  if (!t.drawId || t.frame == 0 || t.frame != R->frameNo) return false;
  if (!g_drawFrame.drawIdActive) {
    g_drawFrame.drawIdActive = true;
    std::fprintf(stderr, "[vk] DRAW-ID: frame %llu is drawn as draw indices\n",
                 static_cast<unsigned long long>(R->frameNo));
  }
  TG_COUNT("draw: painted its INDEX (TG_VK_DRAW_ID)");
  return true;
}

// With profiling on, an outer scope on the "other" phase is held for the object's lifetime and the
// draw is counted. With profiling off the object does nothing, and Enter tests the same flag.
DrawPhases::DrawPhases() {
  if (!g_profileOn) return;
  outer_.emplace(&g_prof.phase[frametiming::kOther]);
  ++g_prof.phase[frametiming::kDrawCount];
  static uint64_t scratch = 0;
  // The extra scopes book their time to a scratch value, so they add the cost of a scope to the
  // draw without adding to a phase's figure directly.
  for (uint32_t i = 0; i < g_sw.profileExtraScopes; ++i) ProfScope empty(&scratch);
}

// Moves the draw on to another phase. The previous inner scope is closed before the next one
// opens, so a DrawPhases object has at most one inner phase running, which lasts until the next
// call or the object's end.
void DrawPhases::Enter(int phase) {
  if (!g_profileOn) return;
  inner_.reset();
  inner_.emplace(&g_prof.phase[phase]);
}
