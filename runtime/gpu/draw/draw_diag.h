// The draw path's diagnostic switches: draw filters, the per-frame draw census file, the
// constant and register dumps, the probes and the census hooks. Each is read once; while none
// is set the draw path pays one flag test per site and allocates nothing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/gpu/vulkan/profile_internal.h"

struct DrawConstBlocks;
struct PipelineKey;
struct Pm4Draw;
struct ShaderMeta;
struct TextureBindFirst;

namespace drawdiag {

// Hex-digit texts matched as substrings of a printed value ("%016llx" hashes, "%08X"
// addresses). An empty list matches nothing.
struct MatchList {
  std::vector<std::string> items;
  bool Empty() const { return items.empty(); }
  bool Matches(const char* printed) const;
};
// A comma-separated list of hex-digit texts of 1 to `maxDigits` digits (an optional "0x" is
// dropped, case folded to the printed form's). A bad entry is named once on `warn` and left
// out; blanks around entries are allowed.
MatchList ParseMatchList(const char* name, std::string_view text, size_t maxDigits, bool upper,
                         FILE* warn);
// A comma-separated list of numbers in [0, max]: decimal, or hex after "0x". A bad entry is
// named once on `warn` and left out.
std::vector<uint32_t> ParseNumberList(const char* name, std::string_view text, uint32_t max,
                                      FILE* warn);
// A comma-separated list of 64-bit shader hashes, hex with or without "0x". A bad entry is
// named once on `warn` and left out.
std::vector<uint64_t> ParseHashList(const char* name, std::string_view text, FILE* warn);

// The texture filter file's two lines; every other line is ignored. A later line of the same
// kind replaces an earlier one; a trailing carriage return is dropped.
struct TexFilterLines {
  std::string only, skip;
};
TexFilterLines ParseTexFilterFile(std::string_view content);

// The census file of frame `frame`: "_f" and the number inserted before the extension of the
// path's last component, or appended when it has none.
std::string CensusPathForFrame(const std::string& path, uint64_t frame);

// The 64-byte header of a vertex-shader dump file (little-endian).
struct VsDumpHeader {
  char magic[4] = {'V', 'S', 'D', 'P'};
  uint16_t version = 1;
  uint16_t flags = 0;  // bit 0 indexed, bit 1 32-bit indices
  uint64_t frame = 0, draw = 0, vsHash = 0, psHash = 0;
  uint16_t prim = 0, indexEndian = 0;
  uint32_t count = 0, baseVertex = 0;
  uint32_t strideBytes = 0;  // the position stream's stride, 0 when it has none
  uint32_t positionBytes = 0, indexBytes = 0;
};
static_assert(sizeof(VsDumpHeader) == 64);

// Everything the switches hold, as read from the environment.
struct Config {
  MatchList onlyVs, skipVs, onlyPs, skipPs, onlyTex, skipTex;
  bool skipPsDepthOnly = false, skipLateActor = false, skipWorld = false, skipDepthRect = false;
  std::string texFilterFile;
  bool vsCensus = false, shaderCensus = false;
  std::string censusPath;  // the draw census (TG_VK_DRAW_CENSUS or the capture directory's)
  uint32_t censusMinVerts = 0;
  std::string captureDir;  // TG_CAPTURE_KEY: the clip-draw register dump and the VS dumps
  std::vector<uint64_t> psbind;
  std::vector<uint32_t> psbindPc;
  std::vector<uint64_t> dumpVs;
  uint32_t dumpVerts = 0;  // 0: the whole position stream
  std::string texDumpDir;
  std::vector<uint64_t> texDumpPs;
  bool stateProbe = false, rectTrace = false, rangeCensus = false, pardrawCensus = false;
  uint32_t fetchProbe = 0;  // draws whose fetch slots are listed
  std::vector<uint64_t> drawProbeVs;
  uint32_t drawProbeMinVerts = 0, drawProbeCount = 3, drawProbeVerts = 4;
  uint64_t drawProbeMinFrame = 0;
  std::vector<uint32_t> drawProbePc;
  bool drawId = false;       // TG_VK_DRAW_ID with a census the capture arms
  bool censusHooks = false;  // one of the field-of-view, geometry or vertical-waste censuses
  bool any = false;          // set when any of the above is armed
};
// Reads every switch, announcing each set one once on `out`.
Config FromEnv(FILE* out);
// Replaces the switches and forgets every diagnostic's state (tests).
void Set(const Config& c);
const Config& Get();
// Back to unread: the next draw path start reads the environment again (tests).
void Forget();

// TG_VK_TEX_DUMP_PS: the raw guest bytes of each texture a listed pixel shader fetches, once
// per (shader, address, extent, format), into TG_VK_TEX_DUMP's directory.
void DumpPixelTextures(uint8_t* base, const uint32_t* regs, const ShaderMeta& ps, uint64_t psHash);

// Where the draw census goes: the frame the capture armed, and its file and line count.
struct CensusTarget {
  uint64_t frame = 0;  // 0: no census frame armed
  FILE** file = nullptr;
  uint64_t* lines = nullptr;
  bool drawId = false;  // the capture asked for this frame's draw-ID map
};
using CensusTargetFn = CensusTarget (*)();
// Null: the renderer's own capture.
void SetCensusTarget(CensusTargetFn fn);

}  // namespace drawdiag

// Set once any diagnostic switch is armed: the draw path's one test per site.
extern bool g_drawDiagOn;
inline bool DrawDiag_On() { return g_drawDiagOn; }
// Reads the switches from the environment, once per process (the draw path's first use).
void DrawDiag_LoadFromEnv();

// Step 9 filters and step 10's shader-pair census: false skips the draw.
bool DrawDiag_Filters(const Pm4Draw& draw, const uint32_t* regs, uint64_t vsHash, uint64_t psHash,
                      const PipelineKey& key);
// Step 14: the census file, dumps, probes and census hooks; changes nothing drawn.
void DrawDiag_Census(uint8_t* base, const Pm4Draw& draw, const uint32_t* regs, uint64_t vsHash,
                     uint64_t psHash, const ShaderMeta& vs, const ShaderMeta& ps,
                     const DrawConstBlocks& blocks);
// The per-draw text the texture binder appends to, and its overflow flag; null while no census
// line is being composed for this draw.
std::string* DrawDiag_Text();
bool* DrawDiag_TextOverflow();
// Step 16: the census line and the texture filters; false skips the draw.
bool DrawDiag_TexFilters(const Pm4Draw& draw, const uint32_t* regs, uint64_t vsHash,
                         uint64_t psHash, const TextureBindFirst& first);

// The draw-ID paint of the capture frame (TG_VK_DRAW_ID): true while this frame's draws are to
// be drawn as their indices; the first such draw marks the frame as painted.
bool DrawDiag_DrawIdArmed();

// TG_VK_PROFILE's scopes of one draw: the draw runs under the `other` phase, and `Enter` closes
// the current step's phase and opens the next one's; the last closes with the object. While
// profiling is off each call is one flag test. TG_VK_PROFILE_EXTRA_SCOPES adds that many empty
// scopes per draw, whose cost lands in `other` alone (the instrument's positive control).
class DrawPhases {
 public:
  DrawPhases();
  void Enter(int phase);

 private:
  std::optional<ProfScope> outer_, inner_;
};
