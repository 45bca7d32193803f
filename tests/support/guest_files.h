// Guest-side helpers for the file-import tests: object attributes naming a path, and
// opens, reads and writes through the imports.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/guest_call.h"
#include "tests/support/temp_dir.h"

struct GuestOpen {
  uint32_t status = 0;
  uint32_t information = 0;
  uint32_t handle = 0;
};

// An _XOBJECT_ATTRIBUTES naming `path`, in the call's data area.
uint32_t GuestAttributes(GuestCall& g, const std::string& path);
// NtCreateFile through its import.
GuestOpen GuestCreateFile(GuestCall& g, const std::string& path, uint32_t access,
                          uint32_t disposition, uint32_t options = 0);
// NtReadFile / NtWriteFile through their imports; the offset is -1 for none. Returns the
// status; `information` receives the status block's count.
uint32_t GuestTransfer(GuestCall& g, bool write, uint32_t handle, uint32_t buffer, uint32_t length,
                       int64_t offset, uint32_t* information = nullptr, uint32_t event = 0,
                       uint32_t apc = 0, uint32_t apcContext = 0);

// A test with the device "ftest" mounted on a fresh folder and a guest-call harness.
class GuestFileTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // NtClose through its import, which must succeed.
  void Close(uint32_t handle);

  TempDir dir_;
  GuestCall g;
};
