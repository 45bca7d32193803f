// Translation is reentrant: threads translating the corpus at once give the serial bytes.
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/shader/translator.h"
#include "tools/ucode_writer/ucode_corpus.h"

// Translates up to 48 corpus shaders one by one, then again on eight threads at once, and requires
// the same module, metadata and HLSL for every shader.
TEST(TranslateConcurrency, EightThreadsGiveTheSerialBytes) {
  setenv("TG_DXC_LIB", TG_STANDIN_DXC_LIB, 1);
  std::vector<ucode::CorpusShader> corpus = ucode::Corpus();
  corpus.resize(std::min<size_t>(corpus.size(), 48));
  std::vector<ShaderTranslator::Result> serial(corpus.size());
  for (size_t i = 0; i < corpus.size(); ++i) {
    std::string err;
    ASSERT_TRUE(ShaderTranslator::Translate(corpus[i].name, corpus[i].bytes.data(),
                                            corpus[i].bytes.size(), serial[i], err))
        << err;
  }
  // Sized in full before the threads start. Each thread writes only its own row, so the results
  // need no lock.
  std::vector<std::vector<ShaderTranslator::Result>> parallel(
      8, std::vector<ShaderTranslator::Result>(corpus.size()));
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while earlier threads run.
    threads.emplace_back([&, t] {
      for (size_t k = 0; k < corpus.size(); ++k) {
        const size_t i = (k + t * 7) % corpus.size();  // each thread in its own order
        std::string err;
        // The status is not checked here; the comparison after the join judges the outputs.
        ShaderTranslator::Translate(corpus[i].name, corpus[i].bytes.data(), corpus[i].bytes.size(),
                                    parallel[t][i], err);
      }
    });
  }
  // The results may be read only once every writer has finished.
  for (std::thread& th : threads) th.join();
  for (size_t t = 0; t < 8; ++t) {
    for (size_t i = 0; i < corpus.size(); ++i) {
      EXPECT_EQ(parallel[t][i].spirv, serial[i].spirv) << corpus[i].name;
      EXPECT_EQ(parallel[t][i].meta, serial[i].meta) << corpus[i].name;
      EXPECT_EQ(parallel[t][i].hlsl, serial[i].hlsl) << corpus[i].name;
    }
  }
}
