// The type-3 opcodes this command processor acts on and the swap packet's signature: the
// one list the walk decodes and the project's PM4 writer encodes.
#pragma once

#include <cstdint>

namespace pm4op {
enum Opcode : uint32_t {
  kNop = 0x10,
  kRegRmw = 0x21,
  kDrawIndx = 0x22,
  kImLoad = 0x27,
  kImLoadImmediate = 0x2B,
  kSetConstant = 0x2D,
  kLoadAluConstant = 0x2F,
  kDrawIndx2 = 0x36,
  kIndirectBufferPfd = 0x37,
  kWaitRegMem = 0x3C,
  kMemWrite = 0x3D,
  kRegToMem = 0x3E,
  kIndirectBuffer = 0x3F,
  kCondWrite = 0x45,
  kEventWrite = 0x46,
  kInterrupt = 0x54,
  kSetConstant2 = 0x55,
  kSetShaderConstants = 0x56,
  kEventWriteShd = 0x58,
  kEventWriteCfl = 0x59,
  kEventWriteExt = 0x5A,
  kSetBinMaskLo = 0x60,
  kSetBinMaskHi = 0x61,
  kSetBinSelectLo = 0x62,
  kSetBinSelectHi = 0x63,
  kXeSwap = 0x64,
};
// Body dword 1 of an XE_SWAP packet: the ASCII letters S, W, A, P.
inline constexpr uint32_t kSwapSignature = 0x53574150u;
}  // namespace pm4op
