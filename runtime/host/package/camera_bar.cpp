/*
 * Swaps three button image names in the camera view text inside ingame.big and writes the changed
 * archive to the overlay folder. The archive is parsed, its text entry decoded, edited and encoded
 * again, and the whole rebuilt. Checks before and after the edit refuse on a mismatch, and the
 * write comes last, so a refusal leaves no new output from here.
 */
#include <algorithm>

#include "runtime/host/package/big_archive_internal.h"
#include "runtime/host/package/overlay_gen_error_internal.h"
#include "runtime/host/package/overlay_gen_internal.h"
#include "runtime/host/package/xmem_codec_internal.h"

namespace OverlayGen {
namespace {
size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t i = 0; i + what.size() <= text.size(); ++i)
    if (text.compare(i, what.size(), what) == 0) ++count;
  return count;
}
}  // namespace

void WriteCameraBar(const Paths& paths, const Progress& progress) {
  if (progress) progress("PREPARING KEY PROMPTS - CAMERA BAR", 0.88f);
  const std::filesystem::path path = paths.game / "data" / "frontend" / "ingame.big";
  const std::vector<uint8_t> shipped = ReadFileBytes(path);
  BigArchive archive = ParseBig(shipped, path.string());
  // BuildBig rewrites offsets in the model it is given, so the identity check works on a copy and
  // the parsed archive stays as read.
  BigArchive copy = archive;
  if (BuildBig(copy) != shipped)
    Refuse(
        "ingame.big GATE FAILED: identity repack is not byte-identical — refusing to patch the "
        "camera layout");
  BigEntry* camera = nullptr;
  for (BigEntry& e : archive.entries)
    if (e.name == "cameraview.txt") camera = &e;
  if (camera == nullptr) Refuse("ingame.big: no cameraview.txt entry");
  const std::vector<uint8_t> decoded = LzxDecodeEntry(camera->data, "cameraview.txt");
  if (decoded.size() != camera->words[3])
    Refuse("ingame.big GATE FAILED: cameraview.txt decompressed to " +
           std::to_string(decoded.size()) + " != " + std::to_string(camera->words[3]));
  std::string text(decoded.begin(), decoded.end());
  static const std::pair<const char*, const char*> kSwaps[] = {
      {"File=\"x_button\"", "File=\"x_button_ig\""},
      {"File=\"a_button\"", "File=\"LBbutton_ig\""},
      {"File=\"b_button\"", "File=\"RBbutton_ig\""}};
  for (const auto& [from, to] : kSwaps) {
    const std::string f = from, t = to;
    const size_t count = Count(text, f);
    // The closing quote is part of each pattern, so text that already has "x_button_ig" counts 0
    // and is refused, not edited twice.
    if (count != 2)
      Refuse("ingame.big GATE FAILED: cameraview.txt holds " + std::to_string(count) + " of " + f +
             ", expected 2 (Wade + Ross bars) — layout moved");
    // The search resumes after the inserted text, so a replacement is not scanned again.
    for (size_t at = text.find(f); at != std::string::npos; at = text.find(f, at + t.size()))
      text.replace(at, f.size(), t);
  }
  const std::vector<uint8_t> edited(text.begin(), text.end());
  std::vector<uint8_t> encoded = LzxEncodeStream(edited);
  VerifyEncodedStream(encoded, edited, "cameraview.txt");
  camera->data = std::move(encoded);
  // BuildBig does not update word 3. Each of the six replacements adds 3 characters, so the
  // decoded text grows by 18 bytes.
  camera->words[3] = uint32_t(edited.size());
  const std::vector<uint8_t> out = BuildBig(archive);
  // Parsing the output applies the same bounds checks to it. The reference is a fresh parse of the
  // shipped bytes, since archive now holds the edit.
  const BigArchive again = ParseBig(out, "ingame.big (rebuilt)");
  const BigArchive read = ParseBig(shipped, path.string());
  if (again.entries.size() != read.entries.size())
    Refuse("ingame.big repack changed the entry count");
  size_t changed = 0;
  for (size_t i = 0; i < read.entries.size(); ++i)
    if (read.entries[i].name != "cameraview.txt" && again.entries[i].data != read.entries[i].data)
      ++changed;
  if (changed != 0)
    Refuse("ingame.big GATE FAILED: " + std::to_string(changed) + " non-camera entries changed");
  WriteFileBytes(paths.overlay / "data" / "frontend" / "ingame.big", out);
}

}  // namespace OverlayGen
