// Translated vertex and texture fetches on SwiftShader (validation on, zero messages): every
// dependent-fetch format with its flags and bounds against the CPU reference decode, and
// texture fetches of every dimension with offsets and constant components against the
// fixture's texels.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "runtime/shader/shader_abi.h"
#include "runtime/shader/translator.h"
#include "tests/support/vk_harness.h"
#include "tests/support/xenos_ref.h"
#include "tools/ucode_writer/ucode_writer.h"

using namespace ucode;
using XenosRef::Float4;

namespace {
Slot Export(uint32_t reg, uint32_t target) {
  Alu a;
  a.vop = 2;
  a.a = R(reg);
  a.b = R(reg);
  a.exportDst = true;
  a.vdst = target;
  a.vmask = 0xF;
  return Encode(a);
}

std::vector<uint32_t> Module(bool vertex, const Program& p) {
  const std::vector<uint8_t> bytes = p.Bytes();
  ShaderTranslator::Result r;
  std::string err;
  if (!ShaderTranslator::Translate(Name(vertex, bytes), bytes.data(), bytes.size(), r, err)) {
    ADD_FAILURE() << err;
    return {};
  }
  std::vector<uint32_t> words(r.spirv.size() / 4);
  std::memcpy(words.data(), r.spirv.data(), words.size() * 4);
  return words;
}

struct FetchExec : ::testing::Test {
  static void SetUpTestSuite() { setenv("TG_DXC_LIB", TG_STANDIN_DXC_LIB, 1); }

  VkHarness h;
  VkHarness::Buffer* vsConst = nullptr;
  VkHarness::Buffer* psConst = nullptr;
  VkHarness::Buffer* shared = nullptr;
  VkHarness::Buffer* positions = nullptr;
  VkHarness::Buffer* stream = nullptr;
  std::vector<uint32_t> streamWords;

  void SetUp() override {
    ASSERT_TRUE(h.ok()) << h.error();
    vsConst = &h.NewBuffer(ShaderAbi::kFloatRegisters * ShaderAbi::kFloatRegisterBytes);
    psConst = &h.NewBuffer(ShaderAbi::kFloatRegisters * ShaderAbi::kFloatRegisterBytes);
    shared = &h.NewBuffer(ShaderAbi::kSharedBlockBytes);
    positions = &h.NewBuffer(12 * 4);
    stream = &h.NewBuffer(64 * 4);
    ASSERT_TRUE(h.ok()) << h.error();
    const float pos[12] = {-1, -1, 0, 1, 3, -1, 0, 1, -1, 3, 0, 1};
    std::memcpy(positions->map, pos, sizeof pos);
    // Packed fields of every kind in the first half, plain floats in the second.
    uint32_t x = 0x9E3779B9u;
    for (uint32_t i = 0; i < 64; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      float f = 0.5f * static_cast<float>(i) - 3.0f;
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      streamWords.push_back(i < 32 ? x : bits);
    }
    streamWords[0] = 0x80FF7F01u;  // -1 and 1 at the byte ends
    std::memcpy(stream->map, streamWords.data(), 64 * 4);
    const float one[2] = {1.0f, 1.0f};
    std::memcpy(static_cast<uint8_t*>(shared->map) + ShaderAbi::kSharedPosScale, one, 8);
    Publish(0, positions->address, 12);
  }
  void TearDown() override { EXPECT_EQ(h.validationMessages(), 0u) << h.firstValidationMessage(); }

  void Publish(uint32_t slot, uint64_t address, uint32_t dwords) {
    auto* e = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(shared->map) +
                                          ShaderAbi::kSharedDepFetch + 16 * slot);
    e[0] = static_cast<uint32_t>(address);
    e[1] = static_cast<uint32_t>(address >> 32);
    e[2] = dwords;
    e[3] = 0;
  }
  void SetConst(VkHarness::Buffer* b, uint32_t n, Float4 v) {
    std::memcpy(static_cast<float*>(b->map) + 4 * n, v.data(), 16);
  }

  std::vector<float> Draw(const std::vector<uint32_t>& vs, const std::vector<uint32_t>& ps,
                          uint32_t w, uint32_t hgt) {
    uint32_t push[8] = {};
    const uint64_t addrs[3] = {vsConst->address, psConst->address, shared->address};
    std::memcpy(push, addrs, sizeof addrs);
    std::vector<float> rgba;
    EXPECT_TRUE(h.Draw(vs, ps, w, hgt, push, rgba)) << h.error();
    return rgba;
  }

  // The vertex shader: position by vertex index through slot 0, then the fetch under test
  // at the address value in vc(1).x, handed to the pixel stage as interpolator 0.
  std::vector<uint32_t> FetchingVertexShader(const VFetch& tested) {
    Alu index;
    index.vop = 0;
    index.vdst = 5;
    index.vmask = 0xF;
    index.a = R(0);
    index.b = K(0);
    Alu address = index;
    address.vdst = 6;
    address.a = K(1);
    VFetch pos;
    pos.src = 5;
    pos.dst = 1;
    pos.dstSwz = DstSwz("xyzw");
    pos.format = 38;
    pos.stride = 4;
    VFetch t = tested;
    t.src = 6;
    t.srcComp = 0;
    t.dst = 2;
    Program p;
    p.Exec({Encode(index), Encode(address), Encode(pos), Encode(t)});
    p.End({Export(1, 62), Export(2, 0)});
    return Module(true, p);
  }
  std::vector<uint32_t> PassThroughPixelShader() {
    Program p;
    p.End({Export(0, 0)});
    return Module(false, p);
  }
};

void ExpectNear(const float* got, const Float4& want, const std::string& what) {
  for (int c = 0; c < 4; ++c) {
    if (std::isnan(want[c]))
      EXPECT_TRUE(std::isnan(got[c])) << what << " component " << c;
    else
      EXPECT_NEAR(got[c], want[c], 1e-5f * std::max(1.0f, std::fabs(want[c])))
          << what << " component " << c;
  }
}
}  // namespace

TEST_F(FetchExec, DependentFetchesDecodeLikeTheReference) {
  struct Case {
    uint32_t format;
    bool isSigned, integer, rounded;
    uint32_t stride;
    int32_t offset;
    float address;
    bool published;
  };
  std::vector<Case> cases;
  for (uint32_t f : {6u, 7u, 25u, 26u})
    for (int flags = 0; flags < 4; ++flags)
      cases.push_back({f, (flags & 1) != 0, (flags & 2) != 0, false, 3, 0, 0.0f, true});
  for (uint32_t f : {16u, 31u, 32u, 33u}) {
    cases.push_back({f, false, false, false, 2, 1, 1.0f, true});
    cases.push_back({f, true, false, false, 2, 1, 1.0f, true});
  }
  for (uint32_t f : {36u, 37u, 38u, 57u})
    cases.push_back({f, false, false, false, 4, 32, 1.0f, true});
  // Rounded against floored addresses, reads at and past the stream's end, an unknown format
  // and an unpublished slot.
  cases.push_back({38, false, false, true, 4, 32, 1.6f, true});
  cases.push_back({38, false, false, false, 4, 32, 1.6f, true});
  cases.push_back({26, false, false, false, 1, 62, 0.0f, true});  // starts at size - 2: read
  cases.push_back({26, false, false, false, 1, 63, 0.0f, true});  // starts at size - 1: zero
  cases.push_back({38, false, false, false, 4, -4, 0.0f, true});  // before the stream: zero
  cases.push_back({34, false, false, false, 1, 0, 0.0f, true});
  cases.push_back({38, false, false, false, 4, 32, 1.0f, false});
  const std::vector<uint32_t> ps = PassThroughPixelShader();
  for (const Case& c : cases) {
    const std::string what = "format " + std::to_string(c.format) + (c.isSigned ? " signed" : "") +
                             (c.integer ? " integer" : "") + (c.rounded ? " rounded" : "") +
                             " offset " + std::to_string(c.offset) +
                             (c.published ? "" : " unpublished");
    SCOPED_TRACE(what);
    VFetch t;
    t.fetchConst = 1;  // slot 3
    t.format = c.format;
    t.isSigned = c.isSigned;
    t.integer = c.integer;
    t.rounded = c.rounded;
    t.stride = c.stride;
    t.offset = c.offset;
    t.dstSwz = DstSwz("xyzw");
    Publish(3, c.published ? stream->address : 0, 64);
    SetConst(vsConst, 1, {c.address, 0, 0, 0});
    const std::vector<float> px = Draw(FetchingVertexShader(t), ps, 2, 2);
    ASSERT_EQ(px.size(), 16u);
    const Float4 want = XenosRef::VfetchDep(streamWords, c.published, 64, c.address, c.rounded,
                                            c.stride, c.offset, c.format, c.isSigned, c.integer);
    ExpectNear(&px[0], want, what);
    ExpectNear(&px[12], want, what);
  }
}

TEST_F(FetchExec, TextureFetchesOfEveryDimension) {
  // Pixel (x, y) of a 4 x 2 target samples the 2D texel centre (x, y): r1 = r31 * c0 + c1.
  SetConst(psConst, 0, {0.25f, 0.5f, 0, 0});
  SetConst(psConst, 1, {0.125f, 0.25f, 0, 0});
  SetConst(psConst, 2, {0, 0, -1, 0});  // a direction onto the -Z face
  Alu uv;
  uv.vop = 11;
  uv.vdst = 1;
  uv.vmask = 0xF;
  uv.a = R(31, "xyzw", false, true);  // |position|: whichever way the triangle faces
  uv.b = K(0);
  uv.c = K(1);
  Alu dir;
  dir.vop = 0;
  dir.vdst = 3;
  dir.vmask = 0xF;
  dir.a = K(2);
  dir.b = K(3);
  Alu cube;
  cube.vop = 18;
  cube.vdst = 4;
  cube.vmask = 0xF;
  cube.a = R(3);
  cube.b = R(3);
  struct Case {
    const char* what;
    uint32_t op, dim, src;
    const char* coords;
    const char* dst;
    int ox, oy;
    // Expected texel from the pixel (x, y).
    Float4 (*want)(int x, int y);
  } cases[] = {
      {"2D", 1, 1, 1, "xy", "xyzw", 0, 0,
       [](int x, int y) {
         return Float4{float(x), float(y), float(x + 10 * y), 1};
       }},
      {"2D offset one texel left and down", 1, 1, 1, "xy", "xyzw", -2, 2,
       [](int x, int y) {
         const int tx = std::max(0, x - 1), ty = std::min(1, y + 1);
         return Float4{float(tx), float(ty), float(tx + 10 * ty), 1};
       }},
      {"2D constants and swizzle", 1, 1, 1, "xy", "z0y1", 0, 0,
       [](int x, int y) {
         return Float4{float(x + 10 * y), 0, float(y), 1};
       }},
      {"1D", 1, 0, 1, "x", "xyzw", 0, 0,
       [](int, int) {
         return Float4{7, 8, 9, 1};
       }},
      {"3D", 1, 2, 1, "xyz", "wzyx", 0, 0,
       [](int, int) {
         return Float4{1, 9, 8, 7};
       }},
      {"cube", 1, 3, 4, "xyz", "xyzw", 0, 0,
       [](int, int) {
         return Float4{5, 0, 0, 1};
       }},
      {"get weights", 19, 1, 1, "xy", "xy01", 1, 0,
       [](int, int) {
         return Float4{0.5f, 0, 0, 1};
       }},
      {"get weights past the two", 19, 1, 1, "xy", "zwx1", 1, 0,
       [](int, int) {
         return Float4{0, 0, 0.5f, 1};
       }},
  };
  std::vector<uint32_t> vs;
  {
    Alu index;
    index.vop = 0;
    index.vdst = 5;
    index.vmask = 0xF;
    index.a = R(0);
    index.b = K(0);
    VFetch pos;
    pos.src = 5;
    pos.dst = 1;
    pos.dstSwz = DstSwz("xyzw");
    pos.format = 38;
    pos.stride = 4;
    Program p;
    p.Exec({Encode(index), Encode(pos)});
    p.End({Export(1, 62)});
    vs = Module(true, p);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TFetch t;
    t.op = c.op;
    t.dim = c.dim;
    t.src = c.src;
    t.dst = 2;
    t.coordSwz = CoordSwz(c.coords);
    t.dstSwz = DstSwz(c.dst);
    t.offsetX = c.ox;
    t.offsetY = c.oy;
    Program p;
    p.Exec({Encode(uv), Encode(dir), Encode(cube), Encode(t)});
    p.End({Export(2, 0)});
    const std::vector<float> px = Draw(vs, Module(false, p), 4, 2);
    ASSERT_EQ(px.size(), 32u);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 4; ++x)
        ExpectNear(&px[4 * (4 * y + x)], c.want(x, y),
                   std::string(c.what) + " pixel " + std::to_string(x) + "," + std::to_string(y));
  }
}

// Declared vertex inputs fed through vertex buffers bound from the translated shader's own
// sidecar, the way the renderer binds them: positions and a float4 from 32_32_32_32_FLOAT,
// two 10_11_11 words carried raw in one 32-bit float and decoded by the shader, one of them
// through a swizzle with a constant component, and a mini fetch inheriting the stride.
TEST_F(FetchExec, DeclaredVertexInputsReadTheirBoundAttributes) {
  constexpr uint32_t kStride = 10;  // dwords per vertex: position, word A, float4, word B
  VFetch pos;
  pos.dst = 1;
  pos.dstSwz = DstSwz("xyzw");
  pos.format = 38;
  pos.stride = kStride;
  pos.offset = 0;
  VFetch packedA = pos;
  packedA.dst = 2;
  packedA.format = 16;
  packedA.offset = 4;
  VFetch plain = pos;
  plain.dst = 3;
  plain.mini = true;
  plain.stride = 0;
  plain.offset = 5;
  VFetch packedB = packedA;
  packedB.dst = 4;
  packedB.dstSwz = DstSwz("zxy1");
  packedB.offset = 9;
  Program p;
  p.Exec({Encode(pos), Encode(packedA), Encode(plain), Encode(packedB)});
  p.End({Export(1, 62), Export(2, 0), Export(3, 1), Export(4, 2)});
  const std::vector<uint8_t> bytes = p.Bytes();
  ShaderTranslator::Result vs;
  std::string err;
  ASSERT_TRUE(ShaderTranslator::Translate(Name(true, bytes), bytes.data(), bytes.size(), vs, err))
      << err;
  std::vector<uint32_t> vsWords(vs.spirv.size() / 4);
  std::memcpy(vsWords.data(), vs.spirv.data(), vsWords.size() * 4);

  // Both words are normal floats, so carrying them as floats keeps every bit; every field's
  // sign part is exercised by one of them.
  const uint32_t wordA = (0x0C3u << 22) | (1u << 21) | (0x2AAu << 11) | 0x155u;
  const uint32_t wordB = (1u << 31) | (0x1F0u << 22) | (0x001u << 11) | (1u << 10) | 0x3FFu;
  const float plainValue[4] = {0.25f, -1.5f, 1e6f, -3e-4f};
  const float corners[3][4] = {{-1, -1, 0, 1}, {3, -1, 0, 1}, {-1, 3, 0, 1}};
  VkHarness::Buffer& vertices = h.NewBuffer(3 * kStride * 4);
  ASSERT_TRUE(h.ok()) << h.error();
  for (uint32_t v = 0; v < 3; ++v) {
    auto* at = static_cast<uint32_t*>(vertices.map) + v * kStride;
    std::memcpy(at, corners[v], 16);
    at[4] = wordA;
    std::memcpy(at + 5, plainValue, 16);
    at[9] = wordB;
  }
  std::vector<VkHarness::VertexStream> streams;
  ASSERT_TRUE(VkHarness::StreamsFromMeta(vs.meta, vertices, streams, err)) << err << "\n"
                                                                           << vs.meta;
  ASSERT_EQ(streams.size(), 4u) << vs.meta;

  const Float4 a = XenosRef::Decode_10_11_11(wordA), b = XenosRef::Decode_10_11_11(wordB);
  const Float4 wants[3] = {
      a, {plainValue[0], plainValue[1], plainValue[2], plainValue[3]}, {b[2], b[0], b[1], 1.0f}};
  for (uint32_t k = 0; k < 3; ++k) {
    SCOPED_TRACE("interpolator " + std::to_string(k));
    Program ps;
    ps.End({Export(k, 0)});
    uint32_t push[8] = {};
    const uint64_t addrs[3] = {vsConst->address, psConst->address, shared->address};
    std::memcpy(push, addrs, sizeof addrs);
    std::vector<float> px;
    ASSERT_TRUE(h.Draw(vsWords, Module(false, ps), 2, 2, push, px, 0, 3, streams)) << h.error();
    ASSERT_EQ(px.size(), 16u);
    for (uint32_t i = 0; i < 4; ++i) ExpectNear(&px[4 * i], wants[k], "pixel " + std::to_string(i));
  }
}

// A vertex shader's kills give their values and drop nothing (a vertex has no pixel to
// drop), and its cube instructions count their slots as a pixel shader's do: interpolator
// 0 carries (vector kill 1, scalar kill 1, first cube's z 0, second cube's w 1).
TEST_F(FetchExec, VertexKillsAndCubesGiveTheirValues) {
  SetConst(vsConst, 4, {1, 0, 0, 0});
  Alu index;
  index.vop = 0;
  index.vdst = 5;
  index.vmask = 0xF;
  index.a = R(0);
  index.b = K(0);
  VFetch pos;
  pos.src = 5;
  pos.dst = 1;
  pos.dstSwz = DstSwz("xyzw");
  pos.format = 38;
  pos.stride = 4;
  Alu kills;
  kills.vop = 25;  // kill on greater: c4.x > c5.x
  kills.vdst = 2;
  kills.vmask = Mask("x");
  kills.a = K(4);
  kills.b = K(5);
  kills.sop = 36;  // kill on greater than zero: c4.x
  kills.c = K(4, "xxxx");
  kills.sdst = 2;
  kills.smask = Mask("y");
  Alu cube;
  cube.vop = 18;
  cube.vdst = 2;
  cube.vmask = Mask("z");
  cube.a = R(1);
  Alu second = cube;
  second.vdst = 3;
  second.vmask = 0xF;
  Alu copyW;
  copyW.vop = 2;
  copyW.vdst = 2;
  copyW.vmask = Mask("w");
  copyW.a = R(3);
  copyW.b = R(3);
  Program p;
  p.Exec({Encode(index), Encode(pos), Encode(kills), Encode(cube), Encode(second)});
  p.Exec({Encode(copyW)});
  p.End({Export(1, 62), Export(2, 0)});
  const std::vector<float> px = Draw(Module(true, p), PassThroughPixelShader(), 2, 2);
  ASSERT_EQ(px.size(), 16u);
  for (int i = 0; i < 4; ++i) ExpectNear(&px[4 * i], {1, 1, 0, 1}, "pixel " + std::to_string(i));
}
