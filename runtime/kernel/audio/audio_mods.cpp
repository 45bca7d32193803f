// Audio substitution mods: a list in the game's mod folder maps XMA packets, by a hash of
// their bytes, to stretches of the player's own 16-bit WAV files; after a packet decodes, its
// floats are overwritten with the WAV's samples, so the title's timing stays its own.
#include "runtime/kernel/audio/audio_mods.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "runtime/cpu/core/env.h"
#include "runtime/kernel/fs/storage.h"

// Stays empty until a list has been parsed in full and moved in; with no packets in it the swap
// returns at once.
XmaSubstTables g_xmaSubst;

namespace {

namespace fs = std::filesystem;

constexpr size_t kLineBytes = 1024;

// Built from single bytes, so it works at any alignment and on any host byte order.
uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// The next line as a 1,024-byte line buffer holds it: at most 1,023 characters, through
// the newline, and nothing past a NUL byte.
std::string NextLine(std::string_view list, size_t& at) {
  const size_t begin = at;
  // A longer line is not dropped: its remainder comes back from the next call and is parsed as a
  // line of its own. Each call made before the end of the list consumes at least one character,
  // which is what ends the loop in XmaSubst_Parse.
  while (at < list.size() && at - begin < kLineBytes - 1) {
    if (list[at++] == '\n') break;
  }
  std::string line(list.substr(begin, at - begin));
  if (const size_t nul = line.find('\0'); nul != std::string::npos) line.resize(nul);
  return line;
}

void ParseSound(const std::string& line, const std::string& folder, const XmaSubstReader& read,
                XmaSubstTables& out) {
  unsigned index = 0, channels = 0;
  unsigned long long frames = 0;
  char name[512] = {};
  // The index must equal the number of sounds stored so far, so the list numbers them 0, 1, 2 in
  // order and a packet line's sound number can index the vector directly. The name ends at the
  // first white space.
  if (std::sscanf(line.c_str(), " sound %u %u %llu %511s", &index, &channels, &frames, name) != 4 ||
      index != out.sounds.size()) {
    ++out.malformed;
    return;
  }
  XmaSubstSound sound;
  sound.channels = channels;
  sound.frames = frames;
  sound.file = name;
  std::vector<uint8_t> bytes;
  if (channels == 0 || !read(sound.file, bytes) ||
      !XmaSubst_ReadWav(bytes.data(), bytes.size(), channels, frames, sound.samples)) {
    std::fprintf(stderr,
                 "[xma] audio mods: %s%s did not load as a %u-channel 16-bit WAV of %llu samples; "
                 "that sound plays unmodded\n",
                 folder.c_str(), name, channels, frames);
    // The entry is still stored, so the sounds after it keep their numbers and packet lines naming
    // it remain valid. Zero channels never matches a decoded packet, which leaves the original
    // audio in place.
    sound.channels = 0;
    sound.samples.clear();
    sound.samples.shrink_to_fit();
  }
  out.sounds.push_back(std::move(sound));
}

void ParsePacket(const std::string& line, XmaSubstTables& out) {
  unsigned long long key = 0;
  unsigned sound = 0, start = 0;
  char kind = 0;
  // The key is hexadecimal, and the sound must have been declared on an earlier line. A key may
  // appear on several lines, each adding a candidate that the swap chooses from by playback
  // position and kind.
  if (std::sscanf(line.c_str(), "%llx %u %u %c", &key, &sound, &start, &kind) != 4 ||
      sound >= out.sounds.size() || (kind != 'c' && kind != 'u')) {
    ++out.malformed;
    return;
  }
  out.packets[key].push_back({sound, start, kind == 'u'});
  ++out.entries;
}

}  // namespace

bool XmaSubst_ReadWav(const uint8_t* data, size_t size, uint32_t channels, uint64_t frames,
                      std::vector<float>& samples) {
  samples.clear();
  if (channels == 0 || size < 20 || std::memcmp(data, "RIFF", 4) != 0 ||
      std::memcmp(data + 8, "WAVE", 4) != 0)
    return false;
  bool haveFmt = false;
  uint32_t wavChannels = 0, bits = 0;
  // Walks the chunks that follow the 12-byte RIFF header. Offsets are 64-bit, so adding a chunk's
  // 32-bit length cannot wrap, and both the chunk header and its body are checked against the size
  // before being read.
  for (uint64_t at = 12;;) {
    if (at + 8 > size) return false;
    const uint8_t* id = data + at;
    const uint64_t bytes = Le32(data + at + 4);
    const uint64_t body = at + 8;
    if (body + bytes > size) return false;
    if (std::memcmp(id, "fmt ", 4) == 0 && bytes >= 16) {
      // Format tag 1 is plain PCM; other encodings are refused even when their samples are 16 bits
      // wide.
      if (Le16(data + body) != 1) return false;
      wavChannels = Le16(data + body + 2);
      bits = Le16(data + body + 14);
      haveFmt = true;
    } else if (std::memcmp(id, "data", 4) == 0) {
      if (!haveFmt || bits != 16 || wavChannels != channels) return false;
      const uint64_t count = bytes / 2;
      // Dividing keeps a huge frame count from the list from overflowing the test. With 4,000 data
      // bytes in stereo, count is 2,000 and at most 1,000 frames can be asked for.
      if (count / channels < frames) return false;
      const uint64_t keep = frames * channels;  // no wrap: at most count
      samples.resize(size_t(keep));
      // Scales to -1.0 for -32768 and to just under 1.0 for 32767.
      for (uint64_t i = 0; i < keep; ++i)
        samples[size_t(i)] = float(int16_t(Le16(data + body + 2 * i))) * (1.0f / 32768.0f);
      return true;
    }
    // Chunks are padded to an even length, so a 5-byte body moves on by 6.
    at = body + bytes + (bytes & 1);
  }
}

bool XmaSubst_ReadModFile(const std::string& folder, const std::string& name,
                          std::vector<uint8_t>& bytes) {
  // The list is the player's, but its names stay inside the mod folder: no absolute name,
  // no "..", and no link that leads out.
  const fs::path rel(name);
  if (name.empty() || rel.is_absolute()) return false;
  for (const fs::path& part : rel)
    if (part == "..") return false;
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return false;
  // Links are resolved before the comparison below, so a link inside the folder is judged by where
  // it points. With the root at /a/mods, a target of /a/x.wav becomes "../x.wav" and is refused.
  const fs::path target = fs::weakly_canonical(root / rel, ec);
  if (ec) return false;
  const fs::path inside = target.lexically_relative(root);
  if (inside.empty() || *inside.begin() == ".." || !fs::is_regular_file(target, ec)) return false;
  std::ifstream in(target, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

void XmaSubst_Parse(std::string_view list, const std::string& folder, const XmaSubstReader& read,
                    XmaSubstTables& out) {
  out.folder = folder;
  size_t at = 0;
  while (at < list.size()) {
    std::string line = NextLine(list, at);
    // Everything from '#' on is a comment. A line left blank is skipped without counting as
    // malformed.
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    // The token only tells the two kinds of line apart. A 16-digit key is cut short here, which
    // does no harm because ParsePacket reads the whole line again.
    char token[16] = {};
    if (std::sscanf(line.c_str(), "%15s", token) != 1) continue;
    if (std::strcmp(token, "sound") == 0)
      ParseSound(line, folder, read, out);
    else
      ParsePacket(line, out);
  }
}

void XmaSubst_LoadFrom(const std::string& folder) {
  // The file name is appended directly, so the folder must end with a separator.
  std::ifstream in(folder + "substitutions.txt", std::ios::binary);
  if (!in) return;
  const std::string list((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  XmaSubstTables tables;
  XmaSubst_Parse(
      list, folder,
      [&folder](const std::string& name, std::vector<uint8_t>& bytes) {
        return XmaSubst_ReadModFile(folder, name, bytes);
      },
      tables);
  const std::string count = std::to_string(tables.malformed);
  std::fprintf(stderr,
               "[xma] audio mods: %zu sound stream(s), %zu packets from %ssubstitutions.txt%s%s "
               "(TG_NO_AUDIO_MODS=1 turns them off)\n",
               tables.sounds.size(), tables.entries, folder.c_str(),
               tables.malformed == 0 ? "" : "; MALFORMED LINES SKIPPED: ",
               tables.malformed == 0 ? "" : count.c_str());
  g_xmaSubst = std::move(tables);
}

void XmaSubst_Load() {
  if (TG_ENV_CACHED(Env_Present, "TG_NO_AUDIO_MODS") || TG_ENV_CACHED(Env_Present, "TG_NO_MODS"))
    return;
  const std::string game = VfsTranslate("game:");
  if (game.empty()) return;
  XmaSubst_LoadFrom(game + "_mods/ph2kit_audio/");
}

// Overwrites the floats from firstFloat to the end of host.pcm when the packet's bytes are listed.
// host.substSound and host.substNextStart carry the position from one packet to the next, so
// packets of a stream must arrive in decode order for continuing entries to match.
void XmaSubst_SwapWith(XmaSubstTables& tables, unsigned slot, XmaHostCtx& host,
                       const uint8_t* packet, int channels, size_t firstFloat) {
  if (tables.packets.empty() || channels <= 0 || firstFloat > host.pcm.size()) return;
  const auto found = tables.packets.find(XmaSubst_Key(packet));
  if (found == tables.packets.end()) {
    // No sound number equals -1, so after a miss only an entry of kind 'u' can start a
    // substitution again.
    host.substSound = -1;
    return;
  }
  const std::vector<XmaSubstPacket>& entries = found->second;
  const XmaSubstPacket* chosen = nullptr;
  // Identical packets can occur in several sounds or places, so the entry that carries on from the
  // last swapped packet is preferred. Only when there is none may a unique entry start or jump; a
  // 'c' entry alone never does.
  for (auto e = entries.rbegin(); e != entries.rend() && chosen == nullptr; ++e)
    if (int64_t(e->sound) == host.substSound && e->start == host.substNextStart) chosen = &*e;
  for (auto e = entries.rbegin(); e != entries.rend() && chosen == nullptr; ++e)
    if (e->unique) chosen = &*e;
  if (chosen == nullptr) {
    host.substSound = -1;
    return;
  }
  XmaSubstSound& sound = tables.sounds[chosen->sound];
  if (sound.channels != uint32_t(channels)) {
    // A sound that failed to load stays quiet here, as loading already reported it. The counter is
    // shared with the starts counted below and stops this message once it reaches three.
    if (sound.channels != 0 && sound.uses++ < 3)
      std::fprintf(stderr,
                   "[xma] audio mods: ctx%u decodes %d channel(s) but %s has %d; playing the "
                   "original\n",
                   slot, channels, sound.file.c_str(), int(sound.channels));
    host.substSound = -1;
    return;
  }
  const bool continues =
      int64_t(chosen->sound) == host.substSound && chosen->start == host.substNextStart;
  if (!continues) {
    // Only starts and jumps are logged, not each continuing packet: the first three, then numbers
    // 101, 201 and so on.
    if (sound.uses < 3 || sound.uses % 100 == 0)
      std::fprintf(stderr, "[xma] audio mods: ctx%u plays %s from sample %u (start #%u)\n", slot,
                   sound.file.c_str(), chosen->start, sound.uses + 1);
    ++sound.uses;
  }
  const size_t ch = size_t(channels);
  // Counts whole frames only. With 1,024 stereo floats left this is 512, so a packet starting at
  // sample 1,000 makes 1,512 the start expected next.
  const size_t frames = (host.pcm.size() - firstFloat) / ch;
  for (size_t f = 0; f < frames; ++f) {
    const uint64_t at = uint64_t(chosen->start) + f;
    // Past the declared end the output becomes silence instead of the original audio. Samples
    // holds exactly frames times channels values, so this test also keeps the index in range.
    for (size_t c = 0; c < ch; ++c)
      host.pcm[firstFloat + f * ch + c] = at < sound.frames ? sound.samples[at * ch + c] : 0.0f;
  }
  host.substSound = int32_t(chosen->sound);
  host.substNextStart = chosen->start + uint32_t(frames);
  ++host.substPackets;
}

void XmaSubst_Swap(unsigned slot, XmaHostCtx& host, const uint8_t* packet, int channels,
                   size_t firstFloat) {
  XmaSubst_SwapWith(g_xmaSubst, slot, host, packet, channels, firstFloat);
}
