// The microcode corpus the build writes to build/ucode_corpus/ and the tests translate.
#pragma once

#include <string>
#include <vector>

#include "tools/ucode_writer/ucode_writer.h"

namespace ucode {
struct CorpusShader {
  std::string name;  // vs_/ps_ + FNV-1a-64 of the bytes
  std::string what;  // the feature it exercises
  bool vertex = false;
  std::vector<uint8_t> bytes;  // big-endian microcode
};
std::vector<CorpusShader> Corpus();
}  // namespace ucode
