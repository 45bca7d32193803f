// The offline mode, end to end through the program: the corpus the build wrote, the failure
// lines and the summary.
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace fs = std::filesystem;

namespace {
// Runs the built program as a child process in its offline translation mode and judges it by exit
// code, stderr and output files. The inputs are corpus files from the build directory, used whole
// or copied into temporary directories that add one defect each. Any failed shader must turn the
// exit code to 1, and the summary counts the successes against the files taken.
const fs::path kCorpus = fs::path(TG_BUILD_DIR) / "ucode_corpus";

std::vector<fs::path> CorpusFiles() {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(kCorpus))
    if (e.path().extension() == ".ucode") files.push_back(e.path());
  // Directory order is unspecified. Sorting makes files[0] and its neighbours the same on each run
  // and lets a test predict which shader is named in a message.
  std::sort(files.begin(), files.end());
  return files;
}

ProcessResult Translate(const fs::path& in, const fs::path& out,
                        const std::string& exe = RuntimeExe()) {
  ProcessOptions o;
  // Settings inherited from the developer's shell could pick another library or change the output,
  // so the child starts without them.
  o.unset = {"TG_DXC_LIB", "TG_TRANSLATE_KEEP_HLSL", "TG_DXC_DEFINES"};
  o.timeoutSeconds = 600;
  return RunProcess({exe, "--translate-shaders", in.string(), out.string()}, o);
}
}  // namespace

TEST(TranslateDirectory, TheCorpusTranslatesIntoValidModules) {
  const std::vector<fs::path> files = CorpusFiles();
  ASSERT_FALSE(files.empty());
  TempDir out;
  const ProcessResult r = Translate(kCorpus, out / "cache");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "[shxlate] dxcompiler: ")) << r.err;
  // With TG_DXC_LIB unset, the program had to find this library by its own search.
  EXPECT_TRUE(Has(r.err, "/lib/libdxcompiler.so\n"));
  EXPECT_TRUE(Has(r.err, "[shxlate] translated " + std::to_string(files.size()) + " of " +
                             std::to_string(files.size()) + " shaders into " +
                             (out / "cache").string() + "\n"))
      << r.err;
  size_t modules = 0;
  for (const fs::path& f : files) {
    const fs::path spv = out / "cache" / (f.stem().string() + ".spv");
    ASSERT_TRUE(fs::exists(spv)) << spv;
    ASSERT_TRUE(fs::exists(out / "cache" / (f.stem().string() + ".meta.json")));
    // The independent SPIR-V validator must be on the PATH; it checks each module against the
    // Vulkan 1.3 rules.
    const ProcessResult val = RunProcess({"spirv-val", "--target-env", "vulkan1.3", spv.string()});
    EXPECT_EQ(val.exitCode, 0) << spv << val.out << val.err;
    ++modules;
  }
  EXPECT_EQ(modules, files.size());
}

TEST(TranslateDirectory, FailuresAndRefusals) {
  const std::vector<fs::path> files = CorpusFiles();
  // The mixed directory below needs three different corpus files.
  ASSERT_GE(files.size(), 3u);
  TempDir t;
  // A text file only.
  WriteWholeFile(t / "text" / "notes.txt", "hello");
  ProcessResult r = Translate(t / "text", t / "o1");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "[shxlate] no *.ucode in " + (t / "text").string() + "\n")) << r.err;
  // A missing directory.
  r = Translate(t / "missing", t / "o2");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(
      r.err, "[shxlate] cannot read " + (t / "missing").string() + ": No such file or directory\n"))
      << r.err;
  // foo.ucode fails, the others translate, an upper-case ending is not taken.
  fs::create_directories(t / "mixed");
  for (size_t i = 0; i < 2; ++i) fs::copy_file(files[i], t / "mixed" / files[i].filename());
  // The microcode is a good copy, so the name is the only thing that can fail.
  fs::copy_file(files[2], t / "mixed" / "foo.ucode");
  fs::copy_file(files[2], t / "mixed" / "vs_0011223344556677.UCODE");
  r = Translate(t / "mixed", t / "o3");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "[shxlate] FAILED: foo (shader name has no _<hash> suffix)\n")) << r.err;
  // Four files are in the directory but the total is 3: the two good ones and foo. The upper-case
  // file is neither translated nor counted as a failure.
  EXPECT_TRUE(Has(r.err, "[shxlate] translated 2 of 3 shaders into ")) << r.err;
  EXPECT_FALSE(Has(r.err, "0011223344556677"));
  // An output directory that cannot be created.
  WriteWholeFile(t / "plain", "x");
  r = Translate(t / "mixed", t / "plain" / "out");
  EXPECT_EQ(r.exitCode, 1);
  // files[0] translated in the previous run, so here it is the write that fails. foo still fails
  // by its name, which brings the summary to 0 of 3.
  EXPECT_TRUE(Has(r.err, "[shxlate] FAILED: " + files[0].stem().string() + " (write failed)\n"))
      << r.err;
  EXPECT_TRUE(Has(r.err, "[shxlate] translated 0 of 3 shaders into "));
}

TEST(TranslateDirectory, AProgramWithoutItsLibraryFailsEveryShader) {
  const std::vector<fs::path> files = CorpusFiles();
  TempDir t;
  fs::create_directories(t / "in");
  for (size_t i = 0; i < 3; ++i) fs::copy_file(files[i], t / "in" / files[i].filename());
  fs::create_directories(t / "bare");
  // The program is copied alone, with no lib directory beside it, so its search for the compiler
  // library comes up empty.
  fs::copy_file(RuntimeExe(), t / "bare" / "tg_runtime");
  const ProcessResult r = Translate(t / "in", t / "out", (t / "bare" / "tg_runtime").string());
  EXPECT_EQ(r.exitCode, 1);
  // The message appears once per shader: a missing library is reported for each file and does not
  // end the run at the first.
  EXPECT_EQ(CountOf(r.err, "no dxcompiler library found (tried "), 3u) << r.err;
  EXPECT_TRUE(Has(r.err, "[shxlate] translated 0 of 3 shaders into "));
  EXPECT_FALSE(Has(r.err, "[shxlate] dxcompiler: "));
}
