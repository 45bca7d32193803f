/*
 * Builds the synthetic game files in memory and writes them to disk. Texture records and the
 * camera text are wrapped as compressed streams, laid out as .big archives with an index, and
 * written beside the string banks. The builders return bytes and touch no files; WriteGameFiles
 * joins them and saves the results. Output depends on the specs alone, so a test changes one field
 * to change one property.
 */
#include "tools/game_files.h"

#include <cctype>
#include <fstream>
#include <numeric>
#include <stdexcept>

#include "tools/prompt_fixture.h"
#include "tools/xmem_fixture.h"

namespace gamefx {
namespace {
// Overwrites four bytes that must already exist, where Le32 below appends.
void Le32At(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
void Le32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

struct Item {
  std::string name;
  std::vector<uint8_t> data;
  uint32_t word1 = 0, word3 = 0;
};

// The .big layout: header, index, names, then the data in `order`.
std::vector<uint8_t> Layout(const std::vector<Item>& items, std::vector<size_t> order,
                            size_t misalign, uint8_t gapFill, int64_t word8Delta) {
  // A given order must name every entry once: an entry left out would have no data and keep offset
  // 0 in the index.
  const size_t n = items.size();
  if (order.empty()) {
    order.resize(n);
    std::iota(order.begin(), order.end(), size_t(0));
  }
  // Header and index are reserved as zeros and filled in at the end, once the offsets are known.
  std::vector<uint8_t> out(24 + 28 * n, 0);
  std::vector<uint32_t> nameAt(n), dataAt(n);
  for (size_t i = 0; i < n; ++i) {
    nameAt[i] = uint32_t(out.size());
    out.insert(out.end(), items[i].name.begin(), items[i].name.end());
    out.push_back(0);
  }
  const size_t dataStart = out.size();
  for (size_t i : order) {
    while (out.size() % 4 != 0) out.push_back(gapFill);
    // The padding has just reached a multiple of 4, so two more bytes put this datum at 4k + 2.
    // SIZE_MAX matches no entry and so turns this off.
    if (i == misalign) out.insert(out.end(), 2, gapFill);
    dataAt[i] = uint32_t(out.size());
    out.insert(out.end(), items[i].data.begin(), items[i].data.end());
  }
  Le32At(out, 0, 0x03040506);
  Le32At(out, 4, uint32_t(dataStart));
  // The sum is signed so that a negative delta can state a total smaller than the real size.
  Le32At(out, 8, uint32_t(int64_t(out.size()) + word8Delta));
  Le32At(out, 12, uint32_t(n));
  Le32At(out, 16, 24);
  Le32At(out, 20, uint32_t(24 + 28 * n));
  for (size_t i = 0; i < n; ++i) {
    const uint32_t w[7] = {
        nameAt[i], items[i].word1, uint32_t(items[i].data.size()), items[i].word3, dataAt[i], 0, 0};
    for (size_t k = 0; k < 7; ++k) Le32At(out, 24 + 28 * i + 4 * k, w[k]);
  }
  return out;
}

// Cuts the data into pieces of at most 0x8000 bytes, each an uncompressed LZX block in its own
// chunk: 40000 bytes give pieces of 32768 and 7232. The limit also keeps a piece's size within
// uint16_t. Empty data gives a stream with no chunks.
std::vector<uint8_t> Stored(const std::vector<uint8_t>& data, uint32_t window) {
  std::vector<std::vector<uint8_t>> chunks;
  for (size_t at = 0; at < data.size(); at += 0x8000) {
    std::vector<uint8_t> piece(data.begin() + long(at),
                               data.begin() + long(std::min(data.size(), at + 0x8000)));
    chunks.push_back(XMemChunk({LzxUncompressedBlock(piece), uint16_t(piece.size())}));
  }
  return XMemStream(uint32_t(data.size()), window, chunks);
}

void Write(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // A failed open leaves the stream in a failed state too, so this one test covers both opening
  // and writing.
  if (!f) throw std::runtime_error("cannot write " + path.string());
}
}  // namespace

// Multiplication binds tighter than the exclusive or, and the result wraps at 32 bits. "ab" gives
// 97 * 33 = 3201, then 3201 ^ 98 = 3299. Letters are lowered first, so "AB" hashes alike; the
// uint8_t cast keeps the argument in the range tolower accepts.
uint32_t TexHash(const std::string& name) {
  uint32_t h = 0;
  for (char c : name) h = h * 33u ^ uint32_t(std::tolower(uint8_t(c)));
  return h;
}

// Cuts at the last dot only: "a.b.dds" gives "a.b", and a name without a dot comes back whole.
std::string Stem(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

BankSpec DefaultBank() {
  BankSpec spec;
  for (const char* name : {"a_button.dds", "b_button.dds", "x_button_ig.dds", "RTbutton_ig.dds",
                           "LBbutton_ig.dds", "RBbutton_ig.dds", "panel_bg.dds"}) {
    TexSpec e;
    e.name = name;
    const std::string stem = Stem(name);
    if (stem == "a_button" || stem == "b_button" || stem == "x_button_ig" || stem == "RTbutton_ig")
      e.chip = e.texels;
    spec.entries.push_back(e);
  }
  // The data lie in another order than the index: entry 3, RTbutton_ig.dds, comes first. Adding a
  // picture means adding its index here.
  spec.dataOrder = {3, 0, 6, 1, 5, 2, 4};
  return spec;
}

std::vector<uint8_t> TexRecord(const TexSpec& e) {
  std::vector<uint8_t> rec(e.headerSize, 0);
  for (size_t i = 0; i < e.head.size() && i < rec.size(); ++i) rec[i] = e.head[i];
  // Header bytes beyond the given head depend on their position: with the default head, byte 4 is
  // 0x14 and byte 47 is 0x3F. A head longer than the header is cut off.
  for (size_t i = e.head.size(); i < rec.size(); ++i) rec[i] = uint8_t(0x10 + i);
  const std::vector<uint8_t> art = promptfx::FixtureArt(Stem(e.name), false, e.texels);
  rec.insert(rec.end(), art.begin(), art.end());
  return rec;
}

std::vector<uint8_t> TexBankBytes(const BankSpec& spec) {
  std::vector<Item> items;
  for (const TexSpec& e : spec.entries)
    items.push_back({e.name, Stored(TexRecord(e), e.window), e.hash.value_or(TexHash(e.name)), 0});
  return Layout(items, spec.dataOrder, spec.misalignEntry, spec.gapFill, spec.word8Delta);
}

std::string CameraText(const CameraSpec& spec) {
  std::string text = "<CameraBar>\n";
  const std::pair<const char*, int> pics[] = {
      {"x_button", spec.xButton}, {"a_button", spec.aButton}, {"b_button", spec.bButton}};
  // Icons of one picture alternate between the two bars and step 40 to the right: a count of 2
  // gives Wade at 0 and Ross at 40. A count of 0 leaves the picture out.
  for (const auto& [pic, count] : pics)
    for (int i = 0; i < count; ++i)
      text += std::string("  <Icon Bar=\"") + (i % 2 ? "Ross" : "Wade") + "\" File=\"" + pic +
              "\" X=\"" + std::to_string(40 * i) + "\"/>\n";
  text += "</CameraBar>\n";
  return text;
}

std::vector<uint8_t> IngameBigBytes(const CameraSpec& spec) {
  std::vector<Item> items;
  const std::string hud = "hud layout, left as shipped\n";
  items.push_back({"hud.txt", std::vector<uint8_t>(hud.begin(), hud.end()), 7, 0});
  if (spec.present) {
    const std::string text = CameraText(spec);
    // Only this entry is compressed. Its third index word is the stream's size, and word 3 holds
    // the size of the plain text; the raw entries keep 0 there.
    items.push_back({"cameraview.txt",
                     Stored(std::vector<uint8_t>(text.begin(), text.end()), 0x8000), 0,
                     uint32_t(text.size())});
  }
  items.push_back({"radar.bin", std::vector<uint8_t>(37, 0xA5), 9, 0});
  std::vector<uint8_t> out = Layout(items, {}, SIZE_MAX, 0, 0);
  // Added after Layout has written the total size, so the header does not count this byte.
  if (spec.appendByte) out.push_back(0);
  return out;
}

std::vector<uint8_t> BcsBytes(const std::vector<BcsString>& strings, size_t minBytes) {
  std::vector<uint8_t> out;
  Le32(out, uint32_t(strings.size()));
  for (const BcsString& s : strings) Le32(out, s.id);
  // The offsets are filled in as the strings are placed. With two strings they start at 12 and the
  // first text lies at 20.
  const size_t offsetsAt = out.size();
  out.resize(out.size() + 4 * strings.size(), 0);
  std::vector<uint32_t> at(strings.size());
  for (size_t i = 0; i < strings.size(); ++i) {
    // The offset is copied from an entry already placed, so sharesWith must point to an earlier
    // string; its own text is then ignored.
    if (strings[i].sharesWith >= 0) {
      at[i] = at[size_t(strings[i].sharesWith)];
    } else {
      at[i] = uint32_t(out.size());
      out.insert(out.end(), strings[i].text.begin(), strings[i].text.end());
      out.push_back(0);
    }
    Le32At(out, offsetsAt + 4 * i, at[i]);
  }
  if (out.size() < minBytes) out.resize(minBytes, 0);
  return out;
}

std::vector<BcsString> EnglishStrings(const EnglishSpec& spec) {
  std::vector<BcsString> s;
  // Running ids must stay below the fixed 4049, which leaves 47 ids after the first two strings.
  uint32_t id = 4000;
  s.push_back({id++, "PRESS"});
  s.push_back({id++, "ENTER"});
  for (int i = 0; i < spec.pressStart; ++i) s.push_back({id++, "PRESS START"});
  if (spec.pressStartX) s.push_back({id++, "PRESS STARTX"});
  for (int i = 0; i < spec.leftStick; ++i) s.push_back({id++, "LEFT STICK TO BREAK FREE"});
  s.push_back({4049, spec.id4049});
  s.push_back({4050, "LOADING"});
  if (spec.shareLoading) {
    s.push_back({4051, std::string(3000, 'L')});
    // The size is read before the new element is added, so size - 1 is the index of the long
    // string of id 4051.
    s.push_back({4052, "", int(s.size() - 1)});
  }
  return s;
}

void WriteGameFiles(const std::filesystem::path& game, const std::filesystem::path& chips,
                    const GameSpec& spec) {
  const std::filesystem::path fe = game / "data" / "frontend";
  Write(fe / "fecmn.tex", TexBankBytes(spec.bank));
  Write(fe / "ingame.big", IngameBigBytes(spec.camera));
  Write(fe / "str_en.bcs", BcsBytes(EnglishStrings(spec.english)));
  for (const auto& [code, ls] : spec.languages)
    Write(fe / ("str_" + code + ".bcs"),
          BcsBytes({{4000, "APPUYEZ"}, {4049, ls}, {4050, code + " LOADING"}}));
  // Entries without a chip get no file in the chips folder.
  for (const TexSpec& e : spec.bank.entries)
    if (e.chip)
      Write(chips / (Stem(e.name) + ".dxt"), promptfx::FixtureArt(Stem(e.name), true, *e.chip));
}

}  // namespace gamefx
