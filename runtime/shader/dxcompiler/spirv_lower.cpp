// SPIR-V work glslang leaves to us: glslang's HLSL has no raw buffer loads, so the header
// calls placeholder functions whose bodies are replaced here by pointer loads built from
// 32-bit word pairs. No Int64 and no integer/pointer conversions appear, which SwiftShader
// cannot create pipelines for.
#include "runtime/shader/dxcompiler/spirv_lower.h"

#include <cstring>
#include <map>
#include <set>

#include <spirv-tools/libspirv.hpp>
#include <spirv-tools/optimizer.hpp>

namespace StandinSpirv {
namespace {
constexpr uint32_t kOpName = 5, kOpExtension = 10, kOpMemoryModel = 14, kOpCapability = 17,
                   kOpTypePointer = 32, kOpFunction = 54, kOpFunctionParameter = 55,
                   kOpFunctionEnd = 56, kOpLoad = 61, kOpDecorate = 71, kOpMemberName = 6,
                   kOpLabel = 248, kOpReturnValue = 254, kOpBitcast = 124, kOpConvertPtrToU = 117,
                   kOpConvertUToPtr = 120;
constexpr uint32_t kCapInt64 = 11, kCapPsbAddresses = 5347, kAddressingPsb64 = 5348,
                   kStoragePsb = 5349, kStorageFunction = 7, kMemAligned = 2;
// Words before the first instruction. Word 0 is the magic number and word 3 the id bound, one
// above the highest id in use.
constexpr size_t kHeader = 5;

using Inst = std::vector<uint32_t>;

// SPIR-V packs four characters into a word, lowest byte first. Reading stops at the NUL, or at the
// end of the instruction if there is none.
std::string LiteralString(const Inst& in, size_t from) {
  std::string s;
  for (size_t i = from; i < in.size(); ++i)
    for (int b = 0; b < 4; ++b) {
      const char c = static_cast<char>((in[i] >> (8 * b)) & 0xFF);
      if (c == '\0') return s;
      s.push_back(c);
    }
  return s;
}

// Rounds the text and its NUL up to whole words, with zeros as padding. The 31-character extension
// name used below takes 32 bytes, so 8 words, and with the leading word the instruction is 9 words
// long: 0x0009000A.
Inst StringInst(uint32_t op, const char* text) {
  Inst in{0};
  const size_t n = std::strlen(text) + 1;
  in.resize(1 + (n + 3) / 4, 0);
  std::memcpy(&in[1], text, n);
  in[0] = static_cast<uint32_t>(in.size() << 16) | op;
  return in;
}

// The high half of the first word is the length including that word itself, so a label with its
// one id becomes 0x000200F8.
Inst Make(uint32_t op, std::initializer_list<uint32_t> operands) {
  Inst in{static_cast<uint32_t>((operands.size() + 1) << 16) | op};
  in.insert(in.end(), operands);
  return in;
}

uint32_t Op(const Inst& in) { return in[0] & 0xFFFF; }
}  // namespace

// Works in place: OpAny, OpAll and OpCopyObject share the layout type, result, operand, so
// swapping the opcode is enough and no id or length changes. It has to run before validation. A
// malformed module makes it return silently; LowerRawLoads repeats these checks and reports the
// error.
void ScalarAnyAll(std::vector<uint32_t>& words) {
  constexpr uint32_t kOpTypeBool = 20, kOpCopyObject = 83, kOpAny = 154, kOpAll = 155;
  if (words.size() < kHeader || words[0] != 0x07230203) return;
  std::set<uint32_t> boolTypes;
  std::map<uint32_t, uint32_t> typeOf;  // result id -> result type, inside functions
  bool inFunctions = false;
  for (size_t i = kHeader; i < words.size();) {
    const uint32_t n = words[i] >> 16, op = words[i] & 0xFFFF;
    // A zero length would keep the loop on the same word for ever, and one past the end would read
    // outside the module.
    if (n == 0 || i + n > words.size()) return;
    if (op == kOpTypeBool && n >= 2) boolTypes.insert(words[i + 1]);
    if (op == kOpFunction) inFunctions = true;
    if (inFunctions && n >= 3) typeOf[words[i + 2]] = words[i + 1];
    if ((op == kOpAny || op == kOpAll) && n == 4) {
      auto t = typeOf.find(words[i + 3]);
      // Only an operand known to be a single bool is rewritten; a vector operand keeps its real
      // OpAny or OpAll.
      if (t != typeOf.end() && boolTypes.count(t->second)) words[i] = (n << 16) | kOpCopyObject;
    }
    i += n;
  }
}

// Splits the module into instructions, finds the placeholders by their debug names, writes new
// bodies for them and then adds the declarations these need. `words` is not touched until all of
// that has succeeded, so a failure leaves the module as it was.
bool LowerRawLoads(std::vector<uint32_t>& words, std::string& err) {
  if (words.size() < kHeader || words[0] != 0x07230203) {
    err = "not a SPIR-V module";
    return false;
  }
  std::vector<Inst> insts;
  for (size_t i = kHeader; i < words.size();) {
    const uint32_t count = words[i] >> 16;
    if (count == 0 || i + count > words.size()) {
      err = "truncated SPIR-V instruction";
      return false;
    }
    insts.emplace_back(words.begin() + i, words.begin() + i + count);
    i += count;
  }
  // Placeholder function id -> load alignment.
  std::vector<std::pair<uint32_t, uint32_t>> targets;
  for (const Inst& in : insts) {
    if (Op(in) != kOpName || in.size() < 3) continue;
    // In OpName, word 1 is the named id and the text starts at word 2. The names must still be
    // present at this point, so debug stripping has to come later.
    const std::string name = LiteralString(in, 2);
    // The parenthesis belongs to the match, so a function whose name merely starts the same way is
    // not taken. The number is the alignment promised by the load: 4 for the single word, 16 for
    // the vector.
    if (name.rfind("XeRawLoadU32(", 0) == 0) targets.push_back({in[1], 4});
    if (name.rfind("XeRawLoadF4(", 0) == 0) targets.push_back({in[1], 16});
  }
  // Without placeholders the module needs no physical storage buffer support and stays unchanged.
  if (targets.empty()) return true;
  // New ids are taken from here upwards, and the raised bound is written back to the header at the
  // end.
  uint32_t bound = words[3];
  // Pointer types: id -> (storage class, pointee).
  std::vector<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>> pointers;
  for (const Inst& in : insts)
    if (Op(in) == kOpTypePointer) pointers.push_back({in[1], {in[2], in[3]}});
  auto pointerOf = [&](uint32_t id) -> const std::pair<uint32_t, uint32_t>* {
    for (const auto& p : pointers)
      if (p.first == id) return &p.second;
    return nullptr;
  };
  std::vector<Inst> newTypes;
  std::set<uint32_t> dropped;  // result ids of the replaced bodies
  std::vector<Inst> out;
  size_t firstFunction = 0;
  for (size_t i = 0; i < insts.size(); ++i) {
    const Inst& in = insts[i];
    // Stored plus one so that zero can mean "none yet": a first function at index 120 is kept as
    // 121.
    if (Op(in) == kOpFunction && !firstFunction) firstFunction = out.size() + 1;
    uint32_t align = 0;
    if (Op(in) == kOpFunction)
      for (const auto& t : targets)
        if (t.first == in[2]) align = t.second;
    if (!align) {
      out.push_back(in);
      continue;
    }
    const uint32_t resultType = in[1];
    // The replacement reads the address from the parameter that directly follows OpFunction, so it
    // must be there.
    if (i + 1 >= insts.size() || Op(insts[i + 1]) != kOpFunctionParameter) {
      err = "a raw load placeholder takes no parameter";
      return false;
    }
    const Inst param = insts[i + 1];
    out.push_back(in);
    out.push_back(param);
    size_t end = i + 2;
    // Walks over the old body without copying it. The ids it defined are collected because a name
    // or decoration aimed at an id that no longer exists would make the module invalid.
    for (; end < insts.size() && Op(insts[end]) != kOpFunctionEnd; ++end) {
      // Instructions with a result id: mark them so their names go too.
      const Inst& body = insts[end];
      // A label has no result type, so its id is in word 1 instead of word 2.
      if (Op(body) == kOpLabel)
        dropped.insert(body[1]);
      else if (body.size() >= 3 && Op(body) != kOpReturnValue)
        dropped.insert(body[2]);
    }
    if (end >= insts.size()) {
      err = "a raw load placeholder has no end";
      return false;
    }
    uint32_t pair = param[2];
    const uint32_t label = bound++, ptr = bound++, value = bound++;
    uint32_t psbType = 0;
    // Placeholders with the same result type share one new pointer type.
    for (const Inst& t : newTypes)
      if (t[3] == resultType) psbType = t[1];
    if (!psbType) {
      psbType = bound++;
      newTypes.push_back(Make(kOpTypePointer, {psbType, kStoragePsb, resultType}));
    }
    out.push_back(Make(kOpLabel, {label}));
    // When the parameter is a pointer to a function variable, the word pair must first be loaded
    // from it; otherwise the parameter already is the pair.
    if (const auto* p = pointerOf(param[1]); p && p->first == kStorageFunction) {
      pair = bound++;
      out.push_back(Make(kOpLoad, {p->second, pair, param[2]}));
    }
    // Two 32-bit words have the same width as a 64-bit pointer, so a bitcast is enough and no
    // 64-bit integer type is needed.
    out.push_back(Make(kOpBitcast, {psbType, ptr, pair}));
    // SPIR-V demands the Aligned operand on loads through physical storage buffer pointers.
    out.push_back(Make(kOpLoad, {resultType, value, ptr, kMemAligned, align}));
    out.push_back(Make(kOpReturnValue, {value}));
    out.push_back(insts[end]);
    // The old OpFunctionEnd has just been copied, so the loop goes on with the instruction after
    // it.
    i = end;
  }
  if (!firstFunction) {
    err = "a module without functions";
    return false;
  }
  // Types have to be declared before the first function. Inserting right in front of it also puts
  // them after the result types they refer to.
  out.insert(out.begin() + static_cast<long>(firstFunction - 1), newTypes.begin(), newTypes.end());
  // Capability, extension and memory model of physical storage buffers.
  std::vector<Inst> final;
  bool capDone = false, extDone = false;
  for (Inst& in : out) {
    const uint32_t op = Op(in);
    // These three instructions hold their target id in word 1.
    if ((op == kOpName || op == kOpDecorate || op == kOpMemberName) && dropped.count(in[1]))
      continue;
    // A module lists its capabilities first and its extensions next, so the extension goes in
    // front of the first instruction after the capabilities.
    if (!extDone && op != kOpCapability && capDone) {
      final.push_back(StringInst(kOpExtension, "SPV_KHR_physical_storage_buffer"));
      extDone = true;
    }
    // Word 1 is the addressing model; pointers into physical storage buffers need the 64-bit one.
    if (op == kOpMemoryModel) in[1] = kAddressingPsb64;
    final.push_back(in);
    if (op == kOpCapability && !capDone) {
      final.push_back(Make(kOpCapability, {kCapPsbAddresses}));
      capDone = true;
    }
  }
  // Keeps the five header words and drops the old instructions, which `final` replaces.
  words.resize(kHeader);
  words[3] = bound;
  for (const Inst& in : final) words.insert(words.end(), in.begin(), in.end());
  return true;
}

// Optimises first and checks afterwards, so the module judged is the one handed back. `words` is
// replaced only on success, and `err` carries the messages collected from the tools.
bool OptimiseAndCheck(std::vector<uint32_t>& words, bool stripDebug, std::string& err) {
  std::string messages;
  auto consumer = [&messages](spv_message_level_t, const char*, const spv_position_t& pos,
                              const char* text) {
    messages += text;
    messages += '\n';
  };
  spvtools::Optimizer opt(SPV_ENV_VULKAN_1_1);
  opt.SetMessageConsumer(consumer);
  // Legalisation is registered ahead of the performance passes because passes run in the order of
  // registration; it turns HLSL constructs that Vulkan does not allow into valid forms.
  opt.RegisterLegalizationPasses();
  opt.RegisterPerformancePasses();
  if (stripDebug) opt.RegisterPass(spvtools::CreateStripDebugInfoPass());
  std::vector<uint32_t> optimised;
  spvtools::OptimizerOptions oo;
  // Switches off the check of the input, which may not be valid before legalisation; the output is
  // validated separately below.
  oo.set_run_validator(false);
  if (!opt.Run(words.data(), words.size(), &optimised, oo)) {
    err = "SPIR-V optimisation failed: " + messages;
    return false;
  }
  spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_3);
  tools.SetMessageConsumer(consumer);
  if (!tools.Validate(optimised)) {
    err = "SPIR-V validation failed: " + messages;
    return false;
  }
  for (size_t i = kHeader; i < optimised.size(); i += optimised[i] >> 16) {
    const uint32_t op = optimised[i] & 0xFFFF;
    // OpCapability holds its capability in the word after the opcode.
    if (op == kOpCapability && optimised[i + 1] == kCapInt64) {
      err = "the module needs Capability Int64, which SwiftShader cannot run";
      return false;
    }
    if (op == kOpConvertUToPtr || op == kOpConvertPtrToU) {
      err = std::string("the module holds ") +
            (op == kOpConvertUToPtr ? "OpConvertUToPtr" : "OpConvertPtrToU") +
            ", which SwiftShader cannot run";
      return false;
    }
    // A zero length would make the loop's step zero and keep it here for ever.
    if ((optimised[i] >> 16) == 0) break;
  }
  words = std::move(optimised);
  return true;
}
}  // namespace StandinSpirv
