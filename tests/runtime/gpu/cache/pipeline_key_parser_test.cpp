// The pipeline key's hash, the key file's reader and record checks, the pipeline-cache
// header check and the worker-count rule.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gpu/cache/pipeline_key.h"

namespace {
PipelineKey Key(uint64_t vs, uint64_t ps) {
  // Fields not set here keep their defaults, and the tests count on those defaults forming an
  // acceptable record.
  PipelineKey k;
  k.vsHash = vs;
  k.psHash = ps;
  k.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  return k;
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::string Header(uint32_t magic, uint32_t version, uint32_t count) {
  // The header is three 32-bit words in host byte order: magic, version, record count. Tests pass
  // deliberately wrong values through it.
  std::string s(12, '\0');
  std::memcpy(&s[0], &magic, 4);
  std::memcpy(&s[4], &version, 4);
  std::memcpy(&s[8], &count, 4);
  return s;
}

// A record is the key's own memory image, so the struct's layout is the file format: adding or
// moving a field changes what old files mean.
std::string Record(const PipelineKey& k) { return {reinterpret_cast<const char*>(&k), sizeof k}; }
}  // namespace

TEST(PipelineKey, HashIsPinnedOnFixedKeys) {
  // Values from an independent evaluation of the hash rule.
  PipelineKey zero{};
  EXPECT_EQ(PipelineKeyHash(zero), 0xf7c18d618e772720ull);
  // Non-zero values go into many fields, a negative float among them, so a field dropped from the
  // hash or read in another order shows up as a different result.
  PipelineKey a;
  a.vsHash = 0x1122334455667788ull;
  a.psHash = 0x99aabbccddeeff00ull;
  a.topology = 4;
  a.blendControl = 0x00010701;
  a.colorMask = 0xF;
  a.depthControl = 0x76;
  a.modeControl = 4;
  a.primRestart = 1;
  a.alphaTest = 1;
  a.flags = 5;
  a.polyOffsetScale = 1.5f;
  a.polyOffset = -0.25f;
  EXPECT_EQ(PipelineKeyHash(a), 0xd0bdb56228d3c83bull);
  PipelineKey b;
  b.vsHash = 1;
  b.psHash = 2;
  b.topology = 3;
  EXPECT_EQ(PipelineKeyHash(b), 0x25f9019c4e13705dull);
}

TEST(PipelineKey, RecordChecksRefuseWhatThisRendererNeverMakes) {
  // Limits come in pairs, one row at the last accepted value and one just past it: colour mask 15
  // and 16, mode 7 and 8, alpha test 1 and 2, flags 7 and 8. For depthControl, bit 0 decides
  // whether bits 8 and up may be set: 0xFFFFFF01 passes and 0x100 does not.
  struct Case {
    const char* what;
    void (*edit)(PipelineKey&);
    bool sane;
  } cases[] = {
      {"plain", [](PipelineKey&) {}, true},
      // The draw path makes points, lines and triangles: no adjacency, no patches.
      {"point list", [](PipelineKey& k) { k.topology = VK_PRIMITIVE_TOPOLOGY_POINT_LIST; }, true},
      {"triangle fan", [](PipelineKey& k) { k.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN; },
       true},
      {"line list with adjacency",
       [](PipelineKey& k) { k.topology = VK_PRIMITIVE_TOPOLOGY_LINE_LIST_WITH_ADJACENCY; }, false},
      {"patch list", [](PipelineKey& k) { k.topology = VK_PRIMITIVE_TOPOLOGY_PATCH_LIST; }, false},
      {"topology 11", [](PipelineKey& k) { k.topology = 11; }, false},
      // Primitive restart only on strips and fans, and only as 0 or 1.
      {"restart on a triangle strip",
       [](PipelineKey& k) {
         // The topology has to change along with the restart flag, because the base key is a
         // triangle list, where restart is refused.
         k.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
         k.primRestart = 1;
       },
       true},
      {"restart on a line strip",
       [](PipelineKey& k) {
         k.topology = VK_PRIMITIVE_TOPOLOGY_LINE_STRIP;
         k.primRestart = 1;
       },
       true},
      {"restart on a triangle list", [](PipelineKey& k) { k.primRestart = 1; }, false},
      {"restart on a point list",
       [](PipelineKey& k) {
         // A point list alone is accepted by an earlier row, so the refusal here comes from the
         // restart flag.
         k.topology = VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
         k.primRestart = 1;
       },
       false},
      {"restart 2 on a strip",
       [](PipelineKey& k) {
         // A strip accepts restart 1, so this row isolates the value 2.
         k.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
         k.primRestart = 2;
       },
       false},
      {"colour mask 15", [](PipelineKey& k) { k.colorMask = 15; }, true},
      {"colour mask 16", [](PipelineKey& k) { k.colorMask = 16; }, false},
      {"mode 7", [](PipelineKey& k) { k.modeControl = 7; }, true},
      {"mode 8", [](PipelineKey& k) { k.modeControl = 8; }, false},
      {"alpha test 1", [](PipelineKey& k) { k.alphaTest = 1; }, true},
      {"alpha test 2", [](PipelineKey& k) { k.alphaTest = 2; }, false},
      {"stencil fields with stencil on", [](PipelineKey& k) { k.depthControl = 0xFFFFFF01u; },
       true},
      {"stencil fields with stencil off", [](PipelineKey& k) { k.depthControl = 0x100; }, false},
      {"topology huge", [](PipelineKey& k) { k.topology = 0x7FFFFFFF; }, false},
      {"all three flags", [](PipelineKey& k) { k.flags = 7; }, true},
      {"flag bit 3", [](PipelineKey& k) { k.flags = 8; }, false},
      {"NaN scale", [](PipelineKey& k) { k.polyOffsetScale = std::nanf(""); }, false},
      {"infinite offset",
       [](PipelineKey& k) { k.polyOffset = std::numeric_limits<float>::infinity(); }, false},
      {"negative offset", [](PipelineKey& k) { k.polyOffset = -4.0f; }, true},
  };
  for (const Case& c : cases) {
    // Each case starts from the same accepted key and edits only what its label names, so a
    // refusal can be traced to that edit.
    PipelineKey k = Key(1, 2);
    c.edit(k);
    EXPECT_EQ(PipelineKeyRecordSane(k), c.sane) << c.what;
  }
}

TEST(PipelineKey, KeyFileRoundTripsAndTheReaderKeepsWholeRecordsOnly) {
  const std::vector<PipelineKey> keys = {Key(1, 2), Key(3, 4), Key(5, 6)};
  const std::string file = PipelineKeyFile_Bytes(keys);
  // A 12-byte header and three 56-byte records make 180 bytes.
  ASSERT_EQ(file.size(), 12 + 3 * 56u);
  EXPECT_EQ(file.substr(0, 4), "VRPW");
  std::vector<PipelineKey> out;
  const std::vector<uint8_t> b = Bytes(file);
  KeyFileRead r = PipelineKeyFile_Parse(b.data(), b.size(), out);
  EXPECT_TRUE(r.keyFile);
  EXPECT_EQ(out, keys);

  // Count 10 holding 3 yields 3; a cut inside the fourth keeps the first three.
  std::string ten = Header(kPipelineKeyMagic, 1, 10) + Record(keys[0]) + Record(keys[1]) +
                    Record(keys[2]) + Record(Key(7, 8)).substr(0, 20);
  // Emptied before each parse, so keys from the previous call cannot make this one look right.
  out.clear();
  std::vector<uint8_t> tb = Bytes(ten);
  r = PipelineKeyFile_Parse(tb.data(), tb.size(), out);
  EXPECT_TRUE(r.keyFile);
  // declared repeats the header's count even when fewer records were read, so a caller can tell
  // that the file was cut short: 10 promised, 3 delivered, and 20 bytes of a fourth ignored.
  EXPECT_EQ(r.declared, 10u);
  EXPECT_EQ(out, keys);

  // A count below the records present reads only the count.
  std::string one = Header(kPipelineKeyMagic, 1, 1) + Record(keys[0]) + Record(keys[1]);
  out.clear();
  std::vector<uint8_t> ob = Bytes(one);
  PipelineKeyFile_Parse(ob.data(), ob.size(), out);
  EXPECT_EQ(out.size(), 1u);
}

TEST(PipelineKey, NotAKeyFileAndRefusedRecords) {
  // The "other magic" row differs from the real magic in its lowest bit only. The "version 2" row
  // carries a good record, so the empty output shows that nothing is read from a file of another
  // version.
  struct Case {
    const char* what;
    std::string bytes;
  } bad[] = {
      {"empty", ""},
      {"short header", Header(kPipelineKeyMagic, 1, 0).substr(0, 11)},
      {"other magic", Header(0x57505257, 1, 0)},
      {"version 2", Header(kPipelineKeyMagic, 2, 1) + Record(Key(1, 2))},
      {"version 0", Header(kPipelineKeyMagic, 0, 0)},
  };
  for (const Case& c : bad) {
    std::vector<PipelineKey> out;
    std::vector<uint8_t> b = Bytes(c.bytes);
    EXPECT_FALSE(PipelineKeyFile_Parse(b.data(), b.size(), out).keyFile) << c.what;
    EXPECT_TRUE(out.empty()) << c.what;
  }
  // The two bad records sit between good ones: refusing a record must skip just its 56 bytes and
  // go on, keeping the file valid and the remaining keys in order.
  PipelineKey junk = Key(9, 9);
  junk.topology = 99;
  PipelineKey junk2 = Key(9, 9);
  junk2.flags = 0x100;
  std::string mixed = Header(kPipelineKeyMagic, 1, 4) + Record(Key(1, 2)) + Record(junk) +
                      Record(junk2) + Record(Key(3, 4));
  std::vector<PipelineKey> out;
  std::vector<uint8_t> b = Bytes(mixed);
  const KeyFileRead r = PipelineKeyFile_Parse(b.data(), b.size(), out);
  EXPECT_TRUE(r.keyFile);
  EXPECT_EQ(r.refused, 2u);
  EXPECT_EQ(out, (std::vector<PipelineKey>{Key(1, 2), Key(3, 4)}));
}

// Each hash names a module of its own stage whenever the table knows it: swapped hashes, or
// both naming one module, are refused; a hash the table lacks waits for its shader.
TEST(PipelineKey, RecordHashesNameModulesOfTheirOwnStage) {
  // Odd hashes are vertex modules, even ones pixel modules, zero is unknown.
  const KeyShaderStageOf stageOf = [](uint64_t h, const void* context) {
    // The address of the magic constant serves only as a recognisable pointer, to check that the
    // parser hands its context argument through unchanged.
    EXPECT_EQ(context, &kPipelineKeyMagic);
    if (h == 0) return KeyShaderStage::kUnknown;
    return h % 2 ? KeyShaderStage::kVertex : KeyShaderStage::kPixel;
  };
  // Zero stands for a hash the table lacks. In the last row the unknown pixel hash does not excuse
  // the vertex hash, which is known to name a pixel module.
  const struct {
    const char* what;
    PipelineKey key;
    bool kept;
  } cases[] = {
      {"vertex then pixel", Key(1, 2), true},
      {"swapped", Key(2, 1), false},
      {"both the vertex module", Key(3, 3), false},
      {"both the pixel module", Key(4, 4), false},
      {"vertex unknown yet", Key(0, 2), true},
      {"pixel unknown yet", Key(1, 0), true},
      {"pixel unknown, vertex names a pixel module", Key(2, 0), false},
  };
  for (const auto& c : cases) {
    const std::string file = Header(kPipelineKeyMagic, 1, 1) + Record(c.key);
    std::vector<PipelineKey> out;
    const std::vector<uint8_t> b = Bytes(file);
    const KeyFileRead r =
        PipelineKeyFile_Parse(b.data(), b.size(), out, stageOf, &kPipelineKeyMagic);
    EXPECT_EQ(out.size(), c.kept ? 1u : 0u) << c.what;
    EXPECT_EQ(r.refused, c.kept ? 0u : 1u) << c.what;
    // Without the table the fields alone decide.
    out.clear();
    // The same bytes parsed without a stage lookup are accepted in each case, the swapped one
    // included, so the refusals above come from the lookup alone.
    EXPECT_EQ(PipelineKeyFile_Parse(b.data(), b.size(), out).refused, 0u) << c.what;
  }
}

TEST(PipelineKey, CacheHeaderMustNameThisDevice) {
  PipelineCacheDevice dev;
  dev.vendorId = 0x1AE0;
  dev.deviceId = 0xC0DE;
  // The bytes all differ (0, 7, 14 up to 105), so comparing them in the wrong order or at a wrong
  // offset would not match by accident.
  for (int i = 0; i < VK_UUID_SIZE; ++i) dev.uuid[i] = uint8_t(i * 7);
  auto header = [&](uint32_t len, uint32_t version, uint32_t vendor, uint32_t device,
                    uint8_t uuidXor) {
    // The fields fill the first 32 bytes: four 32-bit words, then the 16-byte UUID. The other 16
    // keep the 0xEE filler and stand for data behind the header.
    std::vector<uint8_t> h(48, 0xEE);
    std::memcpy(&h[0], &len, 4);
    std::memcpy(&h[4], &version, 4);
    std::memcpy(&h[8], &vendor, 4);
    std::memcpy(&h[12], &device, 4);
    // Only byte 3 of the UUID is altered: 21 ^ 0x40 = 85. One differing byte must be enough to
    // refuse the cache.
    for (int i = 0; i < VK_UUID_SIZE; ++i) h[16 + i] = dev.uuid[i] ^ (i == 3 ? uuidXor : 0);
    return h;
  };
  // The length has to cover the 32 fixed bytes and stay inside the 48 present: 32 and 40 pass, 16
  // and 49 do not. The 31-byte row is too short to hold the fixed fields at all.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool ok;
  } cases[] = {
      {"this device", header(32, 1, 0x1AE0, 0xC0DE, 0), true},
      {"longer header inside the data", header(40, 1, 0x1AE0, 0xC0DE, 0), true},
      {"header longer than the data", header(49, 1, 0x1AE0, 0xC0DE, 0), false},
      {"header length 16", header(16, 1, 0x1AE0, 0xC0DE, 0), false},
      {"version 2", header(32, 2, 0x1AE0, 0xC0DE, 0), false},
      {"other vendor", header(32, 1, 0x10DE, 0xC0DE, 0), false},
      {"other device", header(32, 1, 0x1AE0, 0xC0DF, 0), false},
      {"other cache UUID", header(32, 1, 0x1AE0, 0xC0DE, 0x40), false},
      {"31 bytes", std::vector<uint8_t>(31, 0), false},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(PipelineCacheHeader_Matches(c.bytes.data(), c.bytes.size(), dev, why), c.ok)
        << c.what;
    // A reason is given exactly when the header is refused.
    EXPECT_EQ(why.empty(), c.ok) << c.what;
  }
}

TEST(PipelineKey, WorkerCountTable) {
  // A given text is held between 1 and 64 whatever the core count: "0" and "x" become 1, while 65,
  // -1 and a number too big for any integer become 64 and are marked capped. With no text, or an
  // empty one, the count is the cores less two, held between 1 and 4: 5 cores give 3, 16 give 4,
  // and 1 to 3 give 1.
  struct Case {
    const char* text;
    uint32_t cores;
    uint32_t want;
    bool fromEnv, capped;
  } cases[] = {
      {"0", 8, 1, true, false},       {"1", 8, 1, true, false},
      {"x", 8, 1, true, false},       {"12", 2, 12, true, false},
      {"64", 2, 64, true, false},     {"65", 2, 64, true, true},
      {"-1", 2, 64, true, true},      {"99999999999999999999", 2, 64, true, true},
      {nullptr, 1, 1, false, false},  {nullptr, 2, 1, false, false},
      {nullptr, 3, 1, false, false},  {nullptr, 5, 3, false, false},
      {nullptr, 16, 4, false, false}, {"", 16, 4, false, false},
  };
  for (const Case& c : cases) {
    // Both start as true, so each expected false must have been written by the call.
    bool fromEnv = true, capped = true;
    EXPECT_EQ(PipelineWorkerCount(c.text, c.cores, fromEnv, capped), c.want)
        << (c.text ? c.text : "unset") << " cores " << c.cores;
    EXPECT_EQ(fromEnv, c.fromEnv) << (c.text ? c.text : "unset");
    EXPECT_EQ(capped, c.capped) << (c.text ? c.text : "unset");
  }
}
