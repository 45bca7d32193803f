// The generated program's frame: prologue with the constant bindings, the entry point's
// inputs and outputs, register set-up, the control-flow walk and the stage epilogues.
#include "runtime/shader/recompiler.h"

#include <algorithm>
#include <cstdio>

namespace {
// Turns a shader container's microcode into HLSL text, appended to one output buffer. The sized
// recompile reads the container's tables, then writes the constant and sampler bindings, the
// signature of main and the register declarations, and lastly calls Walk. Walk turns control flow
// into statements, hands ALU and fetch words to the instruction overloads and has Epilogue finish
// each ending exec. Names of constants, samplers, elements and exports are recorded before Walk
// runs. These members are added to and not cleared here, so a second run on the same object would
// mix two shaders.
constexpr const char* kUsageVariables[14] = {
    "Position", "BlendWeight", "BlendIndices", "Normal", "PointSize", "TexCoord", "Tangent",
    "Binormal", "TessFactor",  "PositionT",    "Color",  "Fog",       "Depth",    "Sample"};
// The three tables share one index, the usage number, which is also what UsageLocation switches
// on: 5 is TEXCOORD and 10 is COLOR in each. A change of order has to be made in all of them.
constexpr const char* kUsageSemantics[14] = {
    "POSITION", "BLENDWEIGHT", "BLENDINDICES", "NORMAL", "PSIZE", "TEXCOORD", "TANGENT",
    "BINORMAL", "TESSFACTOR",  "POSITIONT",    "COLOR",  "FOG",   "DEPTH",    "SAMPLE"};
// The type also decides which inputs join the NaN check, since recompile collects float4 ones and
// isnan means nothing for uint4.
constexpr const char* kUsageTypes[14] = {"float4", "float4", "uint4",  "uint4",  "float4",
                                         "float4", "uint4",  "uint4",  "float4", "float4",
                                         "float4", "float4", "float4", "float4"};

// Vertex input location of a (usage, index) pair, or -1 when the pair has none.
int UsageLocation(uint32_t usage, uint32_t index) {
  switch (usage) {
    case 0:
      return index == 0 ? 0 : index == 1 ? 15 : -1;
    case 3:
      return index == 0 ? 1 : -1;
    case 6:
      return index == 0 ? 2 : -1;
    case 7:
      return index == 0 ? 3 : -1;
    case 5:
      // Texture coordinates take three runs around the locations 8..11, which colours and blend
      // inputs use: 0..3 give 4..7, 4..7 give 12..15 and 8..23 give 16..31. BuildMetaJson writes
      // the same numbers for its attributes, so the two must change together.
      if (index <= 3) return static_cast<int>(4 + index);
      if (index <= 7) return static_cast<int>(12 + index - 4);
      if (index <= 23) return static_cast<int>(16 + index - 8);
      return -1;
    case 10:
      return index == 0 ? 8 : index == 1 ? 11 : -1;
    case 2:
      return index == 0 ? 9 : -1;
    case 1:
      return index == 0 ? 10 : -1;
    default:
      return -1;
  }
}

struct Interp {
  const char* variable;
  const char* semantic;
  uint32_t index;
};
// The 18 stage-linking variables: TEXCOORD0..15, COLOR0, COLOR1.
Interp Interpolator(unsigned i) {
  // Callers stay below 18, so 16 and 17 become COLOR0 and COLOR1.
  if (i < 16) return {"TexCoord", "TEXCOORD", i};
  return {"Color", "COLOR", i - 16};
}

// SV_Position lies at pixel centres, so taking off 0.5 gives whole pixel numbers: 10.5 becomes 10.
// The sign of x carries the facing, negative on back faces.
constexpr const char* kPixelPosition =
    "float4((iPos.xy - 0.5) * float2(iFace ? 1.0 : -1.0, 1.0), 0.0, 0.0)";

// The opcodes whose instruction carries an address, a count and a sequence field, and so points at
// ALU and fetch instructions.
bool IsExecKind(uint32_t op) { return (op >= 1 && op <= 6) || op == 13 || op == 14; }

// The container header's own words, for the forms that take the size from it.
uint32_t Be32Unbounded(const uint8_t* p, size_t at) {
  // No bounds check: this runs before the container's size is known, so the caller must supply at
  // least the first 12 bytes.
  p += at;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint64_t CfBits(uint64_t v, unsigned lo, unsigned n) {
  // Fields are counted from bit 0 of a 48-bit instruction; (44, 4) is the opcode in its top four
  // bits. The width must stay below 64 for the shift to be defined.
  return (v >> lo) & ((uint64_t{1} << n) - 1);
}

// The loop end that closes the loop starting at `start` (loops nest as the structured form
// writes them), or cfs.size() when none does.
size_t LoopEndOf(const std::vector<uint64_t>& cfs, size_t start) {
  // Depth counts inner loops still open. For the opcodes 7, 7, 8, 8 from index 0, the end at 2
  // only brings depth back to 0 and the end at 3 is returned.
  unsigned depth = 0;
  for (size_t j = start + 1; j < cfs.size(); ++j) {
    const uint64_t op = CfBits(cfs[j], 44, 4);
    if (op == 7) ++depth;
    if (op == 8 && depth-- == 0) return j;
  }
  return cfs.size();
}
}  // namespace

// "{}" takes the next part and "{2}" the part with that number, without moving the automatic
// counter. A number past the last part prints nothing. Braces that hold anything but digits, or
// never close, are copied as they are, which lets callers print the braces of the generated code.
void StringBuffer::Format(std::string_view fmt, const std::string* parts, size_t n) {
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '{') {
      const size_t close = fmt.find('}', i);
      if (close != std::string_view::npos) {
        const std::string_view inner = fmt.substr(i + 1, close - i - 1);
        size_t index = next;
        bool ok = true;
        if (!inner.empty()) {
          index = 0;
          for (char c : inner) {
            if (c < '0' || c > '9') ok = false;
            index = index * 10 + static_cast<size_t>(c - '0');
          }
        } else {
          ++next;
        }
        if (ok) {
          if (index < n) out += parts[index];
          i = close;
          continue;
        }
      }
    }
    out.push_back(fmt[i]);
  }
}

// Out-of-range reads give 0, so the table parsing can follow offsets from the container without
// checking each one. Comparing size_ - at, once at is known to be within size_, avoids the
// overflow that at + 4 could have.
uint32_t ShaderRecompiler::Be32(size_t at) const {
  if (at > size_ || size_ - at < 4) return 0;
  return (uint32_t{c_[at]} << 24) | (uint32_t{c_[at + 1]} << 16) | (uint32_t{c_[at + 2]} << 8) |
         c_[at + 3];
}
uint16_t ShaderRecompiler::Be16(size_t at) const {
  if (at > size_ || size_ - at < 2) return 0;
  return static_cast<uint16_t>((c_[at] << 8) | c_[at + 1]);
}
// Ends at a zero byte, at the container's end or after 256 characters, and is empty when the
// offset lies outside.
std::string ShaderRecompiler::CString(size_t at) const {
  std::string s;
  for (size_t i = at; i < size_ && c_[i] && s.size() < 256; ++i)
    s.push_back(static_cast<char>(c_[i]));
  return s;
}
// Word 24 holds the offset of the stage block. The block's first word is the microcode's offset,
// counted from the position given by word 4.
size_t ShaderRecompiler::UcodeStart() const { return size_t{Be32(4)} + Be32(Be32(24)); }
size_t ShaderRecompiler::UcodeBytes() const {
  const size_t start = UcodeStart();
  const size_t declared = Be32(size_t{Be32(24)} + 4);
  if (start >= size_) return 0;
  // The declared length is cut to what the container holds. The test above keeps the subtraction
  // from wrapping.
  return std::min(declared, size_ - start);
}
uint32_t ShaderRecompiler::UcodeWord(size_t index) const {
  const size_t bytes = UcodeBytes();
  if (index >= bytes / 4) return 0;
  return Be32(UcodeStart() + 4 * index);
}

// Control flow comes first and states no length of its own, so its end is found from the lowest
// address an exec points at. Addresses count 12-byte units: if the lowest is 2, the end is byte
// 24, which leaves two units with four control-flow instructions. The limit shrinks while the loop
// runs, so instruction bodies are not read as control flow.
size_t ShaderRecompiler::ProgramEnd() const {
  const size_t bytes = UcodeBytes();
  size_t end = bytes;
  for (size_t t = 0; 12 * t < end && 12 * t + 12 <= bytes; ++t) {
    const uint32_t w0 = UcodeWord(3 * t), w1 = UcodeWord(3 * t + 1), w2 = UcodeWord(3 * t + 2);
    // Three words pack two 48-bit instructions: the first is w0 and the low half of w1, the second
    // the high half of w1 and all of w2.
    const uint64_t cf[2] = {w0 | (uint64_t{w1 & 0xFFFF} << 32), (w1 >> 16) | (uint64_t{w2} << 16)};
    for (uint64_t ins : cf) {
      // Address 0 is skipped, as it would put the end at 0 and leave no program.
      const uint32_t address = static_cast<uint32_t>(CfBits(ins, 0, 12));
      if (IsExecKind(static_cast<uint32_t>(CfBits(ins, 44, 4))) && address != 0)
        end = std::min(end, size_t{12} * address);
    }
  }
  return end;
}

// Gathers the constants that texture fetches use. Prologue then takes out those the constant table
// names, and the rest get made-up names. A container other than the current one is adopted, with
// its size taken from its header.
void ShaderRecompiler::collectUndeclaredSamplers(const uint8_t* container) {
  if (container != c_) {
    c_ = container;
    size_ = size_t{Be32Unbounded(container, 4)} + Be32Unbounded(container, 8);
  }
  const size_t end = ProgramEnd();
  const size_t bytes = UcodeBytes();
  for (size_t t = 0; 12 * t < end && 12 * t + 12 <= bytes; ++t) {
    const uint32_t w0 = UcodeWord(3 * t), w1 = UcodeWord(3 * t + 1), w2 = UcodeWord(3 * t + 2);
    const uint64_t cf[2] = {w0 | (uint64_t{w1 & 0xFFFF} << 32), (w1 >> 16) | (uint64_t{w2} << 16)};
    for (uint64_t ins : cf) {
      if (!IsExecKind(static_cast<uint32_t>(CfBits(ins, 44, 4)))) continue;
      const uint32_t address = static_cast<uint32_t>(CfBits(ins, 0, 12));
      const uint32_t count = static_cast<uint32_t>(CfBits(ins, 12, 3));
      const uint32_t seq = static_cast<uint32_t>(CfBits(ins, 16, 12));
      for (uint32_t p = 0; p < count; ++p) {
        // The sequence has two bits for each instruction, and the low one marks a fetch: with
        // binary 0100, instruction 1 is a fetch and instruction 0 is not.
        if (!((seq >> (2 * p)) & 1)) continue;
        const uint32_t fw0 = UcodeWord(3 * size_t{address + p});
        // A zero in the low five bits is a vertex fetch, which has no sampler. The texture
        // constant sits in bits 20..24.
        if ((fw0 & 31) != 0) unnamedSamplers.insert((fw0 >> 20) & 31);
      }
    }
  }
}

// Binds a sampler name to its descriptor indices by way of macros, one for each texture dimension
// and one for the sampler. Entries are 4 bytes apart, so constant 3 reads offset 12 for 2D, 76 for
// 3D, 140 for Cube, 300 for 1D and 204 for the sampler.
void ShaderRecompiler::SamplerMacros(const std::string& name, uint32_t s) {
  static constexpr struct {
    const char* dim;
    uint32_t base;
  } kDims[4] = {{"2D", 0}, {"3D", 64}, {"Cube", 128}, {"1D", 288}};
  // The index tables hold 16 entries each: a higher constant would read the next table or
  // other fields of the block, so it binds the dummy at index 0.
  const bool inTable = s < 16;
  // Warns once per recompiler, so a shader with several high constants reports just the first.
  if (!inTable && !warnedHighSampler_) {
    warnedHighSampler_ = true;
    std::fprintf(stderr,
                 "[xenos-hlsl] texture fetch constant %u has no descriptor-index entry; it "
                 "reads the dummy texture\n",
                 s);
  }
  for (const auto& d : kDims) {
    if (inTable)
      line(0, "#define {}_Texture{}DescriptorIndex XeLoadSharedU32({}u)", name, d.dim,
           d.base + 4 * s);
    else
      line(0, "#define {}_Texture{}DescriptorIndex 0u", name, d.dim);
  }
  if (inTable)
    line(0, "#define {}_SamplerDescriptorIndex XeLoadSharedU32({}u)", name, 192 + 4 * s);
  else
    line(0, "#define {}_SamplerDescriptorIndex 0u", name);
}

void ShaderRecompiler::recompile(const uint8_t* container, const std::string_view& include) {
  recompile(container, size_t{Be32Unbounded(container, 4)} + Be32Unbounded(container, 8), include);
}

void ShaderRecompiler::Prologue(const std::string_view& include) {
  // Written ahead of the include text, so that a test of this macro in there sees it.
  if (!pixelStage) out += "#define XENOS_VERTEX_SHADER\n";
  out.append(include.data(), include.size());
  out += "\n";
  // Must precede the table loop, which erases from this set the samplers that have a name.
  collectUndeclaredSamplers(c_);
  out += "#ifdef __spirv__\n\n";
  const size_t table = ctabBase;
  // The cap bounds the loop when the count is nonsense; the loop also stops at the first record
  // that does not fit in the container.
  const uint32_t count = std::min<uint32_t>(Be32(table + 12), 4096);
  const size_t records = table + Be32(table + 16);
  for (uint32_t k = 0; k < count; ++k) {
    // A record is 20 bytes, and its name offset counts from the table's base, not from the
    // container's start.
    const size_t rec = records + 20 * size_t{k};
    if (rec + 20 > size_) break;
    const std::string name = CString(table + Be32(rec));
    const uint32_t set = Be16(rec + 4), reg = Be16(rec + 6), n = Be16(rec + 8);
    if (set == 2) {
      const char* stage = pixelStage ? "Pixel" : "Vertex";
      // A constant spanning several registers becomes a macro with an index. With register 8 and a
      // count of 4, index 2 reads register 10.
      if (n >= 2)
        line(0, "#define {}(INDEX) XeConstF4(g_PushConstants.{}ShaderConstants, {} + (INDEX))",
             name, stage, reg);
      else
        line(0, "#define {} XeConstF4(g_PushConstants.{}ShaderConstants, {})", name, stage, reg);
      // Each covered register maps to the same entry, which keeps the first register and the
      // count. A count of 0 is taken as 1.
      for (uint32_t r = reg; r < reg + std::max<uint32_t>(n, 1) && r < 65536; ++r)
        constantsByRegister[r] = ConstantInfo{name, reg, n};
      out += "\n";
    } else if (set == 3) {
      SamplerMacros(name, reg);
      samplerNames[reg] = name;
      unnamedSamplers.erase(reg);
      out += "\n";
    }
  }
  // What is left was fetched from but has no name in the table, so constant 5 is bound as "s5".
  for (uint32_t s : unnamedSamplers) {
    SamplerMacros("s" + std::to_string(s), s);
    out += "\n";
  }
  out += "#endif\n\n";
}

void ShaderRecompiler::recompile(const uint8_t* container, size_t size,
                                 const std::string_view& include) {
  c_ = container;
  size_ = size;
  // The low bit of the first word tells the stages apart: clear for pixel, set for vertex.
  pixelStage = (Be32(0) & 1) == 0;
  ctabBase = Be32(16) + 4;
  const size_t block = Be32(24);
  const uint32_t interpCount = (Be32(block + 20) >> 5) & 31;
  std::vector<uint32_t> interps;
  std::vector<VertexElement> elements;
  if (pixelStage) {
    for (uint32_t k = 0; k < interpCount; ++k) interps.push_back(Be32(block + 32 + 4 * size_t{k}));
  } else {
    // The element list starts after nine fixed words and a further number of words given by the
    // block. The interpolators follow right after the elements, so both loops depend on the same
    // n.
    const size_t first = block + 4 * (9 + size_t{Be32(block + 24)});
    const uint32_t n = std::min<uint32_t>(Be32(block + 28), 4096);
    for (uint32_t k = 0; k < n; ++k) {
      const uint32_t w = Be32(first + 4 * size_t{k});
      // Packs the fetch address, usage and usage index: 0x00025007 is address 7, usage 5 and index
      // 2, which is TEXCOORD2.
      elements.push_back({w & 0xFFF, (w >> 12) & 15, (w >> 16) & 0xFF});
    }
    for (uint32_t k = 0; k < interpCount; ++k) interps.push_back(Be32(first + 4 * (size_t{n} + k)));
  }
  Prologue(include);

  out += "void main(\n";
  std::set<std::pair<uint32_t, uint32_t>> seenPairs;
  if (!pixelStage) {
    for (const VertexElement& e : elements) {
      // Recorded before the duplicate test, because several fetches may read the same input and
      // each address needs its element. The parameter itself may be declared just once.
      elementsByAddress.emplace(e.address, e);
      if (!seenPairs.insert({e.usage, e.index}).second) continue;
      const uint32_t u = e.usage < 14 ? e.usage : 13;
      const int loc = UsageLocation(e.usage, e.index);
      out += "\t";
      if (loc >= 0) print("[[vk::location({})]] ", loc);
      print("in {0} i{1}{2} : {3}{2},\n", kUsageTypes[u], kUsageVariables[u], e.index,
            kUsageSemantics[u]);
      if (std::string(kUsageTypes[u]) == "float4")
        nanCheckInputs.push_back(std::string("i") + kUsageVariables[u] + std::to_string(e.index));
    }
    out += "\tin uint iVertexId : SV_VertexID,\n\tout float4 oPos : SV_Position";
    // All 18 are declared whether used or not, and the pixel stage does the same, so the outputs
    // of one stage line up with the inputs of the other.
    for (unsigned i = 0; i < 18; ++i) {
      const Interp it = Interpolator(i);
      print(",\n\tout float4 o{0}{1} : {2}{1}", it.variable, it.index, it.semantic);
    }
    out +=
        "\n#ifdef XE_USER_CLIP_PLANES\n"
        "\t, out float4 oClipA : SV_ClipDistance0, out float2 oClipB : SV_ClipDistance1\n"
        "#endif\n";
  } else {
    out += "\tin float4 iPos : SV_Position,\n";
    for (unsigned i = 0; i < 18; ++i) {
      const Interp it = Interpolator(i);
      print("\tin float4 i{0}{1} : {2}{1},\n", it.variable, it.index, it.semantic);
    }
    out += "\tin bool iFace : SV_IsFrontFace";
    // Bits 0..3 select the colour targets and bit 4 the depth output. Flags of 0x11 give oC0 and
    // oDepth.
    const uint32_t flags = Be32(block + 28);
    for (unsigned t = 0; t < 4; ++t)
      if (flags & (1u << t)) print(",\n\tout float4 oC{0} : SV_Target{0}", t);
    if (flags & 0x10) out += ",\n\tout float oDepth : SV_Depth";
    out += "\n";
  }
  out += ")\n{\n";
  indent = 1;

  // All 32 are declared because the loop instructions name their constant with a five-bit field.
  for (unsigned n = 0; n < 32; ++n) line(1, "int4 i{0} = LoopConstant({0});", n);
  out += "\n";
  bool set[64] = {};
  std::vector<uint32_t> interpolated;
  for (uint32_t w : interps) {
    // 0x153 means index 3, usage 5, register 1. In a pixel shader that starts r1 from iTexCoord3;
    // in a vertex shader it names export 1 oTexCoord3.
    const uint32_t idx = w & 15, usage = (w >> 4) & 15, r = (w >> 8) & 15;
    const char* var = usage < 14 ? kUsageVariables[usage] : "Sample";
    if (pixelStage) {
      // The first interpolator to claim a register wins, since declaring the register twice would
      // not compile.
      if (set[r]) continue;
      line(1, "float4 r{0} = ((g_ParamGenMask & (1u << {0}u)) != 0u) ? {1} : i{2}{3};", r,
           kPixelPosition, var, idx);
      set[r] = true;
      interpolated.push_back(r);
    } else {
      exportNames[r] = std::string("o") + var + std::to_string(idx);
    }
  }
  if (!pixelStage) {
    for (unsigned i = 0; i < 18; ++i) {
      const Interp it = Interpolator(i);
      // HLSL wants every output assigned, and the microcode may write only some of them.
      line(1, "o{}{} = 0.0;", it.variable, it.index);
    }
    out += "#ifdef XE_USER_CLIP_PLANES\n";
    line(1, "oClipA = 0.0;");
    line(1, "oClipB = 0.0;");
    out += "#endif\n";
  }
  out += "#ifdef XE_FLOOR_PAINT\n";
  line(1, "bool xe_floor = false;");
  out += "#endif\n";
  if (pixelStage) {
    out +=
        "#ifdef XE_NAN_IN_PAINT\n#ifndef XE_NAN_IN_PAINT_FORCE\n"
        "#define XE_NAN_IN_PAINT_FORCE 0\n#endif\n";
    // Tested here, ahead of the translated body, because later instructions may overwrite the
    // registers. Epilogue reads the result.
    out += "\tbool xe_nanin = (XE_NAN_IN_PAINT_FORCE) != 0";
    for (uint32_t r : interpolated) print(" || any(isnan(r{}))", r);
    out += ";\n#endif\n";
  }
  // This byte of the block names the register that starts with the pixel position. The index is
  // held to the last byte of the container.
  const uint32_t posReg = pixelStage ? c_[std::min(block + 14, size_ ? size_ - 1 : 0)] : 0;
  for (unsigned r = 0; r < 64; ++r) {
    // Registers already declared from an interpolator are passed over, and the others get a start
    // value here.
    if (set[r]) continue;
    if (pixelStage && r == posReg)
      line(1, "float4 r{} = {};", r, kPixelPosition);
    else if (!pixelStage && r == 0)
      line(1, "float4 r0 = XeVertexSeed(iVertexId);");
    else
      line(1, "float4 r{} = 0.0;", r);
  }
  line(1, "int a0 = 0;");
  line(1, "int xeA0 = 0;");
  line(1, "int aL = 0;");
  line(1, "bool p0 = false;");
  line(1, "float ps = 0.0;");
  line(1, "float4 eA = 0.0;");
  line(1, "float4 eM0 = 0.0, eM1 = 0.0, eM2 = 0.0, eM3 = 0.0, eM4 = 0.0;");
  line(1, "float4 oPtSizeEdgeKill = 0.0;");
  // Exports to registers no interpolator names land here.
  if (!pixelStage) line(1, "float4 xeUnlinkedExport = 0.0;");
  line(1, "float4 xeScalarSrc = 0.0;");
  line(1, "CubeMapData cubeMapData = (CubeMapData)0;");
  Walk();
}

// Emits the body in one of two shapes. The structured form uses nested ifs and for loops; the
// switch form runs a loop around a switch on pc, for jumps that nesting cannot express.
void ShaderRecompiler::Walk() {
  const size_t end = ProgramEnd();
  const size_t bytes = UcodeBytes();
  std::vector<uint64_t> cfs;
  for (size_t t = 0; 12 * t < end && 12 * t + 12 <= bytes; ++t) {
    const uint32_t w0 = UcodeWord(3 * t), w1 = UcodeWord(3 * t + 1), w2 = UcodeWord(3 * t + 2);
    // The pairs are flattened into one list, so jump and loop targets index it directly.
    cfs.push_back(w0 | (uint64_t{w1 & 0xFFFF} << 32));
    cfs.push_back((w1 >> 16) | (uint64_t{w2} << 16));
  }
  bool switchForm = false;
  for (uint64_t ins : cfs) {
    if (CfBits(ins, 44, 4) != 11) continue;
    // One jump with either bit set puts the whole program in switch form.
    if (CfBits(ins, 13, 1) || CfBits(ins, 33, 1)) switchForm = true;
  }
  // Counts the jumps that land on each instruction, which is the number of braces to close there.
  if (!switchForm)
    for (uint64_t ins : cfs)
      if (CfBits(ins, 44, 4) == 11) ++jumpTargets[static_cast<uint32_t>(CfBits(ins, 0, 13))];

  out += "\n";
  if (switchForm) {
    line(1, "uint pc = 0;");
    line(1, "while (true)");
    line(1, "{");
    line(2, "switch (pc)");
    line(2, "{");
    indent = 3;
  } else {
    indent = 1;
  }
  // Never goes below level 1, which is the body of main.
  auto close = [&] {
    if (indent > 1) --indent;
    line(indent, "}");
  };
  for (size_t i = 0; i < cfs.size(); ++i) {
    const uint64_t ins = cfs[i];
    if (switchForm) {
      // Every instruction has its own case, so a jump can reach any of them. Without a jump,
      // control runs on into the next case.
      line(2, "case {}:", i);
    } else if (auto it = jumpTargets.find(static_cast<uint32_t>(i)); it != jumpTargets.end()) {
      // Closed before the target's own code, so that code stays outside the skipped blocks. Two
      // jumps to instruction 9 close two braces here.
      for (uint32_t k = 0; k < it->second; ++k) close();
    }
    const uint32_t op = static_cast<uint32_t>(CfBits(ins, 44, 4));
    if (IsExecKind(op)) {
      const uint32_t address = static_cast<uint32_t>(CfBits(ins, 0, 12));
      const uint32_t count = static_cast<uint32_t>(CfBits(ins, 12, 3));
      const uint32_t seq = static_cast<uint32_t>(CfBits(ins, 16, 12));
      for (uint32_t p = 0; p < count; ++p) {
        const uint32_t a = address + p;
        const uint32_t w[3] = {UcodeWord(3 * size_t{a}), UcodeWord(3 * size_t{a} + 1),
                               UcodeWord(3 * size_t{a} + 2)};
        // The same low bit of each pair as in collectUndeclaredSamplers tells fetches from ALU
        // instructions.
        if ((seq >> (2 * p)) & 1) {
          if ((w[0] & 31) == 0)
            recompile(VertexFetchInstruction{{w[0], w[1], w[2]}}, a);
          else {
            // The texture overload takes no address argument, so the address is left in a member
            // before the call.
            fetchAddress_ = a;
            recompile(TextureFetchInstruction{{w[0], w[1], w[2]}}, false);
          }
        } else {
          recompile(AluInstruction{{w[0], w[1], w[2]}});
        }
      }
      // These opcodes end the shader, so the stage's closing code comes first. In switch form the
      // break leaves the switch and reaches the second break, which ends the while loop.
      if (op == 2 || op == 4 || op == 6) {
        Epilogue();
        if (switchForm)
          line(3, "break;");
        else
          line(indent, "return;");
      }
    } else if (op == 7) {
      const uint32_t n = static_cast<uint32_t>(CfBits(ins, 16, 5));
      if (switchForm) {
        // The count is tested at the start, as the structured form's for does: a count of 0
        // runs the body no time.
        line(3, "aL = 0;");
        if (const size_t end = LoopEndOf(cfs, i); end < cfs.size()) {
          line(3, "if (aL >= i{}.x)", n);
          line(3, "{");
          // Skips to the case after the loop's end: an end at 7 gives pc = 8.
          line(4, "pc = {};", end + 1);
          line(4, "continue;");
          line(3, "}");
        }
      } else {
        line(indent, "for (aL = 0; aL < i{}.x; aL++)", n);
        line(indent, "{");
        ++indent;
      }
    } else if (op == 8) {
      const uint32_t n = static_cast<uint32_t>(CfBits(ins, 16, 5));
      const uint32_t t = static_cast<uint32_t>(CfBits(ins, 0, 13));
      if (switchForm) {
        line(3, "++aL;");
        // Jumps back to the body while iterations remain; otherwise control runs on into the next
        // case.
        line(3, "if (aL < i{}.x)", n);
        line(3, "{");
        line(4, "pc = {};", t);
        line(4, "continue;");
        line(3, "}");
      } else {
        close();
      }
    } else if (op == 11) {
      // The low 13 bits are the target. Bit 14 picks the predicate over a boolean constant, bits
      // 34..41 number that constant, and bit 42 is the value on which the jump is taken.
      const uint32_t t = static_cast<uint32_t>(CfBits(ins, 0, 13));
      const bool c = CfBits(ins, 42, 1);
      const bool pred = CfBits(ins, 14, 1);
      const uint32_t b = static_cast<uint32_t>(CfBits(ins, 34, 8));
      if (switchForm) {
        if (CfBits(ins, 13, 1)) {
          line(3, "pc = {};", t);
          line(3, "continue;");
        } else {
          // The condition is written as it stands, because the block performs the jump: with bit
          // 42 set, the predicate form is "if (p0)".
          if (pred)
            line(3, "if ({}p0)", c ? "" : "!");
          else
            line(3, "if (g_BoolConstant({}) {}= 0)", b, c ? "!" : "=");
          line(3, "{");
          line(4, "pc = {};", t);
          line(4, "continue;");
          line(3, "}");
        }
      } else {
        // The condition is inverted, because the block holds the code that the jump would skip:
        // with bit 42 set, the predicate form is "if (!p0)". The brace stays open until the walk
        // reaches the target.
        if (pred)
          line(indent, "if ({}p0)", c ? "!" : "");
        else
          line(indent, "if (g_BoolConstant({}) {}= 0)", b, c ? "=" : "!");
        line(indent, "{");
        ++indent;
      }
    }
  }
  if (switchForm) {
    // The first break ends the last case and the second leaves the while loop when the switch is
    // done.
    line(3, "break;");
    line(2, "}");
    line(2, "break;");
    line(1, "}");
  }
  out += "}\n";
}

// Runs at each ending exec, so its text can appear several times in one shader, at the indent of
// that place.
void ShaderRecompiler::Epilogue() {
  const unsigned in = indent;
  if (!pixelStage) {
    out += "#ifdef XE_USER_CLIP_PLANES\n";
    // The distances are taken before oPos is scaled and shifted below, since the planes are tested
    // against the shader's own position.
    line(in,
         "oClipA = float4(dot(oPos, g_ClipPlane(0)), dot(oPos, g_ClipPlane(1)), "
         "dot(oPos, g_ClipPlane(2)), dot(oPos, g_ClipPlane(3)));");
    line(in, "oClipB = float2(dot(oPos, g_ClipPlane(4)), dot(oPos, g_ClipPlane(5)));");
    out += "#endif\n";
    // Offsets are multiplied by w so that they survive the perspective divide: with w = 2, an
    // offset of 0.1 adds 0.2, which divides back to 0.1.
    line(in, "oPos.xy = oPos.xy * g_PosScale + g_PosOffset * oPos.w;");
    line(in, "oPos.xy += g_HalfPixelOffset * oPos.w;");
    out +=
        "#ifdef XE_NAN_VS_KILL_IN\n#ifndef XE_NAN_VS_KILL_IN_FORCE\n"
        "#define XE_NAN_VS_KILL_IN_FORCE 0\n#endif\n";
    out.append(in, '\t');
    out += "if ((XE_NAN_VS_KILL_IN_FORCE) != 0";
    // Lists the float4 inputs collected with the signature; one NaN component in them turns the
    // whole position into NaN.
    for (const std::string& n : nanCheckInputs) print(" || any(isnan({}))", n);
    out += ")\n";
    line(in, "{");
    line(in + 1, "oPos = asfloat(0x7FC00000u).xxxx;");
    line(in, "}");
    out += "#endif\n";
    return;
  }
  const uint32_t flags = Be32(size_t{Be32(24)} + 28);
  if (!(flags & 1)) return;  // no colour 0: nothing to paint or test
  out +=
      "#ifdef XE_VALUE_PAINT\n#ifndef XE_VALUE_PAINT_EPS\n#define XE_VALUE_PAINT_EPS 0.004\n"
      "#endif\n";
  line(in, "if (all(abs(oC0.rgb - XE_VALUE_PAINT) <= XE_VALUE_PAINT_EPS))");
  line(in, "{");
  out += "#ifdef XE_FLOOR_PAINT\n";
  line(in + 1, "oC0 = xe_floor ? float4(1.0, 0.0, 1.0, 1.0) : float4(0.0, 1.0, 0.0, 1.0);");
  out += "#elif defined(XE_SHADER_TAG)\n";
  // The tag's two low bytes go to red and blue, with green full: 0x1234 gives 18/255 and 52/255.
  line(in + 1,
       "oC0 = float4((float)((XE_SHADER_TAG >> 8) & 255) / 255.0, 1.0, "
       "(float)(XE_SHADER_TAG & 255) / 255.0, 1.0);");
  out += "#else\n";
  line(in + 1, "oC0 = float4(0.0, 1.0, 0.0, 1.0);");
  out += "#endif\n";
  line(in, "}");
  out += "#endif\n";
  out += "#ifdef XE_NAN_PAINT\n#ifndef XE_NAN_PAINT_FORCE\n#define XE_NAN_PAINT_FORCE 0\n#endif\n";
  line(in, "if (any(isnan(oC0)) || (XE_NAN_PAINT_FORCE) != 0)");
  line(in + 1, "oC0 = float4(1.0, 0.0, 1.0, 1.0);");
  out += "#endif\n";
  out += "#ifdef XE_NAN_IN_PAINT\n";
  // Uses the result taken at the start of main, so it reports bad inputs even when the body hid
  // them.
  line(in, "if (xe_nanin)");
  line(in + 1, "oC0 = float4(1.0, 0.0, 1.0, 1.0);");
  out += "#endif\n";
  // Comes after the paint blocks and so tests the final colour; painted pixels have alpha 1. clip
  // discards on a negative value, so alpha equal to the threshold passes.
  line(in, "[branch] if ((g_SpecConstants() & SPEC_CONSTANT_ALPHA_TEST) != 0)");
  line(in, "{");
  line(in + 1, "clip(oC0.w - XeAlphaTestThreshold(iPos.xy));");
  line(in, "}");
}
