// A child program for the compiler loading tests: copied into temporary trees so that its
// own directory is the one searched. Usage:
//   dxc_probe <vs|ps> <identity hex> <threads> <compiles per thread> [hlsl file]
// Prints "ok <bytes>" or "err <text>" per compile, in thread order, then "recipe <id>" and
// "int64 <0|1>".
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/shader/dxc_load.h"
#include "runtime/shader/shader.h"

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  const auto stage =
      std::string(argv[1]) == "vs" ? ShaderDxc::Stage::Vertex : ShaderDxc::Stage::Pixel;
  const uint64_t id = std::strtoull(argv[2], nullptr, 16);
  const int threads = std::atoi(argv[3]), compiles = std::atoi(argv[4]);
  std::string hlsl = "float4 main() : SV_Target { return 1; }";
  if (argc > 5) {
    std::ifstream in(argv[5]);
    std::stringstream s;
    s << in.rdbuf();
    hlsl = s.str();
  }
  std::vector<std::vector<std::string>> lines(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int c = 0; c < compiles; ++c) {
        std::vector<uint8_t> spirv;
        std::string err;
        lines[t].push_back(ShaderDxc::CompileToSpirv(hlsl, stage, id, spirv, err)
                               ? "ok " + std::to_string(spirv.size())
                               : "err " + err);
      }
    });
  for (std::thread& th : pool) th.join();
  for (const auto& l : lines)
    for (const std::string& s : l) std::printf("%s\n", s.c_str());
  std::printf("recipe %s\nint64 %d\n", ShaderTranslator::RecipeId().c_str(),
              ShaderTranslator::Int64Wanted() ? 1 : 0);
  return 0;
}
