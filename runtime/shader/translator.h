// One shader's translation from raw microcode: the name rule, the microcode scan, the
// synthesised container, the generated HLSL, its metadata sidecar and the compile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

// One vertex fetch met by the scan.
struct VfetchInfo {
  uint32_t slot = 0;
  uint32_t fetchSlot = 0;
  uint32_t format = 0;
  uint32_t isSigned = 0;
  uint32_t integer = 0;
  uint32_t stride = 0;
  uint32_t offset = 0;
  uint32_t srcReg = 0;
  uint32_t srcSwz = 0;
  uint32_t bufferRead = 0;
  int32_t addrAttr = -1;
};

// One control-flow exec clause.
struct Exec {
  uint32_t address = 0;
  uint32_t count = 0;
  uint32_t sequence = 0;
};

struct UcodeInfo {
  std::vector<Exec> execs;  // de-duplicated, sorted
  std::vector<VfetchInfo> vfetches;
  std::vector<uint32_t> tfetchConsts;  // first-seen order
  uint32_t tfetchDims[32] = {};
  std::set<int> inputs;
  std::set<int> exports;
};

// Scans `bytes` of big-endian microcode; false with `err` when an exec names a slot past it.
bool ParseUcode(const uint8_t* ucode, size_t bytes, UcodeInfo& info, std::string& err);

// The literal constant indices and dynamic index expressions of vc(...)/pc(...) reads.
void ScanConstantRefs(const std::string& hlsl, std::set<int>& literals,
                      std::set<std::string>& dynamicExprs);

namespace Blob {
void u32(std::vector<uint8_t>& out, std::initializer_list<uint32_t> values);
void u16(std::vector<uint8_t>& out, std::initializer_list<uint32_t> values);
}  // namespace Blob

std::vector<uint8_t> BuildCtab(bool vertex, const std::vector<uint32_t>& sortedFetchConsts);
std::vector<uint8_t> BuildShaderBlock(bool vertex, const UcodeInfo& info, uint32_t ucodeBytes);
// Header, constant table chunk, shader block and the unchanged microcode.
std::vector<uint8_t> BuildContainer(bool vertex, const UcodeInfo& info,
                                    const std::vector<uint32_t>& sortedFetchConsts,
                                    const uint8_t* ucode, size_t bytes);

// The small JSON value the sidecar writer walks.
struct JVal {
  enum class Kind { Int, Bool, String, Array, Object };
  Kind kind = Kind::Object;
  int64_t i = 0;
  bool b = false;
  std::string s;
  std::vector<JVal> items;         // array elements or member values
  std::vector<std::string> names;  // object member names, in insertion order

  static JVal Int(int64_t v);
  static JVal Bool(bool v);
  static JVal Str(std::string v);
  static JVal Arr();
  static JVal Obj();
  JVal& add(std::string name, JVal value);
  JVal& push(JVal value);
};
void JsonWrite(std::string& out, const JVal& v, int depth);
void JsonEscape(std::string& out, const std::string& s);

bool BuildMetaJson(bool vertex, const UcodeInfo& info,
                   const std::vector<uint32_t>& sortedFetchConsts, const std::vector<int>& literals,
                   const std::vector<std::string>& dynamicExprs, std::string& out,
                   std::string& err);

namespace ShaderTranslator {
struct Result {
  std::vector<uint8_t> spirv;
  std::string meta;
  std::string hlsl;
};

// The name rule: stage and identity, or false with the failure text.
bool ParseName(const std::string& name, bool& vertex, uint64_t& identity, std::string& err);
// Everything but the compile: `out.hlsl` and `out.meta` filled.
bool TranslateText(const std::string& name, const uint8_t* ucode, size_t bytes, Result& out,
                   std::string& error);
// The whole translation. Reentrant.
bool Translate(const std::string& name, const uint8_t* ucode, size_t bytes, Result& out,
               std::string& error);
// Stores name.spv and name.meta.json in `dir`: both visible, or neither new.
bool WritePair(const std::filesystem::path& dir, const std::string& name, const Result& r);
// Test seam: called between WritePair's steps (1 module written, 2 sidecar written, 3 sidecar
// renamed), so a test can end the process there.
extern void (*g_writePairStep)(int step);
}  // namespace ShaderTranslator
