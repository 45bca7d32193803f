// The HLSL generator: one synthesised container in, one HLSL program out. What it cannot
// translate becomes a placeholder with a "[xenos-hlsl]" warning on stderr; a program that has
// no meaning to translate (get-weights of a texture other than 2D) is refused through
// `refusal`, before any compiler sees the text.
#pragma once

#include <charconv>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Output text with positional "{}" / "{N}" formatting: decimal integers, shortest floats.
class StringBuffer {
 public:
  std::string out;

  template <class... Args>
  void print(std::string_view fmt, const Args&... args) {
    const std::string parts[] = {ToText(args)..., std::string()};
    Format(fmt, parts, sizeof...(Args));
  }
  // A statement at the current indentation, ending with a line feed.
  template <class... Args>
  void line(unsigned indent, std::string_view fmt, const Args&... args) {
    out.append(indent, '\t');
    print(fmt, args...);
    out.push_back('\n');
  }

  static std::string ToText(const std::string& s) { return s; }
  static std::string ToText(std::string_view s) { return std::string(s); }
  static std::string ToText(const char* s) { return s; }
  static std::string ToText(char c) { return std::string(1, c); }
  template <class T>
  static std::enable_if_t<std::is_integral_v<T>, std::string> ToText(T v) {
    return std::to_string(v);
  }
  static std::string ToText(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
  }

 private:
  void Format(std::string_view fmt, const std::string* parts, size_t n);
};

struct AluInstruction {
  uint32_t w[3];
};
struct VertexFetchInstruction {
  uint32_t w[3];
};
struct TextureFetchInstruction {
  uint32_t w[3];
};

class ShaderRecompiler : public StringBuffer {
 public:
  struct VertexElement {
    uint32_t address = 0, usage = 0, index = 0;
  };
  struct ConstantInfo {
    std::string name;
    uint32_t first = 0, count = 0;
  };

  // The container's size is taken from its header (microcode offset plus microcode bytes).
  void recompile(const uint8_t* container, const std::string_view& include);
  void recompile(const uint8_t* container, size_t size, const std::string_view& include);
  void collectUndeclaredSamplers(const uint8_t* container);

  void recompile(const AluInstruction& ins);
  void recompile(const VertexFetchInstruction& ins, uint32_t address);
  void recompile(const TextureFetchInstruction& ins, bool);

  unsigned indent = 0;
  bool pixelStage = false;
  uint32_t ctabBase = 0;  // offset of the constant table within the container
  std::map<uint32_t, VertexElement> elementsByAddress;
  std::map<uint32_t, std::string> exportNames;
  std::vector<std::string> nanCheckInputs;
  std::map<uint32_t, ConstantInfo> constantsByRegister;
  std::map<uint32_t, std::string> samplerNames;
  std::set<uint32_t> unnamedSamplers;
  std::map<uint32_t, uint32_t> jumpTargets;
  uint32_t prevFetchSlot = 0, prevFetchStride = 0;
  // Set when the program is refused: one line naming the instruction.
  std::string refusal;

 private:
  // Bounded big-endian reads of the container: outside it everything reads zero.
  uint32_t Be32(size_t at) const;
  uint16_t Be16(size_t at) const;
  std::string CString(size_t at) const;
  size_t UcodeStart() const;
  size_t UcodeBytes() const;
  uint32_t UcodeWord(size_t index) const;
  size_t ProgramEnd() const;
  void Prologue(const std::string_view& include);
  void SamplerMacros(const std::string& name, uint32_t s);
  void Walk();
  void Epilogue();
  std::string ExportVariable(uint32_t number, bool& known);

  const uint8_t* c_ = nullptr;
  size_t size_ = 0;
  bool warnedHighSampler_ = false;
  bool warnedPixelExport_ = false;
  uint32_t fetchAddress_ = 0;  // the instruction slot of the texture fetch being translated
};

void PrintDstSwizzle(std::string& out, uint32_t swizzle, bool source);
void PrintDstSwizzle01(StringBuffer& sb, unsigned indent, uint32_t reg, uint32_t swizzle);
