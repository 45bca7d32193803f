// The package unpacker over arbitrary bytes in memory, written to a sink that keeps nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/host/package/stfs_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StfsExtract::Reader reader(std::span<const uint8_t>(data, size));
  StfsExtract::NullSink sink;
  StfsExtract::UnpackOptions options;
  options.packageLabel = "fuzz";
  options.outDirLabel = "nowhere";
  options.log = false;
  uint64_t last = 0;
  options.progress = [&](uint64_t done, uint64_t total) {
    // Progress only grows and never passes the total.
    if (done < last || done > total) __builtin_trap();
    last = done;
  };
  std::string error;
  bool ok = StfsExtract::Unpack(reader, sink, options, error);
  if (!ok && error.empty()) __builtin_trap();
  return 0;
}
