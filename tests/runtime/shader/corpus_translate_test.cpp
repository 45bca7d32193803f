// Every corpus shader translates through the compiler stand-in into a module that validates
// for Vulkan 1.3 and carries none of the words SwiftShader cannot run.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "runtime/shader/translator.h"
#include "tests/support/dxc_standin.h"
#include "tests/support/text.h"
#include "tools/ucode_writer/ucode_corpus.h"

namespace {
// The compiler library is found once per process: point it at the stand-in before any test.
struct UseStandin : ::testing::Environment {
  void SetUp() override { setenv("TG_DXC_LIB", TG_STANDIN_DXC_LIB, 1); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new UseStandin);
}  // namespace

TEST(CorpusTranslate, EveryShaderBecomesAValidRunnableModule) {
  const std::vector<ucode::CorpusShader> corpus = ucode::Corpus();
  ASSERT_GT(corpus.size(), 150u);
  for (const ucode::CorpusShader& s : corpus) {
    SCOPED_TRACE(s.name + " (" + s.what + ")");
    ShaderTranslator::Result r;
    std::string err;
    ASSERT_TRUE(ShaderTranslator::Translate(s.name, s.bytes.data(), s.bytes.size(), r, err))
        << err << "\n"
        << r.hlsl.substr(std::min(r.hlsl.size(), static_cast<size_t>(26192)));
    ASSERT_EQ(r.spirv.size() % 4, 0u);
    std::vector<uint32_t> words(r.spirv.size() / 4);
    std::memcpy(words.data(), r.spirv.data(), r.spirv.size());
    std::string messages;
    EXPECT_TRUE(SpirvValid(words, &messages)) << messages;
    const std::string dis = Disassemble(words);
    ASSERT_FALSE(dis.empty());
    EXPECT_FALSE(Has(dis, "Int64"));
    EXPECT_FALSE(Has(dis, "OpConvertUToPtr"));
    EXPECT_FALSE(Has(dis, "OpConvertPtrToU"));
    EXPECT_TRUE(Has(r.meta, s.vertex ? "\"kind\": \"vs\"" : "\"kind\": \"ps\""));
  }
}
