// Start-up's write round trip: a payload written and read back through the typed file
// imports on a device of its own, in a folder nobody else shares.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/cpu/core/env.h"
#include "runtime/kernel/fs/storage.h"
#include "runtime/kernel/memory/heap.h"
#include "runtime/kernel/objects/kernel_objects.h"

namespace fs = std::filesystem;

// Runs only when TG_FILE_WRITE_SELFTEST is present. It mounts a temporary folder as a device,
// writes a payload, closes, reopens read-only and compares. It calls the typed functions directly,
// so the decoding of guest arguments is not exercised. Failed checks are logged and counted, and
// the run continues to its cleanup.
void FileImportsWriteSelfTest() {
  if (!Env_Present("TG_FILE_WRITE_SELFTEST")) return;
  std::error_code ec;
  std::string pattern = (fs::temp_directory_path(ec) / "tg_file_selftest.XXXXXX").string();
  std::vector<char> folder(pattern.begin(), pattern.end());
  folder.push_back('\0');
  if (mkdtemp(folder.data()) == nullptr) {
    std::fprintf(stderr, "[kernel] [selftest] FAILED: no temporary folder (%s)\n", strerror(errno));
    return;
  }
  const fs::path dir = folder.data();
  VfsMountDevice("selftest", dir.string());

  constexpr char kName[] = "selftest:\\roundtrip.bin";
  constexpr uint16_t kNameLength = sizeof(kName) - 1;
  // ObjectPath follows guest addresses, so the attributes, the string header and the text must lie
  // in guest memory; one block holds all three in that order. The status block and payload can be
  // host memory because they are passed as host pointers.
  auto* attributes = static_cast<_XOBJECT_ATTRIBUTES*>(
      g_heap.Alloc(sizeof(_XOBJECT_ATTRIBUTES) + sizeof(_XANSI_STRING) + kNameLength + 1));
  auto* name = reinterpret_cast<_XANSI_STRING*>(attributes + 1);
  char* text = reinterpret_cast<char*>(name + 1);
  std::memcpy(text, kName, kNameLength + 1);
  attributes->RootDirectory = 0xFFFFFFFDu;
  attributes->ObjectName = MmGetGuestAddress(name);
  attributes->Attributes = 0;
  // Length leaves out the terminator and MaximumLength includes it: 23 and 24 for this name.
  name->Length = kNameLength;
  name->MaximumLength = kNameLength + 1;
  name->Buffer = MmGetGuestAddress(text);

  constexpr uint32_t kPayload = 0x4A000;
  std::vector<uint8_t> payload(kPayload), back(kPayload);
  // Adding i >> 8 makes neighbouring 256-byte blocks differ: index 0 gives 0 and index 256 gives
  // 1. With 31 * i alone, data shifted by 256 bytes would still compare equal.
  for (uint32_t i = 0; i < kPayload; ++i) payload[i] = uint8_t(31 * i + (i >> 8));

  int failures = 0;
  auto check = [&](bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "[kernel] [selftest] FAILED: %s\n", what);
    ++failures;
  };
  be<uint32_t> handle;
  _XIO_STATUS_BLOCK status{};
  // The device is not a chatty one, so this open also exercises the partial file and its rename.
  check(NtCreateFile_x(&handle, 0x40100080u, attributes, &status, nullptr, 0, 0, 5, 0x64) == 0,
        "NtCreateFile(FILE_OVERWRITE_IF) on a new file");
  check(status.Information == 2, "iosb.Information should say FILE_CREATED");
  check(NtWriteFile_x(handle, 0, 0, 0, &status, payload.data(), kPayload, nullptr) == 0,
        "NtWriteFile of the whole payload");
  check(status.Information == kPayload, "NtWriteFile should report every byte written");
  // Must come before the reopen: until the last close renames the partial file, roundtrip.bin does
  // not exist and disposition 1 would miss.
  if (handle != 0) DestroyKernelObject(handle);
  check(NtCreateFile_x(&handle, 0x80100080u, attributes, &status, nullptr, 0, 0, 1, 0x64) == 0,
        "NtCreateFile(FILE_OPEN) on the file just written");
  check(status.Information == 1, "iosb.Information should say FILE_OPENED");
  check(NtReadFile_x(handle, 0, 0, 0, &status, back.data(), kPayload, nullptr) == 0,
        "NtReadFile of the whole payload");
  check(status.Information == kPayload, "NtReadFile should report every byte read");
  check(back == payload, "the bytes read back must equal the bytes written");
  // Access 0x80100080 carries no write bit, so Transfer must refuse this before touching the
  // stream.
  check(NtWriteFile_x(handle, 0, 0, 0, &status, payload.data(), 16, nullptr) != 0,
        "NtWriteFile through a read-only handle must FAIL");
  if (handle != 0) DestroyKernelObject(handle);
  uint64_t onDisk = fs::file_size(dir / "roundtrip.bin", ec);
  // On an error file_size returns the largest value, so 0 is used for the check and the log line.
  if (ec) onDisk = 0;
  check(onDisk == kPayload, "the host file must be exactly the payload's size");
  std::fprintf(stderr,
               "[kernel] [selftest] file write round trip: %s (%d failures, %llu bytes on disk)\n",
               failures == 0 ? "OK" : "FAILED", failures, (unsigned long long)onDisk);
  // The device is unmounted before its folder is deleted, so the name never maps to a removed
  // directory.
  VfsUnmountDevice("selftest");
  fs::remove_all(dir, ec);
  g_heap.Free(attributes);
}
