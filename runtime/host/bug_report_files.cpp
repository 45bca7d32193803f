// The pieces of a capture that need no reporter state: halving, JSON text, folder names,
// the machine description and pruning of the captures folder.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <system_error>
#include <thread>

#include <cpuid.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include "runtime/host/bug_report_internal.h"

namespace fs = std::filesystem;

namespace BugReport {
// Defined in bug_report_settings.cpp; RealMachine calls it to fill the settings fields.
void FillSettings(BugReportMachine& m);

Frame Halve(const Frame& f) {
  Frame h;
  h.width = f.width / 2;
  h.height = f.height / 2;
  h.sequence = f.sequence;
  h.rgb.resize(size_t(h.width) * h.height * 3);
  const size_t srcStride = size_t(f.width) * 3;
  for (size_t y = 0; y < h.height; ++y) {
    // Output row y reads source rows 2y and 2y + 1. With f.height 5, h.height is 2, so rows 0 to 3
    // are read and row 4 is never touched.
    const uint8_t* top = f.rgb.data() + 2 * y * srcStride;
    const uint8_t* bottom = top + srcStride;
    uint8_t* dst = h.rgb.data() + y * size_t(h.width) * 3;
    for (size_t x = 0; x < h.width; ++x) {
      for (size_t c = 0; c < 3; ++c) {
        const size_t i = 6 * x + c;
        // The operands promote to int, so the sum cannot wrap at 255. Adding 2 before dividing
        // rounds to nearest: 10, 11, 11, 11 sum to 43, and 45 / 4 gives 11 where plain truncation
        // would give 10.
        dst[3 * x + c] = uint8_t((top[i] + top[i + 3] + bottom[i] + bottom[i + 3] + 2) / 4);
      }
    }
  }
  return h;
}

namespace {
// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one.
size_t Utf8Length(const std::string& s, size_t i) {
  const auto b = [&](size_t k) { return uint8_t(s[i + k]); };
  const uint8_t lead = b(0);
  size_t n;
  uint32_t cp;
  // Leads 0xC0 and 0xC1 could only start overlong forms, so the range begins at 0xC2. Stray
  // continuation bytes (0x80 to 0xBF) match no range and return 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3, cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4, cp = lead & 0x07;
  } else {
    return 0;
  }
  // Keeps b(k) inside the string when a sequence is cut off at the end; i is below s.size(), so
  // the subtraction cannot wrap.
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Rejects what the bit patterns alone let through: overlong forms (E0 80 80 decodes to 0),
  // surrogates (ED A0 80 is 0xD800) and values past the last code point (F4 90 80 80 is 0x110000).
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}
}  // namespace

std::string JsonEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    const uint8_t c = uint8_t(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
      ++i;
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
      ++i;
    } else if (c < 0x80) {
      out += char(c);
      ++i;
    } else if (const size_t n = Utf8Length(text, i)) {
      out.append(text, i, n);
      i += n;
    } else {
      // A GPU or CPU name that is not UTF-8 must not make the manifest invalid JSON.
      out += "\\ufffd";
      // Skips one byte only, so a valid character right after the bad byte is still found. A
      // cut-off E2 82 at the end therefore yields two replacements.
      ++i;
    }
  }
  return out;
}

std::string Rfc3339(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool IsCaptureName(const std::string& name) {
  // The length test comes first because it makes the fixed indexes valid: 8 digits, dash, 6
  // digits, dash, 4 lowercase hex digits. Only the shape is checked, so 99999999-999999-ffff
  // passes.
  if (name.size() != 20 || name[8] != '-' || name[15] != '-') return false;
  for (size_t i = 0; i < 15; ++i)
    if (i != 8 && (name[i] < '0' || name[i] > '9')) return false;
  for (size_t i = 16; i < 20; ++i)
    if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
  return true;
}

namespace {
uint64_t TreeBytes(const fs::path& dir) {
  uint64_t total = 0;
  std::error_code ec;
  // An iteration error ends the walk and the sum so far is returned; a folder that cannot be
  // opened counts as 0.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sizeEc;
    if (it->is_regular_file(sizeEc)) {
      const uintmax_t size = it->file_size(sizeEc);
      if (!sizeEc) total += size;
    }
  }
  return total;
}
}  // namespace

// Works in two passes: the scan drops stale partial folders and measures finished captures, then
// the oldest go until both limits hold. Filesystem errors are swallowed through error codes, so
// nothing is reported to the caller.
void Prune(const fs::path& dir, uint64_t capBytes) {
  struct Capture {
    std::string name;
    uint64_t bytes;
  };
  std::vector<Capture> captures;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (!it->is_directory(typeEc)) continue;
    const std::string name = it->path().filename().string();
    // Only the reporter's own folders are ever deleted: the captures folder may be one the
    // player chose, holding folders of their own.
    const std::string partial = ".partial";
    if (name.size() > partial.size() && name.ends_with(partial)) {
      if (!IsCaptureName(name.substr(0, name.size() - partial.size()))) continue;
      std::error_code timeEc;
      const auto written = fs::last_write_time(it->path(), timeEc);
      // A partial folder written to within the last ten minutes stays, and it does not count
      // towards either limit.
      if (!timeEc && now - written > std::chrono::seconds(600)) {
        std::error_code rmEc;
        fs::remove_all(it->path(), rmEc);
        std::fprintf(stderr, "[bugreport] removed a stale %s\n", name.c_str());
      }
      continue;
    }
    if (!IsCaptureName(name)) continue;
    captures.push_back({name, TreeBytes(it->path())});
  }
  // The fixed-width digits at the front of each name make text order the same as time order, so
  // the oldest capture comes first.
  std::sort(captures.begin(), captures.end(),
            [](const Capture& a, const Capture& b) { return a.name < b.name; });
  uint64_t total = 0;
  for (const Capture& c : captures) total += c.bytes;
  size_t first = 0;
  // total is the sum over captures from first onwards. With 42 small captures the loop stops at
  // first == 2, leaving 40; a lone capture bigger than capBytes is deleted too.
  while (first < captures.size() && (total > capBytes || captures.size() - first > kMaxCaptures)) {
    std::error_code rmEc;
    fs::remove_all(dir / captures[first].name, rmEc);
    std::fprintf(stderr,
                 "[bugreport] the captures folder is over its cap (%llu MB, %u captures): deleted "
                 "the oldest, %s\n",
                 (unsigned long long)(capBytes >> 20), kMaxCaptures, captures[first].name.c_str());
    total -= captures[first].bytes;
    ++first;
  }
}

namespace {
std::string OsText() {
  std::string pretty;
  std::ifstream release("/etc/os-release");
  for (std::string line; std::getline(release, line);)
    if (line.rfind("PRETTY_NAME=", 0) == 0) pretty = line.substr(12);
  if (pretty.size() >= 2 && pretty.front() == '"') pretty = pretty.substr(1, pretty.size() - 2);
  utsname u{};
  uname(&u);
  // Without a PRETTY_NAME line, or without the file, the kernel's own name stands in.
  if (pretty.empty()) pretty = u.sysname;
  return pretty + " (" + u.release + ")";
}

std::string CpuText() {
  unsigned a, b, c, d;
  // Leaf 0x80000000 returns the highest extended leaf; the brand string needs 0x80000002 to
  // 0x80000004.
  if (__get_cpuid(0x80000000u, &a, &b, &c, &d) == 0 || a < 0x80000004u) return "unknown";
  // Three leaves of 16 bytes fill 48; the zeroed 49th byte ends the string even when the CPU pads
  // none.
  char brand[49] = {};
  for (unsigned leaf = 0; leaf < 3; ++leaf) {
    unsigned r[4];
    __get_cpuid(0x80000002u + leaf, &r[0], &r[1], &r[2], &r[3]);
    std::memcpy(brand + 16 * leaf, r, 16);
  }
  std::string out;
  for (const char* p = brand; *p; ++p) {
    // Drops leading spaces and squeezes runs to one, since brand strings are often padded.
    if (*p == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += *p;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out.empty() ? "unknown" : out;
}
}  // namespace

fs::path UserDataDir() {
  // For each variable, an empty value counts as unset and falls through to the next choice.
  const char* data = std::getenv("QNET_DATA_DIR");
  if (data && *data) return data;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return fs::path(xdg) / "Quillnet";
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".config" / "Quillnet";
  return fs::path(".") / "Quillnet";
}

BugReportMachine RealMachine() {
  BugReportMachine m;
  m.os = OsText();
  m.cpu = CpuText();
  m.threads = std::thread::hardware_concurrency();
  // The struct keyword is required because a function has the same name. totalram counts units of
  // mem_unit bytes, and ramMb stays 0 if the call fails.
  struct sysinfo info {};
  if (sysinfo(&info) == 0)
    m.ramMb = (unsigned long long)info.totalram * info.mem_unit / (1024ull * 1024ull);
  FillSettings(m);
  return m;
}
}  // namespace BugReport
