/*
 * Turns a shader's sidecar text into a ShaderMeta by plain substring search, with no parse tree,
 * and ties that sidecar to its SPIR-V bytes by a SHA-256 digest. ParseShaderMeta pulls number
 * lists through JsonIntArray and attribute fields through Json::Find, both ending in ReadInt.
 * ApplyWorldXform is a second pass over the shared g_worldXformText, so that text has to be loaded
 * first. MetaWithDigest writes the digest field, the parse picks it up, and SpirvModuleFault
 * compares it with the module's bytes.
 */
#include "runtime/gpu/cache/shader_meta.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <openssl/evp.h>

#include "runtime/host/io/file_io.h"

std::string g_worldXformText;

namespace {
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A decimal integer at `p` (an optional minus sign, then digits), saturating; false when no
// digit follows.
bool ReadInt(const std::string& s, size_t& p, int64_t& out) {
  size_t q = p;
  bool neg = false;
  if (q < s.size() && s[q] == '-') {
    neg = true;
    ++q;
  }
  if (q >= s.size() || !IsDigit(s[q])) return false;
  int64_t v = 0;
  // Capping at every digit keeps v * 10 + 9 far inside 64 bits, however long the number. The cap
  // is applied before the sign, so -99999999999 gives -2147483647, not INT32_MIN.
  for (; q < s.size() && IsDigit(s[q]); ++q)
    v = std::min<int64_t>(v * 10 + (s[q] - '0'), INT32_MAX);
  out = neg ? -v : v;
  p = q;
  return true;
}

int32_t Clamp32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}
}  // namespace

namespace Json {
bool Find(Cursor& c, const std::string& key) {
  // The quotes are part of the search, so "aluDynamic" does not match inside "aluDynamicExprs".
  const std::string quoted = "\"" + key + "\"";
  const size_t at = c.text->find(quoted);
  if (at == std::string::npos) return false;
  size_t p = at + quoted.size();
  while (p < c.text->size() &&
         (IsBlank((*c.text)[p]) || (*c.text)[p] == ':' || (*c.text)[p] == ','))
    ++p;
  c.pos = p;
  return true;
}
}  // namespace Json

std::vector<int32_t> JsonIntArray(const std::string& text, const std::string& key) {
  std::vector<int32_t> out;
  Json::Cursor c{&text, 0};
  if (!Json::Find(c, key)) return out;
  const size_t open = text.find('[', c.pos);
  if (open == std::string::npos) return out;
  const size_t close = text.find(']', open + 1);
  if (close == std::string::npos) return out;
  const std::string window = text.substr(0, close);  // numbers end at the bracket
  for (size_t p = open + 1; p < close;) {
    int64_t v;
    if ((text[p] == '-' || IsDigit(text[p])) && ReadInt(window, p, v)) {
      out.push_back(Clamp32(v));
    } else {
      // Commas and spaces land here, and so does a minus sign with no digit after it: ReadInt
      // leaves `p` alone then, and without this step the loop would not end.
      ++p;
    }
  }
  return out;
}

namespace {
// The next string literal's content from `p` on; false when none closes.
bool NextLiteral(const std::string& s, size_t from, size_t limit, std::string& out, size_t& end) {
  const size_t open = s.find('"', from);
  if (open == std::string::npos || open >= limit) return false;
  const size_t close = s.find('"', open + 1);
  if (close == std::string::npos || close >= limit) return false;
  out = s.substr(open + 1, close - open - 1);
  end = close + 1;
  return true;
}

bool PaletteForm(const std::string& lit) {
  size_t p = 0;
  int64_t v;
  // The digit test comes first because ReadInt would accept a minus sign. ReadInt leaves `p` after
  // the number and the whole remainder is compared, so "9 + a0" passes while "11 + a0" and "9 + a0
  // + 1" do not.
  if (!IsDigit(lit.empty() ? '\0' : lit[0]) || !ReadInt(lit, p, v)) return false;
  return (v == 8 || v == 9 || v == 10) && lit.compare(p, std::string::npos, " + a0") == 0;
}
}  // namespace

void ParseShaderMeta(const std::string& text, const std::string& fileName, ShaderMeta& out) {
  out.isVertex = text.find("\"vs\"") != std::string::npos;
  out.spirvDigest.clear();
  {
    Json::Cursor c{&text, 0};
    std::string digest;
    size_t end = 0;
    // The value has to open with a quote right here; otherwise NextLiteral would run on and take
    // the next key's name as the digest.
    if (Json::Find(c, kSpirvDigestKey) && c.pos < text.size() && text[c.pos] == '"' &&
        NextLiteral(text, c.pos, text.size(), digest, end))
      out.spirvDigest = digest;
  }
  out.interpolators = JsonIntArray(text, "interpolators");
  out.aluConsts = JsonIntArray(text, "aluConsts");
  out.tfetchConsts = JsonIntArray(text, "tfetchConsts");
  out.tfetchDims = JsonIntArray(text, "tfetchDims");
  out.hasAluConsts = text.find("\"aluConsts\"") != std::string::npos;
  // Dynamic is the default: only a record with an aluConsts key and the exact text "aluDynamic":
  // false, one space included, counts as static.
  out.aluDynamic = !out.hasAluConsts || text.find("\"aluDynamic\": false") == std::string::npos;
  auto has = [&](int32_t v) {
    return std::find(out.aluConsts.begin(), out.aluConsts.end(), v) != out.aluConsts.end();
  };
  // Needs constant 48 together with one from 29 to 40: [30, 48] sets it, [48] alone does not.
  out.shadowSampling = out.hasAluConsts && has(48) &&
                       std::any_of(out.aluConsts.begin(), out.aluConsts.end(),
                                   [](int32_t v) { return v >= 29 && v <= 40; });
  out.a0Palette = false;
  if (out.aluDynamic) {
    Json::Cursor c{&text, 0};
    if (Json::Find(c, "aluDynamicExprs")) {
      const size_t open = text.find('[', c.pos);
      const size_t close = open == std::string::npos ? std::string::npos : text.find(']', open + 1);
      if (close != std::string::npos) {
        size_t p = open + 1;
        std::string lit;
        bool any = false, all = true;
        // `p` is both the start and the returned end, so each round resumes after the last closing
        // quote. One literal of another form settles the answer, and an empty list leaves `any`
        // false and so a0Palette false.
        while (NextLiteral(text, p, close, lit, p)) {
          any = true;
          if (!PaletteForm(lit)) {
            all = false;
            break;
          }
        }
        out.a0Palette = any && all;
      }
    }
  }
  if (!out.tfetchDims.empty() && out.tfetchDims.size() != out.tfetchConsts.size()) {
    std::fprintf(
        stderr,
        "[vk] %s: tfetchDims has %zu entries for %zu tfetchConsts \xe2\x80\x94 the arrays are "
        "POSITIONAL; ignoring the dimensions and treating every slot as 2D\n",
        fileName.c_str(), out.tfetchDims.size(), out.tfetchConsts.size());
    out.tfetchDims.clear();
  }
  Json::Cursor c{&text, 0};
  if (!Json::Find(c, "attributes")) return;
  size_t p = text.find('[', c.pos);
  if (p == std::string::npos) return;
  for (;;) {
    const size_t open = text.find('{', p);
    if (open == std::string::npos) return;
    const size_t close = text.find('}', open + 1);
    if (close == std::string::npos) return;
    // Cutting out the one object keeps a key that is absent here from being found in the next
    // attribute, so it falls back to its default.
    const std::string obj = text.substr(open, close - open + 1);
    auto field = [&](const char* key, int64_t fallback) {
      Json::Cursor oc{&obj, 0};
      int64_t v = fallback;
      if (Json::Find(oc, key)) {
        size_t q = oc.pos;
        if (!ReadInt(obj, q, v)) v = fallback;
      }
      return v;
    };
    VertexAttr a;
    a.location = Clamp32(field("location", -1));
    a.fetchSlot = static_cast<uint32_t>(field("fetchSlot", 0));
    a.format = static_cast<uint32_t>(field("format", 0));
    a.isSigned = static_cast<uint32_t>(field("signed", 0));
    a.isInteger = static_cast<uint32_t>(field("integer", 0));
    a.strideDwords = Clamp32(field("strideDwords", 0));
    a.offsetDwords = static_cast<uint32_t>(field("offsetDwords", 0));
    a.indirect = static_cast<uint32_t>(field("indirect", 0));
    out.attributes.push_back(a);
    // Records a slot once however many attributes use it. The bound is tested before the value is
    // narrowed to 16 bits, so a larger slot cannot alias a small one.
    if (a.indirect != 0 && a.fetchSlot <= 95) {
      const uint16_t slot = static_cast<uint16_t>(a.fetchSlot);
      if (std::find(out.indirectSlots.begin(), out.indirectSlots.end(), slot) ==
          out.indirectSlots.end())
        out.indirectSlots.push_back(slot);
    }
    // The array ends at a "]" that comes before another "{". Without this test, objects of a later
    // key would be read as attributes.
    const size_t nextOpen = text.find('{', close + 1);
    const size_t nextClose = text.find(']', close + 1);
    if (nextOpen == std::string::npos) return;
    if (nextClose != std::string::npos && nextClose < nextOpen) return;
    p = close + 1;
  }
}

bool LoadShaderMeta(const std::filesystem::path& path, ShaderMeta& out) {
  std::string text;
  if (!ReadFileBytes(path.string(), text)) return false;
  ParseShaderMeta(text, path.filename().string(), out);
  return true;
}

void ApplyWorldXform(const std::string& name, ShaderMeta& meta) {
  const std::string& t = g_worldXformText;
  if (t.empty()) return;
  const size_t at = t.find("\"" + name + "\"");
  if (at == std::string::npos) return;
  const size_t stages = t.find("\"stages\"", at);
  if (stages == std::string::npos) return;
  std::string value;
  size_t after = 0;
  if (!NextLiteral(t, stages + 8, t.size(), value, after)) return;
  meta.hasWorldXform = true;
  size_t start = 0;
  // Takes at most two items, the size of xformStages. An item that is not text, "@" and digits is
  // skipped without using up an index. From "palette@3, x@7" come stages 3 and 7 and mask 1, as
  // only item 0 is named palette.
  while (start <= value.size() && meta.xformStageCount < 2) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    std::string item = value.substr(start, comma - start);
    while (!item.empty() && IsBlank(item.front())) item.erase(item.begin());
    while (!item.empty() && IsBlank(item.back())) item.pop_back();
    const size_t atSign = item.find('@');
    if (atSign != std::string::npos && atSign > 0 && atSign + 1 < item.size() &&
        std::all_of(item.begin() + static_cast<std::ptrdiff_t>(atSign) + 1, item.end(), IsDigit)) {
      int64_t v = 0;
      size_t q = atSign + 1;
      ReadInt(item, q, v);
      const uint8_t index = meta.xformStageCount;
      meta.xformStages[index] = static_cast<uint8_t>(v);
      if (item.compare(0, atSign, "palette") == 0) meta.xformPaletteMask |= 1u << index;
      ++meta.xformStageCount;
    }
    if (comma == value.size()) break;
    start = comma + 1;
  }
  // The first "}" after the stages value closes this entry; a blend key beyond it belongs to a
  // later one and is ignored.
  const size_t entryEnd = t.find('}', after);
  const size_t blend = t.find("\"blend\"", after);
  if (blend == std::string::npos || (entryEnd != std::string::npos && blend > entryEnd)) return;
  std::string b;
  size_t bend = 0;
  if (!NextLiteral(t, blend + 7, entryEnd == std::string::npos ? t.size() : entryEnd, b, bend))
    return;
  size_t p = 0;
  // Collected aside so that a malformed string leaves xformBlend and the selects as they were. The
  // form is four numbers, each followed by a colon, then up to four digits 0 to 3: "1:2:3:4:012"
  // gives blend 1, 2, 3, 4 and selects 0, 1, 2.
  uint8_t numbers[4];
  for (int k = 0; k < 4; ++k) {
    int64_t v;
    if (p >= b.size() || !IsDigit(b[p]) || !ReadInt(b, p, v) || p >= b.size() || b[p] != ':')
      return;
    ++p;
    numbers[k] = static_cast<uint8_t>(v);
  }
  std::copy(numbers, numbers + 4, meta.xformBlend);
  meta.xformSelectCount = 0;
  for (; p < b.size() && meta.xformSelectCount < 4 && b[p] >= '0' && b[p] <= '3'; ++p)
    meta.xformSelect[meta.xformSelectCount++] = static_cast<uint8_t>(b[p] - '0');
}

std::string SpirvDigest(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr) != 1) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 15]);
  }
  return hex;
}

std::string MetaWithDigest(const std::string& meta, std::string_view spirv) {
  const size_t open = meta.find('{');
  if (open == std::string::npos) return meta;
  size_t next = open + 1;
  while (next < meta.size() && IsBlank(meta[next])) ++next;
  // An empty object must not get a trailing comma after the new field.
  const bool empty = next < meta.size() && meta[next] == '}';
  std::string field = "\n \"";
  field += kSpirvDigestKey;
  field += "\": \"" + SpirvDigest(spirv) + "\"";
  field += empty ? "\n" : ",";
  std::string out = meta;
  // Placed ahead of the other fields: Json::Find takes the first match, so this digest wins over
  // one already in the text.
  out.insert(open + 1, field);
  return out;
}

std::string SpirvModuleFault(std::string_view bytes, const ShaderMeta& meta) {
  if (bytes.size() < 20 || bytes.size() % 4 != 0)
    return "is not a SPIR-V module (" + std::to_string(bytes.size()) + " bytes)";
  uint32_t header[5];
  std::memcpy(header, bytes.data(), sizeof header);
  // Magic, version 1.0 to 1.6 (minor in bits 16..23, nothing in the low byte or the top
  // byte), an id bound, and schema 0.
  const uint32_t major = header[1] >> 16, minor = (header[1] >> 8) & 0xFF;
  // Version word 0x00010600 is 1.6 and passes; 0x00010700 is refused. The words are read in the
  // host's byte order, so a module stored in the opposite order fails on the magic.
  if (header[0] != 0x07230203u || major != 1 || minor > 6 || (header[1] & 0xFF) != 0 ||
      header[3] == 0 || header[4] != 0)
    return "has no SPIR-V header";
  // Tested before the comparison, so the empty string SpirvDigest returns when hashing fails
  // cannot match an empty record.
  if (meta.spirvDigest.empty())
    return "has no digest in its sidecar (written before modules were checked)";
  if (meta.spirvDigest != SpirvDigest(bytes)) return "does not match the digest in its sidecar";
  return {};
}
