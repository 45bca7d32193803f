// Guest ranges are outside input: a buffer running past 4 GiB or a name whose bytes leave
// guest memory is refused before any byte moves (run under ASan with the parsers).
#include <string>

#include <gtest/gtest.h>

#include "runtime/cpu/core/imports.h"
#include "runtime/kernel/fs/storage.h"
#include "tests/support/guest_call.h"
#include "tests/support/guest_files.h"
#include "tests/support/temp_dir.h"

namespace {
constexpr uint32_t kRead = 0x80000000u;

using FileImports = GuestFileTest;

TEST_F(FileImports, GuestRangesOutsideMemoryAreRefusedBeforeAnyByteMoves) {
  WriteWholeFile(dir_ / "r.bin", std::string(0x3000, 'x'));
  GuestOpen r = GuestCreateFile(g, "ftest:\\r.bin", kRead, 1);
  ASSERT_EQ(r.status, 0u);
  uint32_t info = 0;
  EXPECT_EQ(GuestTransfer(g, false, r.handle, 0xFFFFF000u, 0x2000, 0, &info), 0xC000000Du);
  EXPECT_EQ(GuestTransfer(g, false, r.handle, 0x800, 0x100, 0, &info), 0xC000000Du);
  uint32_t iosb = g.Alloc(8), pos = g.Alloc(8);
  EXPECT_EQ(g.Call(__imp__NtQueryInformationFile, {r.handle, iosb, pos, 8, 14}), 0u);
  EXPECT_EQ(g.U64(pos), 0u);
  Close(r.handle);
  // A name whose bytes run past 4 GiB is no name at all.
  uint32_t name = g.Alloc(8), attributes = g.Alloc(12), out = g.Alloc(4);
  g.base[name] = 0x01;
  g.Put32(name + 4, 0xFFFFFFF0u);
  g.Put32(attributes + 4, name);
  g.Arg(9, 0);
  EXPECT_EQ(g.Call(__imp__NtCreateFile, {out, kRead, attributes, iosb, 0, 0, 0, 1}), 0xC000000Du);
  EXPECT_EQ(g.Call(__imp__NtQueryFullAttributesFile, {attributes, g.Alloc(56)}), 0xC000000Du);
}
}  // namespace
