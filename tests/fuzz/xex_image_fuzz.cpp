// Image::ParseImage on arbitrary bytes: never a crash, and any image it returns keeps its
// sections inside its own buffer.
#include <cstdint>
#include <cstdlib>

#include "runtime/loader/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Image image = Image::ParseImage(data, size);
  for (const Section& s : image.sections) {
    if (s.data == nullptr) continue;
    if (s.data < image.data.get() || s.data + s.size > image.data.get() + image.size) std::abort();
    volatile uint8_t sink = s.size != 0 ? s.data[s.size - 1] : 0;
    (void)sink;
  }
  return 0;
}
