// Saves and content: where the save root is, the one-time migration, profile and
// container folder names, create and open by flags, enumeration and its message.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/cpu/core/imports.h"
#include "runtime/kernel/fs/storage.h"
#include "runtime/kernel/xam/kbm/input.h"
#include "tests/support/guest_call.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace fs = std::filesystem;

namespace {
// Sets environment variables for one test and puts them back afterwards.
class ScopedEnv {
 public:
  // A nullopt value unsets the variable, which is not the same as setting it to an empty string;
  // the save root tests use both.
  void Set(const char* name, const std::optional<std::string>& value) {
    // Only the first Set of a name records the old value. A test may set TG_SAVE_DIR twice, and
    // recording again would put the test's own first value back at the end.
    if (saved_.count(name) == 0) {
      const char* old = std::getenv(name);
      // The text is copied before setenv runs, because the pointer getenv returns may not stay
      // valid once the variable changes.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }
  // A variable that was unset before the test is unset again rather than left as an empty string.
  ~ScopedEnv() {
    for (auto& [name, value] : saved_)
      value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(ContentNames, ProfileFoldersAreSanitisedAndNeverDefault) {
  EXPECT_EQ(ContentProfileFolder("Mr:Boss"), "Mr_Boss");
  EXPECT_EQ(ContentProfileFolder("a b-c.d. "), "a b-c.d");
  // A profile called "default" gets a generated name, since the plain name is the folder used when
  // no profile is set.
  EXPECT_EQ(ContentProfileFolder("default"), "profile_10580350");
  EXPECT_EQ(ContentProfileFolder(""), "profile_4598382");
  std::string dots = ContentProfileFolder("...");
  // A name of dots alone strips to nothing, so it takes the generated form too: the eight
  // characters of "profile_" and at most eight more.
  EXPECT_TRUE(dots.rfind("profile_", 0) == 0 && dots.size() <= 16) << dots;
}

TEST(ContentNames, ContainerFoldersLoseSeparatorsAndTrailingDots) {
  // Separators and control bytes each become one underscore, and a name that strips to nothing
  // becomes "content". The last input is built with an explicit length so that its zero byte is
  // really inside the string; the result must stop there, giving "AB".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b:c", "a_b_c"}, {"x\\y\x01z", "x_y_z"}, {"...", "content"},
      {"  ", "content"},  {"SLOT. ", "SLOT"},     {std::string("AB\0CD", 5), "AB"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(ContentFolderName(in), out) << in;
}

TEST(ContentRoot, TheSaveRootFollowsTheEnvironment) {
  TempDir dir;
  struct Case {
    std::optional<std::string> saveDir, xdg, home;
    fs::path expected;
  };
  // The rows go in order of precedence. TG_SAVE_DIR wins and is used exactly as given, with no
  // application or profile folder added. XDG_DATA_HOME comes next, and an empty value counts as
  // unset, so the third and fourth rows both fall back to HOME.
  const std::vector<Case> cases = {
      {(dir / "explicit").string(), (dir / "xdg").string(), (dir / "home").string(),
       dir / "explicit"},
      {std::nullopt, (dir / "xdg").string(), (dir / "home").string(),
       dir / "xdg/Pale Harbor 2 Tollgate/default"},
      {std::nullopt, "", (dir / "home").string(),
       dir / "home/.local/share/Pale Harbor 2 Tollgate/default"},
      {std::nullopt, std::nullopt, (dir / "home").string(),
       dir / "home/.local/share/Pale Harbor 2 Tollgate/default"},
  };
  // There is no "save" folder beside "game" here, so these cases have no old saves to bring over.
  fs::create_directories(dir / "install/game");
  for (const auto& c : cases) {
    // Built inside the loop, so each row starts from the process's real environment.
    ScopedEnv env;
    env.Set("TG_SAVE_DIR", c.saveDir);
    env.Set("XDG_DATA_HOME", c.xdg);
    env.Set("HOME", c.home);
    testing::internal::CaptureStderr();
    ContentSetRootFromGameDir(dir / "install/game");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Has(err, "[kernel] content: saves live in " + c.expected.string() + "\n")) << err;
    EXPECT_EQ(ContentSaveRoot(), c.expected);
    EXPECT_TRUE(fs::is_directory(c.expected));
    // An explicit root holds the settings itself. Otherwise they sit one level above the profile
    // folder, in a place that does not depend on the profile.
    EXPECT_EQ(ContentSettingsDir(), c.saveDir ? c.expected : c.expected.parent_path());
  }
}

TEST(ContentRoot, OldSavesAreCopiedOnceWithTheSettings) {
  TempDir dir;
  ScopedEnv env;
  env.Set("TG_SAVE_DIR", std::nullopt);
  env.Set("XDG_DATA_HOME", (dir / "xdg").string());
  // The old saves are in "save", a sibling of the "game" folder handed to the call. The settings
  // file lies among the containers but is not one, so the log must count 2 and not 3.
  WriteWholeFile(dir / "install/save/SLOT_A/a.sav", "A");
  WriteWholeFile(dir / "install/save/SLOT_B/b.sav", "B");
  WriteWholeFile(dir / "install/save/tg_settings.txt", "vsync=1\n");
  fs::create_directories(dir / "install/game");
  const fs::path saved = dir / "xdg/Pale Harbor 2 Tollgate";
  testing::internal::CaptureStderr();
  ContentSetRootFromGameDir(dir / "install/game");
  // The second call finds the same old saves again and must not copy or report them a second time.
  ContentSetRootFromGameDir(dir / "install/game");
  std::string err = testing::internal::GetCapturedStderr();
  std::string line = "[kernel] content: migrated 2 save container(s) from " +
                     (dir / "install/save").string() + " (old copies kept there as a backup)";
  EXPECT_TRUE(Has(err, line)) << err;
  // The first and last positions agree only if the line occurs once. The check before it is
  // needed, since two failed searches would also compare equal.
  EXPECT_EQ(err.find(line), err.rfind(line));
  // Containers land inside "default", while the settings go to its parent.
  EXPECT_EQ(ReadWholeFile(saved / "default/SLOT_B/b.sav"), "B");
  EXPECT_EQ(ReadWholeFile(saved / "tg_settings.txt"), "vsync=1\n");
  EXPECT_EQ(ReadWholeFile(dir / "install/save/SLOT_A/a.sav"), "A");
}

TEST(ContentRoot, AProfileGetsItsOwnFolderUnlessTheRootIsExplicit) {
  TempDir dir;
  ScopedEnv env;
  env.Set("TG_SAVE_DIR", std::nullopt);
  env.Set("XDG_DATA_HOME", (dir / "xdg").string());
  // The profile alone is enough to set the root; no game folder has been given in this test.
  ContentSetProfile("Mr:Boss");
  EXPECT_EQ(ContentSaveRoot(), dir / "xdg/Pale Harbor 2 Tollgate/Mr_Boss");
  // The variable changes between two profile calls, so the second one passes only if the
  // environment is read again each time.
  env.Set("TG_SAVE_DIR", (dir / "explicit").string());
  testing::internal::CaptureStderr();
  ContentSetProfile("Other");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Has(err, "TG_SAVE_DIR overrides, saves stay in " + (dir / "explicit").string()));
  EXPECT_EQ(ContentSaveRoot(), dir / "explicit");
}

// The save root is the temporary folder itself, so a container called NAME is simply dir_ / NAME
// on the host. Members are destroyed in reverse order, so the environment is put back after the
// folder object is gone.
class ContentImports : public testing::Test {
 protected:
  void SetUp() override { env_.Set("TG_SAVE_DIR", dir_.path().string()); }

  // Returns the import's result and passes the disposition out separately, because it is
  // meaningful even when the call fails.
  uint32_t Create(const std::string& root, const std::string& fileName, uint32_t flags,
                  uint32_t* disposition, uint32_t overlapped = 0) {
    uint32_t data = g.Alloc(308), out = g.Alloc(4);
    // The file name field starts at byte 264 of the 308-byte record. A longer name is cut at 42
    // bytes, which ends at 306, inside the record.
    std::memcpy(g.base + data + 264, fileName.data(), std::min<size_t>(fileName.size(), 42));
    // The call list carries eight arguments and the overlapped pointer is the ninth. It is written
    // even when zero, so that no pointer from an earlier call is picked up.
    g.Arg(9, overlapped);
    uint32_t r = g.Call(__imp__XamContentCreateEx, {0, g.Str(root), data, flags, out, 0, 0, 0});
    *disposition = g.U32(out);
    return r;
  }
  // An empty root is passed as a null pointer, not as a pointer to an empty string.
  uint32_t Close(const std::string& root, uint32_t overlapped = 0) {
    return g.Call(__imp__XamContentClose, {root.empty() ? 0 : g.Str(root), overlapped});
  }
  // The list of containers is fixed when the enumerator is created, so a test must write its saves
  // before calling this.
  uint32_t Enumerator() {
    uint32_t out = g.Alloc(4);
    EXPECT_EQ(g.Call(__imp__XamContentCreateEnumerator, {0, 1, 1, 0, 0, out}), 0u);
    return g.U32(out);
  }
  // The sixth argument is the overlapped record; with none, the outcome is the return value.
  uint32_t Enumerate(uint32_t handle, uint32_t buffer, uint32_t size) {
    return g.Call(__imp__XamEnumerate, {handle, 0, buffer, size, 0, 0});
  }

  ScopedEnv env_;
  TempDir dir_;
  GuestCall g;
};

TEST_F(ContentImports, FlagsAgainstExistingFolders) {
  fs::create_directories(dir_ / "THERE");
  struct Case {
    const char* name;
    uint32_t flags, result, disposition;
    bool mounted;
  };
  // The disposition tells whether the folder was there beforehand, 2 for yes and 1 for no,
  // whatever the result. Flag 1 on THERE fails with 183 yet reports 2, and flag 3 on GONE3 fails
  // with 2 yet reports 1. Flags 3 and 5 need an existing folder, 1 needs a new one, and 4 makes
  // one if it is missing.
  const std::vector<Case> cases = {
      {"THERE", 1, 183, 2, false}, {"NEW1", 1, 0, 1, true},   {"THERE", 3, 0, 2, true},
      {"GONE3", 3, 2, 1, false},   {"GONE5", 5, 2, 1, false}, {"THERE", 5, 0, 2, true},
      {"NEW4", 4, 0, 1, true},     {"THERE", 2, 0, 2, true},
  };
  for (const auto& c : cases) {
    uint32_t disposition = 0;
    EXPECT_EQ(Create("slot", c.name, c.flags, &disposition), c.result) << c.name << c.flags;
    EXPECT_EQ(disposition, c.disposition) << c.name << c.flags;
    // A path that translates shows that the root name is mounted; a refused create must leave no
    // mount behind.
    EXPECT_EQ(!VfsTranslate("slot:\\x").empty(), c.mounted) << c.name << c.flags;
    // Result 183 also means the folder exists. After any other failure there must be none, so a
    // failed open may not create one.
    EXPECT_EQ(fs::is_directory(dir_ / c.name), c.result == 0 || c.result == 183) << c.name;
    // Without this close the mount would survive into the next row and spoil its check.
    if (c.mounted) EXPECT_EQ(Close("slot"), 0u);
  }
  EXPECT_EQ(Close("slot"), 2u);
  EXPECT_EQ(Close(""), 87u);
  uint32_t ov = g.Alloc(28);
  // With an overlapped record the call itself answers 997, pending, and the real result goes into
  // the record's first word: 2, as for the direct close of an unmounted root.
  EXPECT_EQ(Close("never", ov), 997u);
  EXPECT_EQ(g.U32(ov), 2u);
}

// An overlapped record XAM would not complete (off memory, or off a word boundary) is a bad
// parameter for every content import that takes one, with nothing mounted or written.
TEST_F(ContentImports, AnOverlappedOffMemoryOrMisalignedIsRefused) {
  const uint32_t block = g.Alloc(40);
  const uint32_t h = Enumerator();
  // The buffer is big enough for a record, so the 87 below cannot come from its size.
  const uint32_t buffer = g.Alloc(324);
  // The first two are misaligned but lie wholly inside the block, where a stray write would show
  // in the fill pattern. The third is aligned, but only 16 bytes remain before 4 GiB, fewer than
  // the 28 of a record.
  for (uint32_t ov : {block + 2, block + 1, 0xFFFFFFF0u}) {
    SCOPED_TRACE(ov);
    for (uint32_t i = 0; i < 40; i += 4) g.Put32(block + i, 0xEEEEEEEE);
    uint32_t disposition = 0;
    EXPECT_EQ(Create("slot", "NEWMIS", 1, &disposition, ov), 87u);
    EXPECT_TRUE(VfsTranslate("slot:\\x").empty());
    EXPECT_EQ(Close("slot", ov), 87u);
    EXPECT_EQ(g.Call(__imp__XamEnumerate, {h, 0, buffer, 324, 0, ov}), 87u);
    for (uint32_t i = 0; i < 40; i += 4) EXPECT_EQ(g.U32(block + i), 0xEEEEEEEEu) << i;
  }
  EXPECT_FALSE(fs::exists(dir_ / "NEWMIS"));
}

TEST_F(ContentImports, EnumerationHandsOutOneRecordPerCallInByteOrder) {
  WriteWholeFile(dir_ / "a/f.sav", "x");
  WriteWholeFile(dir_ / "B/f.sav", "x");
  // EMPTY holds only a directory and HALF only a partial file, so neither counts as a save and
  // neither may be listed.
  fs::create_directories(dir_ / "EMPTY/sub");
  WriteWholeFile(dir_ / "HALF/f.sav.tg-partial.abc", "x");
  testing::internal::CaptureStderr();
  uint32_t h = Enumerator();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Has(err, "'EMPTY' is an empty directory")) << err;
  WriteWholeFile(dir_ / "C/f.sav", "x");  // after the snapshot
  uint32_t priv = g.Alloc(4);
  EXPECT_EQ(g.Call(__imp__XamGetPrivateEnumStructureFromHandle, {h, priv}), 0u);
  uint32_t p = g.U32(priv);
  // These two words are the application and message numbers that the enumeration message is later
  // sent with: 0xFE is 254.
  EXPECT_EQ(g.U32(p), 0xFEu);
  EXPECT_EQ(g.U32(p + 4), 0x2000Eu);
  EXPECT_EQ(g.U32(p + 12), p);
  EXPECT_EQ(g.U32(p + 44), 2u);
  uint32_t buffer = g.Alloc(312);
  // One byte short is refused without using up an item; both names still come out of the loop
  // below.
  EXPECT_EQ(Enumerate(h, buffer, 311), 87u);
  std::vector<std::string> names;
  while (Enumerate(h, buffer, 312) == 0)
    names.push_back(reinterpret_cast<const char*>(g.base + buffer + 264));
  // Byte order puts "B" (0x42) before "a" (0x61), where an order that ignored case would do the
  // reverse.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a"}));
  // A spent enumerator keeps answering 18, no more files; once its handle is closed the answer
  // becomes 87.
  EXPECT_EQ(Enumerate(h, buffer, 312), 18u);
  EXPECT_EQ(g.Call(__imp__NtClose, {h}), 0u);
  EXPECT_EQ(Enumerate(h, buffer, 312), 87u);
}

// Scanning the saves removes the partial files their writers left when they died: one of a
// process that is gone and one from before partials named their writer. A running
// process's partial stays.
TEST_F(ContentImports, TheScanRemovesPartialsOfWritersThatAreGone) {
  const pid_t gone = fork();
  // The child leaves through _exit, so it runs no destructors or exit handlers and cannot delete
  // the parent's temporary folder.
  if (gone == 0) _exit(0);
  // Until it is waited for, an exited child stays in the process table as a zombie and its number
  // would still look alive.
  waitpid(gone, nullptr, 0);
  const std::string dead = "f.sav.tg-partial." + std::to_string(gone) + ".aB3dE5";
  const std::string ownerless = "f.sav.tg-partial.Zx81Qa";
  // The parent of the test process serves as a writer that is running and is not this process.
  const std::string live = "f.sav.tg-partial." + std::to_string(getppid()) + ".aB3dE5";
  WriteWholeFile(dir_ / "SLOT/f.sav", "x");
  for (const std::string& name : {dead, ownerless, live}) WriteWholeFile(dir_ / "SLOT" / name, "x");
  testing::internal::CaptureStderr();
  const uint32_t h = Enumerator();
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(dir_ / "SLOT" / dead));
  EXPECT_FALSE(fs::exists(dir_ / "SLOT" / ownerless));
  EXPECT_TRUE(fs::exists(dir_ / "SLOT" / live));
  EXPECT_TRUE(fs::exists(dir_ / "SLOT/f.sav"));
  EXPECT_EQ(g.Call(__imp__NtClose, {h}), 0u);
}

TEST_F(ContentImports, TheEnumerationMessageNeedsA324ByteBuffer) {
  WriteWholeFile(dir_ / "ONE/f.sav", "x");
  WriteWholeFile(dir_ / "TWO/f.sav", "x");
  uint32_t h = Enumerator(), out = g.Alloc(4);
  g.Call(__imp__XamGetPrivateEnumStructureFromHandle, {h, out});
  // In the 32-byte request, word 0 is the enumerator's private structure, +12 the buffer, +16 its
  // size and +24 where the count goes.
  uint32_t block = g.Alloc(32), buffer = g.Alloc(324), count = g.Alloc(4);
  g.Put32(block, g.U32(out));
  g.Put32(block + 12, buffer);
  g.Put32(block + 24, count);
  // A nonzero start value makes the zero written by the failing request visible.
  g.Put32(count, 0x55);
  be<uint32_t> result;
  // Unlike XamEnumerate, a short buffer here costs the item: ONE is lost and the next request
  // yields TWO.
  g.Put32(block + 16, 323);
  EXPECT_TRUE(ContentDispatchAppMessage(254, 0x2000E, g.base + block, 32, &result));
  EXPECT_EQ(uint32_t(result), 0x80004005u);  // the item is spent
  EXPECT_EQ(g.U32(count), 0u);
  g.Put32(block + 16, 324);
  EXPECT_TRUE(ContentDispatchAppMessage(254, 0x2000E, g.base + block, 32, &result));
  EXPECT_EQ(uint32_t(result), 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(g.base + buffer + 264), "TWO");
  EXPECT_TRUE(ContentDispatchAppMessage(254, 0x2000E, g.base + block, 32, &result));
  // This is error 18 in HRESULT form: 0x80070000 plus 0x12.
  EXPECT_EQ(uint32_t(result), 0x80070012u);
  // A length of 16 stops before the size and count fields. The message is still claimed as
  // handled, with the failure in the result; only an unknown message number returns false.
  EXPECT_TRUE(ContentDispatchAppMessage(254, 0x2000E, g.base + block, 16, &result));
  EXPECT_EQ(uint32_t(result), 0x80004005u);
  EXPECT_FALSE(ContentDispatchAppMessage(254, 0x2000F, g.base + block, 32, &result));
  g.Call(__imp__NtClose, {h});
  // The block still points at the closed enumerator's structure, which must now be refused.
  EXPECT_TRUE(ContentDispatchAppMessage(254, 0x2000E, g.base + block, 32, &result));
  EXPECT_EQ(uint32_t(result), 0x80004005u);
}
// A request that gives no size still has its block checked for what the handler reads: one
// that runs off the end of guest memory is refused before the enumerator is touched.
TEST_F(ContentImports, TheEnumerationMessageRefusesABlockOffTheEndOfMemory) {
  WriteWholeFile(dir_ / "ONE/f.sav", "x");
  uint32_t h = Enumerator(), out = g.Alloc(4);
  g.Call(__imp__XamGetPrivateEnumStructureFromHandle, {h, out});
  // Only 16 bytes are left from here to 4 GiB: the buffer field at +12 fits, the size field at +16
  // does not.
  const uint32_t late = 0xFFFFFFF0u;
  std::memset(g.base + late, 0, 16);
  // The enumerator pointer is valid, so the refusal can only be due to the block's range.
  g.Put32(late, g.U32(out));
  EXPECT_EQ(g.Call(__imp__XMsgStartIORequest, {0xFE, 0x2000E, 0, late, 0}), 0x80004005u);
  // The item is still there for a block that fits.
  uint32_t block = g.Alloc(32), buffer = g.Alloc(324);
  g.Put32(block, g.U32(out));
  g.Put32(block + 12, buffer);
  g.Put32(block + 16, 324);
  EXPECT_EQ(g.Call(__imp__XMsgStartIORequest, {0xFE, 0x2000E, 0, block, 0}), 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(g.base + buffer + 264), "ONE");
  g.Call(__imp__NtClose, {h});
}
}  // namespace
