/*
 * Builds in guest memory the structures the file imports read, calls the imports and copies their
 * results back to host values. Each helper takes fresh zeroed blocks from the GuestCall's data
 * area, so fields left unwritten are zero and repeated calls use up more of it.
 */
#include "tests/support/guest_files.h"

#include "runtime/cpu/core/imports.h"
#include "runtime/kernel/fs/storage.h"

uint32_t GuestAttributes(GuestCall& g, const std::string& path) {
  uint32_t text = g.Bytes(path.data(), path.size());
  uint32_t name = g.Alloc(8);
  // The length is stored high byte first: a path of 300 bytes gives 1, then 44. The text needs no
  // NUL because its length travels here.
  g.base[name] = uint8_t(path.size() >> 8);
  g.base[name + 1] = uint8_t(path.size());
  g.Put32(name + 4, text);
  uint32_t attributes = g.Alloc(12);
  g.Put32(attributes + 4, name);
  return attributes;
}

GuestOpen GuestCreateFile(GuestCall& g, const std::string& path, uint32_t access,
                          uint32_t disposition, uint32_t options) {
  uint32_t out = g.Alloc(4), iosb = g.Alloc(8);
  uint32_t attributes = GuestAttributes(g, path);
  // The ninth argument waits in its stack slot while Call fills r3 to r10 with the other eight.
  g.Arg(9, options);
  GuestOpen r;
  r.status = g.Call(__imp__NtCreateFile, {out, access, attributes, iosb, 0, 0, 0, disposition});
  r.information = g.U32(iosb + 4);
  r.handle = g.U32(out);
  return r;
}

uint32_t GuestTransfer(GuestCall& g, bool write, uint32_t handle, uint32_t buffer, uint32_t length,
                       int64_t offset, uint32_t* information, uint32_t event, uint32_t apc,
                       uint32_t apcContext) {
  uint32_t iosb = g.Alloc(8), at = 0;
  // An offset of -1 passes a null pointer; other values, 0 included, are stored in guest memory
  // and passed by address.
  if (offset != -1) {
    at = g.Alloc(8);
    g.Put64(at, uint64_t(offset));
  }
  uint32_t status = g.Call(write ? __imp__NtWriteFile : __imp__NtReadFile,
                           {handle, event, apc, apcContext, iosb, buffer, length, at});
  // Read whatever the status; the block was zeroed, so it gives 0 if the import wrote nothing
  // there.
  if (information != nullptr) *information = g.U32(iosb + 4);
  return status;
}

void GuestFileTest::SetUp() { VfsMountDevice("ftest", dir_.path().string()); }
void GuestFileTest::TearDown() { VfsUnmountDevice("ftest"); }
void GuestFileTest::Close(uint32_t handle) { EXPECT_EQ(g.Call(__imp__NtClose, {handle}), 0u); }
