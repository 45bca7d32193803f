// The sidecar text and the pair's storage.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/gpu/cache/shader_meta.h"
#include "runtime/shader/translator.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace fs = std::filesystem;

// The output is compared whole, so key order, one-space indentation and the final newline are all
// part of the contract. Input 40 is in info.inputs but missing from the expected interpolators,
// and the preset "old" must be replaced rather than appended to.
TEST(MetaJson, ThePixelShaderExampleByteForByte) {
  UcodeInfo info;
  info.tfetchConsts = {0};
  info.tfetchDims[0] = 1;
  info.inputs = {0, 1, 40};
  std::string out = "old", err;
  ASSERT_TRUE(BuildMetaJson(false, info, {0}, {0, 3}, {}, out, err));
  EXPECT_EQ(out,
            "{\n \"kind\": \"ps\",\n \"tfetchConsts\": [\n  0\n ],\n \"tfetchDims\": [\n  1\n ],\n"
            " \"interpolators\": [\n  0,\n  1\n ],\n \"aluConsts\": [\n  0,\n  3\n ],\n"
            " \"aluDynamic\": false\n}\n");
}

TEST(MetaJson, EmptyShadersAndDynamicExpressions) {
  UcodeInfo info;
  std::string out, err;
  ASSERT_TRUE(BuildMetaJson(true, info, {}, {}, {"a0 + 4", "x\ty\xC3"}, out, err));
  EXPECT_EQ(out,
            "{\n \"kind\": \"vs\",\n \"tfetchConsts\": [],\n \"tfetchDims\": [],\n"
            " \"attributes\": [],\n \"interpolators\": [],\n \"aluConsts\": [],\n"
            " \"aluDynamic\": true,\n \"aluDynamicExprs\": [\n  \"a0 + 4\",\n"
            "  \"x\\ty\\u00c3\"\n ]\n}\n");
}

TEST(MetaJson, EscapesEveryByteClass) {
  std::string out;
  // The length 11 counts the characters of the literal after C++ escapes; the space after \x7F
  // also ends that hex escape.
  JsonEscape(out, std::string("\"\\\b\f\n\r\t\x01\x7F ~", 11));
  EXPECT_EQ(out, "\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u007f ~\"");
}

// There are 25 locations to give out: 0, then 4 to 7, then 12 to 31, which is 1 + 4 + 20.
// Attributes 0 to 24 use them up, so index 25 is the first to fail.
TEST(MetaJson, AttributeLocations) {
  UcodeInfo info;
  for (int k = 0; k < 26; ++k) {
    VfetchInfo v;
    v.fetchSlot = static_cast<uint32_t>(k);
    info.vfetches.push_back(v);
  }
  std::string out = "kept", err;
  EXPECT_FALSE(BuildMetaJson(true, info, {}, {}, {}, out, err));
  EXPECT_EQ(err, "vertex attribute 25 has no input location (TEXCOORD>23)");
  // A failed build must leave the caller's string as it was.
  EXPECT_EQ(out, "kept");

  // A buffer read needs no input location, so marking attribute 25 as one makes the same list fit.
  info.vfetches[25].bufferRead = 1;
  info.vfetches[25].addrAttr = 3;
  ASSERT_TRUE(BuildMetaJson(true, info, {}, {}, {}, out, err)) << err;
  // Locations in attribute order: 0, 4..7, then 12..31, and -1 for the buffer read.
  std::vector<int> locations;
  // The searched key is 12 characters long, so at + 12 is where the number starts; stoi stops at
  // the comma or newline behind it.
  for (size_t at = out.find("\"location\": "); at != std::string::npos;
       at = out.find("\"location\": ", at + 1))
    locations.push_back(std::stoi(out.substr(at + 12)));
  ASSERT_EQ(locations.size(), 26u);
  EXPECT_EQ(locations[0], 0);
  EXPECT_EQ(locations[1], 4);
  EXPECT_EQ(locations[4], 7);
  EXPECT_EQ(locations[5], 12);
  EXPECT_EQ(locations[24], 31);
  EXPECT_EQ(locations[25], -1);
  EXPECT_TRUE(Has(out, "   \"indirect\": 1,\n   \"addrAttr\": 3\n"));
}

TEST(MetaJson, WritePairReplacesBothFiles) {
  TempDir dir;
  ShaderTranslator::Result r;
  r.spirv = {1, 2, 3, 4};
  r.meta = "{}\n";
  // The old content is longer than the four new bytes, so a write that did not truncate or replace
  // the file would leave a tail.
  WriteWholeFile(dir / "ps_01.spv", "older and longer");
  ASSERT_TRUE(ShaderTranslator::WritePair(dir.path(), "ps_01", r));
  EXPECT_EQ(ReadWholeFile(dir / "ps_01.spv"), std::string("\1\2\3\4"));
  // The sidecar records the digest of the module written beside it.
  EXPECT_EQ(ReadWholeFile(dir / "ps_01.meta.json"),
            "{\n \"spirvSha256\": \"" + SpirvDigest(std::string("\1\2\3\4")) + "\"\n}\n");
  // Exactly two entries also means that no temporary file stays behind.
  EXPECT_EQ(ListTree(dir.path()).size(), 2u);
}

TEST(MetaJson, WritePairBelowARegularFileLeavesNothing) {
  TempDir dir;
  WriteWholeFile(dir / "file", "x");
  ShaderTranslator::Result r;
  r.spirv = {1, 2, 3, 4};
  r.meta = "{}\n";
  EXPECT_FALSE(ShaderTranslator::WritePair(dir / "file", "ps_01", r));
  // A missing directory is an error and is not created, which the listing below confirms.
  EXPECT_FALSE(ShaderTranslator::WritePair(dir / "missing", "ps_01", r));
  EXPECT_EQ(ListTree(dir.path()), std::vector<std::string>{"file"});
}

// A writer that dies at any point between its steps leaves no ".spv" without its sidecar,
// and no file a reader takes for a module.
TEST(MetaJson, AWriterKilledBetweenTheWritesLeavesNoVisibleModule) {
  for (int step = 1; step <= 3; ++step) {
    SCOPED_TRACE(step);
    TempDir dir;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A lambda can read a static without capturing it, so the hook needs no captures.
      static int stopAt;
      stopAt = step;
      // The hook is set after fork, so only the child's copy changes. _exit skips destructors,
      // which keeps the child from removing the directory that the parent is about to inspect.
      ShaderTranslator::g_writePairStep = [](int s) {
        if (s == stopAt) _exit(0);
      };
      ShaderTranslator::Result r;
      r.spirv.assign(4096, 7);
      r.meta = "{}\n";
      ShaderTranslator::WritePair(dir.path(), "vs_00000000000000aa", r);
      // Reached only if the hook never saw this step, so exit status 0 proves that the writer
      // really stopped there.
      _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (const std::string& f : ListTree(dir.path())) {
      // The size test comes first because size() - 4 would wrap around for shorter names.
      EXPECT_FALSE(f.size() >= 4 && f.compare(f.size() - 4, 4, ".spv") == 0) << f;
    }
  }
}
