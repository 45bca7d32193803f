// The console package unpacker against packages of the project's own writer: the block
// layout, whole trees unpacked byte for byte, and every refusal.
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/host/package/stfs_internal.h"
#include "tests/support/bytes.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tools/stfs_writer.h"

namespace fs = std::filesystem;
using StfsWriter::Item;
using StfsWriter::Package;

namespace {

// A file entry for the package writer. The parent is the path of its folder, with an empty string
// for the root. Fields not set here keep the writer's defaults, which tests override to place or
// damage an entry.
Item File(const std::string& parent, const std::string& name, std::vector<uint8_t> data) {
  Item it;
  it.parent = parent;
  it.name = name;
  it.data = std::move(data);
  return it;
}

Item Dir(const std::string& parent, const std::string& name) {
  Item it;
  it.parent = parent;
  it.name = name;
  it.directory = true;
  return it;
}

// Has to return void, as ASSERT_TRUE leaves by a plain return. That return ends this helper and
// not the calling test, which goes on with the failure recorded.
void WritePackage(const Package& pkg, const fs::path& file) {
  std::string error;
  ASSERT_TRUE(StfsWriter::WriteFile(pkg, file, error)) << error;
}

}  // namespace

// The walk of the writer and the unpacker's closed formula agree, and both land where the
// volume format puts blocks and records.
TEST(StfsLayout, AnchorsAndTheWalkAgreeWithTheFormula) {
  // Goes 400 blocks past the first group of 170 * 170 = 28900 data blocks, so that all three
  // levels of hash tables occur.
  StfsWriter::Layout walk(StfsExtract::kBlocksPerLevel2 + 400);
  const uint32_t blocks[] = {169, 170, 28899, 28900};
  // Each 170 data blocks have a table in front. Block 169 follows one table: 169 + 1 = 170. Block
  // 170 also has a second table and a higher-level one before it: 170 + 3 = 173. Block 28900 comes
  // after 171 + 2 + 1 = 174 tables, which gives 29074.
  const uint64_t physical[] = {170, 173, 29070, 29074};
  // A hash record is 24 bytes, so block 169 has the last one of the first table, at 169 * 24 =
  // 4056. Block 170 starts a new table, in physical block 172.
  const uint64_t records[] = {4056, 4096ull * 172, 4096ull * 28900 + 4056, 4096ull * 29073};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(walk.Physical(blocks[i]), physical[i]) << blocks[i];
    EXPECT_EQ(StfsExtract::PhysicalBlock(blocks[i]), physical[i]) << blocks[i];
    EXPECT_EQ(walk.HashRecord(blocks[i]), records[i]) << blocks[i];
    EXPECT_EQ(StfsExtract::HashRecordOffset(blocks[i]), records[i]) << blocks[i];
  }
  // The anchors above tie both sides to fixed numbers; this loop then finds any block where the
  // step-by-step walk and the formula part ways.
  for (uint32_t n = 0; n < StfsExtract::kBlocksPerLevel2 + 400; ++n) {
    ASSERT_EQ(walk.Physical(n), StfsExtract::PhysicalBlock(n)) << n;
    ASSERT_EQ(walk.HashRecord(n), StfsExtract::HashRecordOffset(n)) << n;
  }
  // Tables and data blocks share no physical block and leave none unused.
  EXPECT_EQ(walk.Tables().size() + StfsExtract::kBlocksPerLevel2 + 400, walk.PhysicalCount());
  // Strictly rising positions also mean that no table is listed twice, so the sum above cannot be
  // right by accident of a repeat.
  for (size_t i = 1; i < walk.Tables().size(); ++i)
    ASSERT_LT(walk.Tables()[i - 1], walk.Tables()[i]);
}

TEST(StfsUnpack, NestedScrambledTreeUnpacksByteForByte) {
  TempDir tmp;
  // Listing order: a directory that comes after its own file, an empty directory, an empty
  // file, a file over data blocks 168-172, and a default.xex both at the root and deeper.
  Package pkg;
  pkg.scrambleSeed = 7;
  pkg.items.push_back(File("", "default.xex", RandomBytes(9000, 1)));
  pkg.items.push_back(Dir("", "data"));
  pkg.items.push_back(File("data/late", "early.bin", RandomBytes(5000, 2)));
  pkg.items.push_back(Dir("data", "late"));
  pkg.items.push_back(Dir("data", "hollow"));
  pkg.items.push_back(Dir("data", "a"));
  pkg.items.push_back(Dir("data/a", "b"));
  pkg.items.push_back(Dir("data/a/b", "c"));
  pkg.items.push_back(File("data/a/b/c", "deep.bin", RandomBytes(70000, 3)));
  pkg.items.push_back(File("data", "empty.bin", {}));
  Item span = File("data", "span.bin", RandomBytes(5 * 4096 - 123, 4));
  // 20357 bytes fill blocks 168 to 172. The file thus runs across block 170, where two hash tables
  // lie between its data blocks and have to be stepped over.
  span.atBlock = 168;
  pkg.items.push_back(span);
  pkg.items.push_back(Dir("", "sub"));
  pkg.items.push_back(File("sub", "default.xex", RandomBytes(100, 5)));
  // Sizes run from 0 to 69 * 611 = 42159 bytes, so most files end inside a block. The 70 entries
  // also push the listing past its first block.
  for (int i = 0; i < 70; ++i)
    pkg.items.push_back(
        File("data/a", "f" + std::to_string(i) + ".bin", RandomBytes(i * 611, 10 + i)));
  pkg.items.push_back(File("", "last.bin", RandomBytes(4096, 6)));
  WritePackage(pkg, tmp / "pkg");

  // What should be on disk, keyed by path. Folders are left out, as they show only through the
  // files in them.
  std::map<std::string, std::vector<uint8_t>> expected;
  for (const Item& it : pkg.items)
    if (!it.directory) expected[it.Path()] = it.data;

  ProcessResult r = RunProcess(
      {RuntimeExe(), "--extract-package", (tmp / "pkg").string(), (tmp / "out").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("[extract] done: " + std::to_string(expected.size()) + " files, "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadTreeBytes(tmp / "out"), expected);
  // Folders are made when a file needs them, so the empty one does not appear.
  EXPECT_FALSE(fs::exists(tmp / "out/data/hollow"));

  // In process: the root title executable is the last file written, and only it moves.
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  std::vector<bool> xexThere;
  std::string error;
  fs::path out2 = tmp / "out2";
  // The callback runs once for each file, and looks at the disk each time to see whether the root
  // executable is there yet.
  ASSERT_TRUE(StfsExtract::Extract(tmp / "pkg", out2, error, [&](uint64_t done, uint64_t total) {
    calls.push_back({done, total});
    xexThere.push_back(fs::exists(out2 / "default.xex"));
  })) << error;
  ASSERT_EQ(calls.size(), expected.size());
  // Covers each call but the last. An unpack that is cut short therefore has no root default.xex,
  // even though this package lists it first.
  for (size_t i = 0; i + 1 < xexThere.size(); ++i) EXPECT_FALSE(xexThere[i]) << i;
  EXPECT_TRUE(xexThere.back());
  EXPECT_EQ(calls.back().first, calls.back().second);
  EXPECT_TRUE(fs::exists(out2 / "sub/default.xex"));
  EXPECT_EQ(ReadTreeBytes(out2), expected);
}

// A file of a package about 120 MB long that holds only its used blocks, across the first
// second-level table.
TEST(StfsUnpack, SparsePackageAcrossTheSecondLevelTable) {
  TempDir tmp;
  Package pkg;
  pkg.sparse = true;
  Item across = File("big", "across.bin", RandomBytes(3 * 4096 + 777, 9));
  // 13065 bytes fill blocks 28898 to 28901, which puts the step over the tables at block 28900
  // inside the file.
  across.atBlock = 28898;
  pkg.items = {Dir("", "big"), across, File("", "default.xex", RandomBytes(300, 8))};
  WritePackage(pkg, tmp / "pkg");
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "pkg").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 110 << 20);
  // st_blocks counts units of 512 bytes. Less than 4 MB on disk for a length above 110 MB shows
  // that the gaps are holes, so the test stays cheap; the file system has to support them.
  EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t(4) << 20);

  std::string error;
  ASSERT_TRUE(StfsExtract::Extract(tmp / "pkg", tmp / "out", error, {})) << error;
  EXPECT_EQ(ReadTreeBytes(tmp / "out"),
            (std::map<std::string, std::vector<uint8_t>>{{"big/across.bin", across.data},
                                                         {"default.xex", pkg.items[2].data}}));
}

namespace {

// One refusal: how the package is damaged and the exact text it must fail with. The damaged
// file "f.bin" is listed first, so any failure leaves the output empty.
struct Refusal {
  const char* what;
  std::function<void(Package&)> damage;
  // A function and not a string, because one message quotes the package size, which is known only
  // after the damaged package is written.
  std::function<std::string(uint64_t packageSize)> text;
};

// A sound package that each row then damages. f.bin is entry 0 and takes three blocks, and the g
// files are entries 1 to 70, which is what the rows that set a parent index rely on.
Package Healthy() {
  Package pkg;
  pkg.items.push_back(File("", "f.bin", RandomBytes(10000, 1)));
  for (int i = 0; i < 70; ++i) {  // the listing spans two blocks
    char name[16];
    std::snprintf(name, sizeof(name), "g%02d.bin", i);
    pkg.items.push_back(File("", name, RandomBytes(100, 2 + i)));
  }
  return pkg;
}

// Adds an empty file with the given name. A length, if given, replaces the one in the entry, so it
// can disagree with the name: "x" with length 0 reads as an empty name.
void BadName(Package& p, const std::string& name, std::optional<uint8_t> length = {}) {
  Item it = File("", name, {});
  it.nameLength = length;
  p.items.insert(p.items.begin() + 66, it);  // in the second listing block
}

// Wraps a fixed message in the form the table needs and ignores the package size.
std::function<std::string(uint64_t)> Text(std::string t) {
  return [t](uint64_t) { return t; };
}

// Takes the name as the message prints it: a control byte appears as the four characters \x01, not
// as the byte itself.
std::string Unsafe(const std::string& shown) {
  return "refusing directory entry with unsafe name: \"" + shown + "\"";
}

}  // namespace

TEST(StfsUnpack, RefusalsNameTheFaultAndWriteNothing) {
  // The byte counts in the chain messages are what the chain fails to deliver. One block of f.bin
  // leaves 10000 - 4096 = 5904. A size field of 4294967295 with three real blocks leaves
  // 4294967295 - 12288 = 4294955007. Names with a NUL are built with an explicit length, as a
  // plain literal would end there.
  const std::vector<Refusal> rows = {
      {"shorter than a header", [](Package& p) { p.truncateTo = 1000; },
       Text("read of 4096 bytes at 0x0 is past the package end (0x3E8)")},
      {"bad magic", [](Package& p) { p.magic = "ABCD"; },
       Text("not an XContent package (no LIVE/CON/PIRS magic)")},
      {"SVOD", [](Package& p) { p.volumeType = 1; },
       Text("this is an SVOD package, which this build does not unpack")},
      {"unknown volume", [](Package& p) { p.volumeType = 2; }, Text("unknown volume type 2")},
      {"descriptor size", [](Package& p) { p.descriptorSize = 0x20; },
       Text("bad STFS volume descriptor length")},
      {"read-only bit clear", [](Package& p) { p.separationFlags = 2; },
       Text("package is not read-only format; unsupported")},
      {"..", [](Package& p) { BadName(p, ".."); }, Text(Unsafe(".."))},
      {"partial-file marker", [](Package& p) { BadName(p, "e.tg-part-x"); },
       Text(Unsafe("e.tg-part-x"))},
      {".", [](Package& p) { BadName(p, "."); }, Text(Unsafe("."))},
      {"a/b", [](Package& p) { BadName(p, "a/b"); }, Text(Unsafe("a/b"))},
      {"../x", [](Package& p) { BadName(p, "../x"); }, Text(Unsafe("../x"))},
      {"a\\b", [](Package& p) { BadName(p, "a\\b"); }, Text(Unsafe("a\\b"))},
      {"empty name", [](Package& p) { BadName(p, "x", 0); }, Text(Unsafe(""))},
      {"control byte", [](Package& p) { BadName(p, std::string("a\x01z")); },
       Text(Unsafe("a\\x01z"))},
      {"NUL", [](Package& p) { BadName(p, std::string("a\0z", 3)); }, Text(Unsafe("a\\x00z"))},
      {"name length 41", [](Package& p) { BadName(p, std::string(40, 'n'), 41); },
       Text("refusing directory entry with name length 41 (the name field holds 40 bytes)")},
      {"block count 0", [](Package& p) { p.items[0].blockCountField = 0; },
       Text("f.bin: block chain ended 10000 bytes short")},
      {"chain ends early", [](Package& p) { p.items[0].chainEndsAfter = 1; },
       Text("f.bin: block chain ended 5904 bytes short")},
      {"size 0xFFFFFFFF", [](Package& p) { p.items[0].sizeField = 0xFFFFFFFF; },
       Text("f.bin: block chain ended 4294955007 bytes short")},
      {"size 0xFFFFFFFF, count to match",
       [](Package& p) {
         // Size and block count now both claim a huge file. The claim is measured against the
         // package size, so the refusal does not depend on following the chain.
         p.items[0].sizeField = 0xFFFFFFFF;
         p.items[0].blockCountField = 0xFFFFFF;
       },
       [](uint64_t size) {
         return "f.bin: the listing gives it 4294967295 bytes, more than the whole package "
                "holds (" +
                std::to_string(size) + " bytes)";
       }},
      {"parent missing", [](Package& p) { p.items[0].parentIndex = 500; },
       Text("refusing directory entry \"f.bin\": its parent index 500 names no entry of the "
            "listing")},
      {"parent is a file", [](Package& p) { p.items[0].parentIndex = 1; },
       Text("refusing directory entry \"f.bin\": its parent \"g00.bin\" is a file")},
      {"a name twice in one folder",
       [](Package& p) { p.items.push_back(File("", "g03.bin", RandomBytes(7, 99))); },
       Text("refusing directory entry \"g03.bin\": its folder already holds an entry of that "
            "name")},
      {"two title executables",
       [](Package& p) {
         p.items.push_back(File("", "default.xex", RandomBytes(7, 98)));
         p.items.push_back(File("", "default.xex", RandomBytes(9, 97)));
       },
       Text("refusing directory entry \"default.xex\": its folder already holds an entry of "
            "that name")},
      {"parent loop",
       [](Package& p) {
         // The folder goes in at index 0 and names index 0 as its parent, so it is its own parent.
         // f.bin moves to index 1 and is put inside it.
         Item d = Dir("", "d");
         d.parentIndex = 0;
         p.items.insert(p.items.begin(), d);
         p.items[1].parent = "d";
       },
       Text("refusing directory entry \"d\": its parent directories form a loop")},
  };
  for (const Refusal& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir tmp;
    // Each row starts from a fresh package and folder, so damage does not carry over.
    Package pkg = Healthy();
    row.damage(pkg);
    WritePackage(pkg, tmp / "pkg");
    fs::create_directories(tmp / "out");
    std::string error;
    EXPECT_FALSE(StfsExtract::Extract(tmp / "pkg", tmp / "out", error, {}));
    // The size is taken from the file after the damage, as one row cuts it short.
    EXPECT_EQ(error, row.text(fs::file_size(tmp / "pkg")));
    EXPECT_TRUE(ListTree(tmp / "out").empty());
  }
}

TEST(StfsUnpack, ToolModeRefusesAnEscapingNameAndWritesNothing) {
  TempDir tmp;
  Package pkg = Healthy();
  BadName(pkg, "../x");
  WritePackage(pkg, tmp / "pkg");
  // The output folder sits inside "box", so a file written through "../x" would land there and
  // show up in the listing at the end.
  fs::create_directories(tmp / "box/out");
  ProcessResult r = RunProcess(
      {RuntimeExe(), "--extract-package", (tmp / "pkg").string(), (tmp / "box/out").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("[extract] FAILED: " + Unsafe("../x") + "\n"), std::string::npos) << r.err;
  EXPECT_EQ(ListTree(tmp / "box"), std::vector<std::string>{"out"});
}

TEST(StfsUnpack, AFifoOrFolderGivenAsThePackageIsRefusedWithoutReading) {
  TempDir tmp;
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
  fs::create_directories(tmp / "folder");
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so the
  // test would hang if the package were opened without regard to its kind.
  for (const char* name : {"fifo", "folder"}) {
    std::string error;
    EXPECT_FALSE(StfsExtract::Extract(tmp / name, tmp / "out", error, {}));
    EXPECT_EQ(error, "cannot open " + (tmp / name).string());
  }
  // The refusal comes before the output folder is made.
  EXPECT_FALSE(fs::exists(tmp / "out"));
}

// A folder link already inside the output folder would carry the files out of it.
TEST(StfsUnpack, ALinkBelowTheOutputFolderIsRefused) {
  TempDir tmp;
  Package pkg;
  pkg.items = {Dir("", "sub"), File("sub", "a.bin", RandomBytes(10, 3))};
  WritePackage(pkg, tmp / "pkg");
  fs::create_directories(tmp / "elsewhere");
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "out");  // the output folder may be a link
  // "out" leads to "real", so this link is seen by the unpack as out/sub, the folder that the
  // package's file goes into.
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "real" / "sub");
  std::string error;
  EXPECT_FALSE(StfsExtract::Extract(tmp / "pkg", tmp / "out", error, {}));
  EXPECT_EQ(error, "refusing to write " + (tmp / "out" / "sub" / "a.bin").string() + ": " +
                       (tmp / "out" / "sub").string() + " is a symbolic link");
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));

  // With the inner link gone the same package unpacks, through the output folder's own link. This
  // shows that only links below the output folder are refused.
  fs::remove(tmp / "real" / "sub");
  EXPECT_TRUE(StfsExtract::Extract(tmp / "pkg", tmp / "out", error, {})) << error;
  EXPECT_EQ(fs::file_size(tmp / "real" / "sub" / "a.bin"), 10u);
}

// A link planted where the unpack would write its partial file is never followed: the
// write moves on to a name of its own, and when every name it would try is taken it is
// refused. The file the links point at stays as it was.
TEST(StfsUnpack, ALinkAtThePartialFileNameIsNeverFollowed) {
  // With one name taken the next one is free. With kPartNameAttempts taken, each name the unpack
  // would try is a link.
  for (int planted : {1, StfsExtract::kPartNameAttempts}) {
    TempDir tmp;
    Package pkg;
    const std::vector<uint8_t> bytes = RandomBytes(100, 5);
    pkg.items = {File("", "a.bin", bytes)};
    WritePackage(pkg, tmp / "pkg");
    WriteWholeFile(tmp / "victim", "keep me");
    fs::create_directories(tmp / "out");
    // Partial names end in the process id and a running serial. The unpack happens in this
    // process, so the names it will try can be worked out beforehand.
    const uint64_t next = StfsExtract::NextPartSerialForTesting();
    std::vector<fs::path> links;
    for (int i = 0; i < planted; ++i) {
      links.push_back(
          tmp / "out" /
          ("a.bin.tg-part-" + std::to_string(getpid()) + "-" + std::to_string(next + i)));
      fs::create_symlink(tmp / "victim", links.back());
    }
    std::string error;
    const bool ok = StfsExtract::Extract(tmp / "pkg", tmp / "out", error, {});
    EXPECT_EQ(ReadWholeFile(tmp / "victim"), "keep me") << planted;
    // The links have to be still in place: the unpack neither writes through them nor clears them
    // away.
    for (const fs::path& link : links) EXPECT_TRUE(fs::is_symlink(link)) << link;
    if (planted < StfsExtract::kPartNameAttempts) {
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(ReadTreeBytes(tmp / "out")["a.bin"], bytes);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, "cannot write " + (tmp / "out" / "a.bin").string());
      EXPECT_FALSE(fs::exists(tmp / "out" / "a.bin"));
    }
  }
}

// An unpack cut short by a signal leaves its partial file; the next unpack removes it, but
// not the partial file of a run that still goes on.
TEST(StfsUnpack, StalePartialFilesAreRemovedWhenTheNextUnpackStarts) {
  TempDir tmp;
  Package pkg;
  pkg.items = {File("", "a.bin", RandomBytes(10, 4))};
  WritePackage(pkg, tmp / "pkg");
  fs::create_directories(tmp / "out" / "deep");
  // Makes a process id that belongs to no running process. The child leaves with _exit so that it
  // does not run the parent's exit handlers or flush its buffers.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  // Until it is waited for, an ended child keeps its process id and would still look alive.
  waitpid(gone, nullptr, 0);
  const std::string stale = "default.xex.tg-part-" + std::to_string(gone);
  // The parent of this test is running and is a different process, so its partial file has to be
  // left alone.
  const std::string live = "b.bin.tg-part-" + std::to_string(getppid()) + "-0";
  WriteWholeFile(tmp / "out" / stale, "cut short");
  // A second form with a serial at the end, one folder down: the clean-up has to know both forms
  // and look into subfolders.
  WriteWholeFile(tmp / "out" / "deep" / (stale + "-3"), "cut short");
  WriteWholeFile(tmp / "out" / live, "still being written");
  std::string error;
  EXPECT_TRUE(StfsExtract::Extract(tmp / "pkg", tmp / "out", error, {})) << error;
  EXPECT_FALSE(fs::exists(tmp / "out" / stale));
  EXPECT_FALSE(fs::exists(tmp / "out" / "deep" / (stale + "-3")));
  EXPECT_TRUE(fs::exists(tmp / "out" / live));
  EXPECT_TRUE(fs::exists(tmp / "out" / "a.bin"));
}

TEST(StfsUnpack, MissingPackageAndListingLoop) {
  TempDir tmp;
  std::string error;
  EXPECT_FALSE(StfsExtract::Extract(tmp / "none", tmp / "out", error, {}));
  EXPECT_EQ(error, "cannot open " + (tmp / "none").string());

  // A listing chain that comes back to its first block is refused rather than read again.
  Package pkg;
  pkg.items.push_back(File("", "a.bin", RandomBytes(10, 1)));
  // The listing claims five blocks, so the reader goes on along the chain after the first one,
  // which holds the only entry.
  pkg.tableBlockCount = 5;
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(StfsWriter::Build(pkg, bytes, error)) << error;
  uint64_t base = 0xA000;  // the writer's header size rounded up
  // A hash record is 24 bytes and its last three hold the number of the next block, hence offset
  // 21 in the record of block 0.
  uint8_t* next = bytes.data() + base + StfsExtract::HashRecordOffset(0) + 21;
  next[0] = next[1] = next[2] = 0;  // listing block 0 -> block 0
  StfsExtract::Reader reader(bytes);
  // Unpack is called directly on the bytes in memory with a sink that keeps nothing, so this part
  // needs no files.
  StfsExtract::NullSink sink;
  StfsExtract::UnpackOptions options;
  options.log = false;
  EXPECT_FALSE(StfsExtract::Unpack(reader, sink, options, error));
  EXPECT_EQ(error, "the file listing's block chain loops back to block 0");
}

TEST(StfsUnpack, EmptyFilesOnlyPrintOneHundredPercentOnce) {
  TempDir tmp;
  Package pkg;
  // With a total of zero bytes a percentage cannot come from a division, yet the run still has to
  // report 100% and end normally.
  pkg.items = {File("", "a", {}), File("", "b", {}), File("", "c", {})};
  WritePackage(pkg, tmp / "pkg");
  ProcessResult r = RunProcess(
      {RuntimeExe(), "--extract-package", (tmp / "pkg").string(), (tmp / "out").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  size_t first = r.err.find("[extract] 100%  (0 MB)\n");
  ASSERT_NE(first, std::string::npos) << r.err;
  // Starts one character past the first hit, so that it finds a second report and not the same
  // one.
  EXPECT_EQ(r.err.find("[extract] 100%", first + 1), std::string::npos) << r.err;
  EXPECT_EQ(ListTree(tmp / "out"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(fs::file_size(tmp / "out/a"), 0u);
}

// The build's own package of the stand-in title, as the first run finds it.
TEST(StfsUnpack, TheStandInPackageOfTheBuild) {
  fs::path package = fs::path(TG_BUILD_DIR) / "assets/package/4D5307A2_standin";
  // The package has to be built before this test runs; without it the test fails here and is not
  // skipped.
  ASSERT_TRUE(fs::is_regular_file(package));
  EXPECT_GE(fs::file_size(package), 1u << 20);
  std::vector<uint8_t> head;
  std::string error;
  ASSERT_TRUE(StfsWriter::ReadFile(package, head, error)) << error;
  // The four-byte magic includes the space after CON.
  EXPECT_EQ(std::string(head.begin(), head.begin() + 4), "CON ");
  // These four bytes are the same number that begins the package's file name.
  EXPECT_EQ(std::vector<uint8_t>(head.begin() + 0x360, head.begin() + 0x364),
            (std::vector<uint8_t>{0x4D, 0x53, 0x07, 0xA2}));
  TempDir tmp;
  // Stays 0 if the callback is never called, in which case the size check below fails.
  uint64_t total = 0;
  ASSERT_TRUE(StfsExtract::Extract(package, tmp / "game", error, [&](uint64_t, uint64_t all) {
    total = all;
  })) << error;
  EXPECT_GE(total, 1u << 20);
  EXPECT_TRUE(fs::is_regular_file(tmp / "game/default.xex"));
  EXPECT_TRUE(fs::is_regular_file(tmp / "game/data/banks/bank0.bin"));
}
