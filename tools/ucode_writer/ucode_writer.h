// Shader microcode writer: control-flow instructions and ALU, vertex-fetch and texture-fetch
// instructions encoded field by field, laid out as control-flow triples then instruction
// slots, in big-endian words. Its bit positions are its own constants, never the
// translator's, so each checks the other. Shared by the tests, the fuzz seeds, the
// benchmarks, the corpus program and the stand-in title.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ucode {
// ---- Instruction fields --------------------------------------------------------------

// A relative source swizzle from absolute component letters ("xyzw", "wzyx", "xxxx").
uint32_t Swz(const char* letters);
// A destination swizzle: per component x, y, z, w a letter x..w (that fetched component),
// '0', '1', or '_' (not written).
uint32_t DstSwz(const char* letters);
// A 4-bit write mask from letters ("xz").
uint32_t Mask(const char* letters);

struct Src {
  bool reg = true;     // register (else float constant)
  uint32_t index = 0;  // register 0..63 or constant 0..255
  uint32_t swz = 0;    // relative swizzle (Swz)
  bool neg = false;
  bool abs = false;  // register sources only; constants take Alu::absConst
};
inline Src R(uint32_t r, const char* swz = "xyzw", bool neg = false, bool abs = false) {
  return Src{true, r, Swz(swz), neg, abs};
}
inline Src K(uint32_t c, const char* swz = "xyzw", bool neg = false) {
  return Src{false, c, Swz(swz), neg, false};
}

struct Alu {
  uint32_t vop = 0;   // vector opcode 0..31
  uint32_t sop = 50;  // scalar opcode 0..63; 50 retains ps
  uint32_t vdst = 0, sdst = 0;
  uint32_t vmask = 0, smask = 0;
  bool exportDst = false;   // destinations name export variables
  bool exportZero = false;  // export: components neither mask writes get 0.0
  bool vsat = false, ssat = false;
  bool absConst = false;
  Src a, b, c;
  bool predicated = false, predTrue = false;
  bool relative = false, relA0 = false;
};

struct VFetch {
  uint32_t src = 0, srcComp = 0, dst = 1;
  uint32_t fetchConst = 0, select = 0;
  uint32_t dstSwz = 0;  // DstSwz
  bool isSigned = false, integer = false, rounded = false;
  uint32_t format = 38;
  bool mini = false;
  uint32_t stride = 4;
  int32_t offset = 0;
  bool predicated = false, predTrue = false;
};

struct TFetch {
  uint32_t op = 1;  // 1 fetch, 19 get weights
  uint32_t src = 0, dst = 1, fetchConst = 0;
  uint32_t coordSwz = 0;  // absolute components, two bits each from the first coordinate
  uint32_t dstSwz = 0;
  uint32_t dim = 1;                  // 0 1D, 1 2D, 2 3D, 3 cube
  int32_t offsetX = 0, offsetY = 0;  // half texels, -16..15
  bool predicated = false, predTrue = false;
};
// Absolute coordinate components from letters ("xy", "zyx").
uint32_t CoordSwz(const char* letters);

struct Slot {
  uint32_t w[3] = {0, 0, 0};
  bool fetch = false;
};
Slot Encode(const Alu& a);
Slot Encode(const VFetch& v);
Slot Encode(const TFetch& t);

// ---- Control flow ----------------------------------------------------------------------
// A 48-bit control-flow instruction.
struct Cf {
  uint64_t bits = 0;
};
Cf ExecCf(uint32_t kind, uint32_t address, uint32_t count, uint32_t sequence);
Cf LoopStartCf(uint32_t loopConst, uint32_t target = 0);
Cf LoopEndCf(uint32_t loopConst, uint32_t target);
// Conditional jump to control-flow instruction `target`: `absolute` (bit 13) jumps
// unconditionally, `predicate` (bit 14) tests p0 else bool constant `boolIndex`,
// `forceSwitch` (bit 33), `condition` (bit 42) the value that takes the jump.
Cf JumpCf(uint32_t target, bool absolute, bool predicate, bool forceSwitch, uint32_t boolIndex,
          bool condition);
Cf NopCf();

// A program: control-flow instructions in order, exec clauses placing their slots after the
// control-flow triples (addresses fixed when the words are laid out).
class Program {
 public:
  // An exec clause of up to 6 slots; kinds 1, 3, 5, 13, 14 go on, 2, 4, 6 end the shader.
  Program& Exec(std::vector<Slot> slots, uint32_t kind = 1);
  Program& End(std::vector<Slot> slots) { return Exec(std::move(slots), 2); }
  Program& Raw(Cf cf);
  // Replaces the control-flow instruction at `index` placed by Raw (a jump whose target is
  // known only once the code it skips is written).
  Program& Patch(uint32_t index, Cf cf);
  // Index of the next control-flow instruction (for jump and loop targets).
  uint32_t NextCf() const { return static_cast<uint32_t>(cfs_.size()); }
  std::vector<uint32_t> Words() const;  // host order
  std::vector<uint8_t> Bytes() const;   // big-endian, as in guest memory

 private:
  struct Entry {
    Cf cf;
    int clause = -1;  // index into clauses_ for an exec
  };
  std::vector<Entry> cfs_;
  std::vector<std::vector<Slot>> clauses_;
};

// A console shader object around `microcode` (big-endian): header, an empty constant
// table chunk, a shader block, then the microcode, as the disc's archives hold them.
std::vector<uint8_t> ShaderObject(bool vertex, const std::vector<uint8_t>& microcode);

// "vs_" or "ps_" followed by the 16 lower-case hex digits of the FNV-1a-64 of the bytes.
std::string Name(bool vertex, const std::vector<uint8_t>& bytes);
uint64_t Fnv1a64(const uint8_t* p, size_t n);

// A seeded random well-formed pixel program of ALU instructions over r0..r7, the pixel
// position r31 and the first 16 constants, ending with an export of r0 to colour 0. Only
// opcodes whose results are exact and finite for finite inputs are drawn (no square roots,
// exponentials or sines, whose precision or range differs between devices).
Program RandomAluProgram(uint32_t seed, uint32_t instructions = 8);

// ---- Bare microcode for the command processor's tests ---------------------------------------
// Shader microcode of `dwords` dwords whose control-flow program opens with one exec of
// `execCount` instruction slots at `execSlot` (count 0: no exec at all). The other dwords
// follow `seed` with their opcode fields cleared, so no second exec appears.
std::vector<uint32_t> Microcode(uint32_t dwords, uint32_t execSlot, uint32_t execCount,
                                uint32_t seed);
// The same exec placed as the second instruction of the first group.
std::vector<uint32_t> MicrocodeExecSecond(uint32_t dwords, uint32_t execSlot, uint32_t execCount,
                                          uint32_t seed);
}  // namespace ucode
