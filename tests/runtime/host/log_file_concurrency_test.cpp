#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/runtime/host/log_hook.h"
#include "tests/support/temp_dir.h"

namespace {
// Eight threads write 10 MB through the tee at once: the console and the file receive the
// same bytes, every line whole and every line present.
TEST(LogFileConcurrencyTest, EightWritersGiveIdenticalFileAndConsole) {
  TempDir dir;
  ProcessResult r =
      RunHostHook({"log", dir.path().string(), "tg_runtime.log", "8", "10000000"}, {}, "");
  ASSERT_EQ(r.exitCode, 0) << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
  std::string file = ReadWholeFile(dir / "tg_runtime.log");
  ASSERT_GE(file.size(), 10000000u);
  ASSERT_EQ(r.err.size(), file.size() + std::string("after end\n").size());
  EXPECT_TRUE(r.err.compare(0, file.size(), file) == 0);
  // Writes of one line each are atomic on a pipe, so each thread's lines arrive whole and
  // in order.
  std::map<unsigned, unsigned> next;
  size_t lines = 0;
  for (size_t at = file.find('\n') + 1; at < file.size();) {
    size_t end = file.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    unsigned t = 0, seq = 0;
    std::string line = file.substr(at, end - at);
    ASSERT_EQ(std::sscanf(line.c_str(), "t%u %u ", &t, &seq), 2) << line;
    ASSERT_EQ(seq, next[t]) << "thread " << t;
    next[t] = seq + 1;
    ++lines;
    at = end + 1;
  }
  EXPECT_EQ(next.size(), 8u);
  EXPECT_GT(lines, 10000000u / 100);
}
}  // namespace
