// First-run checks: is the user's game data there, and if not, what should they do.
#include <cstdio>
#include <cstring>

#include "runtime/cpu/core/env.h"
#include "runtime/host/host.h"
#include "runtime/host/package/first_run_internal.h"

namespace fs = std::filesystem;

namespace FirstRun {
namespace {

// Succeeds only when all n bytes were read; a file that ends early gives false, and out may then
// be partly filled.
bool ReadBytes(const fs::path& file, long offset, uint8_t* out, size_t n) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return false;
  bool ok = std::fseek(f, offset, SEEK_SET) == 0 && std::fread(out, 1, n, f) == n;
  std::fclose(f);
  return ok;
}

// Another title's package is passed over; an unreadable or zero id is taken as this game's,
// and the unpacker then judges the header.
bool IsThisTitle(const fs::path& file) {
  uint8_t b[4];
  if (!ReadBytes(file, 0x360, b, 4)) return true;
  // The id is stored high byte first: 4D 53 07 A2 reads as 0x4D5307A2.
  uint32_t id = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  if (id == 0 || id == kTitleId) return true;
  std::fprintf(stderr, "[first-run] skipping %s: title %08X is not this game\n", file.c_str(), id);
  return false;
}

fs::path ShaderArchive(const Places& places) {
  return places.game / "data" / "shaders" / "paleharborepilogue-ps.big";
}

// The variable is read once, at the first call, so a later change to the environment has no
// effect. Empty means no override, and Check then uses the install's own folder.
const std::string& ShaderDirOverride() {
  static const std::string dir = Env_Value("TG_SHADER_SPV");
  return dir;
}

}  // namespace

// The values are matched to the fields of Places by position. All four are paths, so swapping two
// would still compile.
Places InstallPlaces() {
  return {HostPaths::Package(), HostPaths::Game(), HostPaths::ShaderCache(),
          HostPaths::ExeDir() / "tg_runtime"};
}

bool IsXContentMagic(const std::string& magic) {
  return magic == "LIVE" || magic == "CON " || magic == "PIRS";
}

// With several matching files, the one taken depends on the order in which the file system lists
// them. Either output pointer may be null. A missing folder counts as nothing found.
bool FindPackage(const fs::path& folder, fs::path* found, std::string* magic, bool strict) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Errors about a single file go into their own code, so one bad file is skipped while an error
    // in ec ends the walk.
    std::error_code fileEc;
    const fs::path& file = it->path();
    if (!fs::is_regular_file(file, fileEc)) continue;
    uintmax_t size = fs::file_size(file, fileEc);
    // The size is tested before the file is opened, so small files cost no read.
    if (fileEc || size < kMinPackageBytes) continue;
    uint8_t head[4];
    if (!ReadBytes(file, 0, head, 4)) continue;
    // Cut at the first zero byte. ExplainAt puts this text into a message that Gate prints with
    // %s, where an embedded zero would end the message early.
    std::string text(reinterpret_cast<const char*>(head),
                     strnlen(reinterpret_cast<const char*>(head), 4));
    bool isPackage = IsXContentMagic(text);
    // Strict skips a file that is no package or belongs to another title; lenient skips the
    // packages. A file beginning "PK" is thus passed over in strict mode and taken in lenient
    // mode. IsThisTitle runs last because it reads again and may print a line.
    if (strict ? !isPackage || !IsThisTitle(file) : isPackage) continue;
    if (found != nullptr) *found = file;
    if (magic != nullptr) *magic = text;
    return true;
  }
  return false;
}

bool FoundPackage(fs::path* package) {
  return FindPackage(HostPaths::Package(), package, nullptr, true);
}

// The executable is tested first, so a missing shader cache is reported only once the game is
// unpacked. The package folder is walked only when the executable is absent.
Status CheckAt(const Places& places, const std::string& xexPath, const fs::path& shaderDir) {
  std::error_code ec;
  if (!fs::is_regular_file(xexPath, ec))
    return FindPackage(places.package, nullptr, nullptr, true) ? kNotUnpacked : kNoPackage;
  if (!fs::is_directory(shaderDir, ec)) return kNoShaderCache;
  // One .spv file directly in the folder is enough; subfolders are not searched.
  for (fs::directory_iterator it(shaderDir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".spv") return kReady;
  return kNoShaderCache;
}

Status Check(const std::string& xexPath) {
  Places places = InstallPlaces();
  const std::string& over = ShaderDirOverride();
  return CheckAt(places, xexPath, over.empty() ? places.shaderCache : fs::path(over));
}

// Gives an empty text for kReady. It walks the package folder again for the file names, since a
// status carries none.
std::string ExplainAt(const Places& places, int status, const std::string& xexPath) {
  std::string t;
  if (status == kNoPackage) {
    t = "No Pale Harbor 2: Tollgate package found.\n\n  Put your own copy of the XBLA package "
        "into:\n      ";
    t += places.package.native();
    t += "/\n\n  It is the file your Xbox 360 downloaded, normally at\n"
         "      Content/0000000000000000/4D5307A2/000D0000/<long hash, no extension>\n"
         "  and it is about 825 MB. Copy the whole 4D5307A2 folder in if that is\n"
         "  easier — this looks recursively.\n\n"
         "  This build ships no game data and cannot supply it.\n";
    fs::path other;
    std::string magic;
    // The lenient search finds a large file of the wrong kind. Another title's package has a valid
    // magic and so is not named here; IsThisTitle reports it on stderr during the strict search.
    if (FindPackage(places.package, &other, &magic, false)) {
      t += "\n  There IS a large file there, but it is not an Xbox 360 content\n  package — it "
           "begins \"";
      t += magic;
      t += "\" where a package begins LIVE,\n  CON or PIRS:\n      ";
      t += other.native();
      t += "\n";
    }
  } else if (status == kNotUnpacked) {
    fs::path package;
    // The result is not tested: if the package has vanished since the check, the path stays empty
    // and the text is still produced.
    FindPackage(places.package, &package, nullptr, true);
    t = "The package is there but has not been unpacked yet.\n\n  Missing: ";
    t += xexPath;
    t += "\n  Package: ";
    t += package.native();
    t += "\n\n  Unpack it (825 MB in, 832 MB out, about 30 seconds):\n      ";
    t += places.program.native();
    t += " --extract-package \\\n          \"";
    t += package.native();
    t += "\" \"";
    t += places.game.native();
    t += "\"\n";
  } else if (status == kNoShaderCache) {
    t = "No translated shader cache.\n\n  Missing: ";
    t += places.shaderCache.native();
    t += "\n\n  Without it the renderer starts, declines every draw whose shader it\n"
         "  cannot find, and presents a black screen — which is why this refuses\n"
         "  to start rather than letting you discover it that way.\n\n  Build it:\n      ";
    t += places.program.native();
    t += " --build-shader-cache \"";
    t += ShaderArchive(places).native();
    t += "\" \"";
    t += places.shaderCache.native();
    t += "\"\n\n  Or run without the renderer (TG_VKDRAW unset), which needs no cache.\n";
  }
  return t;
}

std::string Explain(int status, const std::string& xexPath) {
  return ExplainAt(InstallPlaces(), status, xexPath);
}

bool Gate(bool rendererOn, const std::string& xexPath) {
  // Comes before Check, so with the variable on, nothing is looked up and even a missing
  // executable does not stop the start here.
  if (TG_ENV_CACHED(Env_FirstCharOn, "TG_NO_FIRST_RUN_CHECK")) {
    std::fprintf(stderr, "[firstrun] TG_NO_FIRST_RUN_CHECK=%s — checks skipped.\n",
                 Env_Value("TG_NO_FIRST_RUN_CHECK").c_str());
    return true;
  }
  Status status = Check(xexPath);
  // Only the shader status is waived without a renderer; a missing executable still blocks the
  // start.
  if (status == kNoShaderCache && !rendererOn) {
    std::fprintf(stderr,
                 "[firstrun] no shader cache, but the renderer is off (TG_VKDRAW unset) — "
                 "proceeding.\n");
    return true;
  }
  if (status != kReady) {
    std::fprintf(stderr, "\n=== Pale Harbor 2: Tollgate — cannot start ===\n\n%s\n",
                 Explain(status, xexPath).c_str());
    return false;
  }
  return true;
}

}  // namespace FirstRun
