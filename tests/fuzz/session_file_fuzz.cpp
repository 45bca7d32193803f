// Arbitrary bytes as the shared session file: loading never fails hard, and a save after it
// reads back as exactly the tokens held, with the file still an object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "qnet/client_impl.h"
#include "runtime/host/io/file_io.h"

namespace {
const std::filesystem::path& Dir() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path d =
        std::filesystem::temp_directory_path() / ("session_file_fuzz." + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qnet::Client::Impl s;
  s.session_dir = Dir();
  const std::string path = (Dir() / "session.json").string();
  if (!WriteFileReplacing(path + ".tmp", path,
                          std::string_view(reinterpret_cast<const char*>(data), size), true))
    return 0;
  s.LoadSession();
  s.SaveSessionTokens();
  std::string a = "x", r = "x";
  const bool any = s.ReadSessionTokens(a, r);
  if (any != (!s.access_token.empty() || !s.refresh_token.empty())) std::abort();
  if (any && (a != s.access_token || r != s.refresh_token)) std::abort();
  return 0;
}
