// Audio substitution mods over folders of the test's own: the list's rules, the WAV walker,
// names that would leave the mod folder, and the swap, directly and through the decode loop
// with the scripted decoder.
#include "runtime/kernel/audio/audio_mods.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu/core/guest_code.h"
#include "runtime/kernel/audio/xma.h"
#include "tests/support/capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tests/support/xma_fixture.h"
#include "tools/wav_writer.h"

namespace {

namespace fs = std::filesystem;

// Produces from, from + step, from + 2 * step and so on, each narrowed to 16 bits: Ramp(4, 1000,
// -2000) is -2000, -1000, 0, 1000. Neighbours differ, so a shifted or swapped sample shows up.
std::vector<int16_t> Ramp(size_t count, int step = 1, int from = 0) {
  std::vector<int16_t> s(count);
  for (size_t i = 0; i < count; ++i) s[i] = int16_t(from + int(i) * step);
  return s;
}

// The floats expected for 16-bit samples. Scaling by 1/32768 is exact in a float, so tests may
// compare with plain equality: 16384 becomes 0.5 and -32768 becomes -1.
std::vector<float> Floats(const std::vector<int16_t>& s) {
  std::vector<float> f;
  for (int16_t x : s) f.push_back(float(x) * (1.0f / 32768.0f));
  return f;
}

// Each test has a mod folder of its own in a temporary directory, but the loaded tables are the
// global g_xmaSubst. TearDown resets them so that no sounds or packet entries carry over into the
// next test.
class AudioMods : public ::testing::Test {
 protected:
  // The trailing slash matters: the expected messages are built by putting a file name directly
  // behind folder.
  void SetUp() override { folder = (dir / "game_mods/ph2kit_audio").string() + "/"; }
  void TearDown() override { g_xmaSubst = XmaSubstTables{}; }
  void Put(const std::string& name, const std::vector<uint8_t>& bytes) {
    WriteBytes(fs::path(folder) / name, bytes);
  }
  // Replaces the list, loads it and returns what was printed to stderr. The WAV files must have
  // been Put before this call, because loading the list also reads the samples.
  std::string Load(const std::string& list) {
    WriteWholeFile(fs::path(folder) / "substitutions.txt", list);
    return CaptureStderr([&] { XmaSubst_LoadFrom(folder); });
  }
  // The complete summary line, with the malformed part present only for a nonzero count. Sounds
  // are counted by accepted list lines, so one whose WAV failed to load still counts.
  std::string Summary(size_t sounds, size_t packets, size_t malformed) const {
    std::string s = "[xma] audio mods: " + std::to_string(sounds) + " sound stream(s), " +
                    std::to_string(packets) + " packets from " + folder + "substitutions.txt";
    if (malformed != 0) s += "; MALFORMED LINES SKIPPED: " + std::to_string(malformed);
    return s + " (TG_NO_AUDIO_MODS=1 turns them off)\n";
  }
  std::string NotLoaded(const std::string& name, unsigned channels, unsigned long long frames) {
    return "[xma] audio mods: " + folder + name + " did not load as a " + std::to_string(channels) +
           "-channel 16-bit WAV of " + std::to_string(frames) +
           " samples; that sound plays unmodded\n";
  }

  TempDir dir;
  std::string folder;
};

TEST_F(AudioMods, SoundLinesMustCountFromZeroAndComeBeforeTheirPackets) {
  Put("a.wav", wav::Pcm16(1, Ramp(4)));
  // The first sound has to be number 0, so this line is malformed and nothing is taken from the
  // list.
  std::string err = Load("sound 1 1 4 a.wav\n");
  EXPECT_TRUE(Has(err, Summary(0, 0, 1))) << err;
  // Sounds 0 and 1 are taken, then 00ff names sound 2 too early and sound 5 skips ahead. Once
  // sound 2 is there, the same 00ff line is accepted. The kind x, the line with missing fields and
  // the key zz bring the malformed count to five. Blank lines and comments are not counted.
  err = Load(
      "# header\n\n   \nsound 0 1 4 a.wav   # first\nsound 1 1 4 a.wav\n00ff 2 0 u\n"
      "sound 5 1 4 a.wav\nsound 2 1 4 a.wav\n00ff 2 0 u\n00ff 1 0 x\n00ff 1\nzz 1 0 u\n"
      "#00ff 0 0 u\n");
  EXPECT_TRUE(Has(err, Summary(3, 1, 5))) << err;
  ASSERT_EQ(g_xmaSubst.sounds.size(), 3u);
  EXPECT_EQ(g_xmaSubst.sounds[0].samples, Floats(Ramp(4)));
  // Keys are hexadecimal and leading zeros do not matter, so 00ff is stored as 0xFF. The presence
  // check comes first because operator[] would create a missing entry.
  ASSERT_EQ(g_xmaSubst.packets.count(0xFF), 1u);
  EXPECT_EQ(g_xmaSubst.packets[0xFF].size(), 1u);
  EXPECT_EQ(g_xmaSubst.packets[0xFF][0].sound, 2u);
}

TEST_F(AudioMods, AFailedSoundKeepsItsIndex) {
  // Packet lines refer to sounds by index, so a WAV that fails must leave an empty entry with zero
  // channels and not move the later ones down. That way 0a still finds good.wav at index 2, and 0b
  // is counted although sound 0 has no samples.
  Put("eight.wav", wav::File({wav::Format(1, 8), wav::Chunk{"data", {1, 2, 3, 4}}}));
  Put("stereo.wav", wav::Pcm16(2, Ramp(8)));
  Put("good.wav", wav::Pcm16(1, Ramp(4, 100)));
  const std::string err = Load(
      "sound 0 1 4 eight.wav\nsound 1 1 4 stereo.wav\nsound 2 1 4 good.wav\nsound 3 1 4 "
      "missing.wav\nsound 4 0 0 good.wav\n0a 2 0 u\n0b 0 0 u\n");
  for (const char* name : {"eight.wav", "stereo.wav", "missing.wav"})
    EXPECT_TRUE(Has(err, NotLoaded(name, 1, 4))) << err;
  // The file itself is good; the line declares zero channels and zero frames, and that alone stops
  // it from loading.
  EXPECT_TRUE(Has(err, NotLoaded("good.wav", 0, 0))) << err;
  EXPECT_TRUE(Has(err, Summary(5, 2, 0))) << err;
  ASSERT_EQ(g_xmaSubst.sounds.size(), 5u);
  for (int i : {0, 1, 3, 4}) {
    EXPECT_EQ(g_xmaSubst.sounds[i].channels, 0u) << i;
    EXPECT_TRUE(g_xmaSubst.sounds[i].samples.empty()) << i;
  }
  EXPECT_EQ(g_xmaSubst.sounds[2].channels, 1u);
  EXPECT_EQ(g_xmaSubst.sounds[2].samples, Floats(Ramp(4, 100)));
}

TEST_F(AudioMods, TheWavWalker) {
  const std::vector<int16_t> mono = Ramp(4, 1000, -2000), stereo = Ramp(8, -7, 30);
  // Two bytes shorter than the 16-byte body of a PCM format chunk. The cases below expect it to be
  // passed over in favour of a later full one, and the load to fail when there is none.
  wav::Chunk shortFmt{"fmt ", std::vector<uint8_t>(14, 1)};
  wav::Chunk oddData = wav::Data16(mono);
  oddData.body.push_back(0x55);  // a stray ninth byte, with its pad
  // Only the final byte is removed while the headers keep their lengths, so the data chunk claims
  // one byte more than the buffer holds.
  std::vector<uint8_t> truncated = wav::Pcm16(1, mono);
  truncated.pop_back();
  std::vector<uint8_t> notRiff = wav::Pcm16(1, mono);
  notRiff[0] = 'X';
  std::vector<uint8_t> notWave = wav::Pcm16(1, mono);
  notWave[8] = 'X';
  // The channels and frames fields are what a list line would declare. The channel count must
  // match the file exactly, while the file may hold more frames than declared; just the declared
  // number is then returned, as the case with 3 of 4 frames shows.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t channels;
    // Needs 64 bits for the last row: 2^63 frames times 2 channels is 2^64, which wraps to 0, and
    // a size check on the wrapped product would let it through.
    uint64_t frames;
    bool loads;
    std::vector<int16_t> samples;
  } cases[] = {
      {"plain", wav::Pcm16(1, mono), 1, 4, true, mono},
      {"fewer frames declared", wav::Pcm16(1, mono), 1, 3, true, Ramp(3, 1000, -2000)},
      {"more frames declared", wav::Pcm16(1, mono), 1, 5, false, {}},
      {"stereo", wav::Pcm16(2, stereo), 2, 4, true, stereo},
      {"stereo for a mono line", wav::Pcm16(2, stereo), 1, 4, false, {}},
      {"LIST first, odd chunk before data",
       wav::File({wav::Chunk{"LIST", {'I', 'N', 'F', 'O', 'x'}}, wav::Format(1, 16),
                  wav::Chunk{"junk", {7, 7, 7}}, wav::Data16(mono)}),
       1, 4, true, mono},
      {"odd data chunk", wav::File({wav::Format(1, 16), oddData}), 1, 4, true, mono},
      {"short fmt is skipped", wav::File({shortFmt, wav::Format(1, 16), wav::Data16(mono)}), 1, 4,
       true, mono},
      {"only a short fmt", wav::File({shortFmt, wav::Data16(mono)}), 1, 4, false, {}},
      {"data before fmt", wav::File({wav::Data16(mono), wav::Format(1, 16)}), 1, 4, false, {}},
      {"float format", wav::File({wav::Format(1, 16, 3), wav::Data16(mono)}), 1, 4, false, {}},
      {"8-bit", wav::File({wav::Format(1, 8), wav::Data16(mono)}), 1, 4, false, {}},
      {"data past the end", truncated, 1, 4, false, {}},
      {"no data chunk", wav::File({wav::Format(1, 16)}), 1, 0, false, {}},
      {"not RIFF", notRiff, 1, 4, false, {}},
      {"not WAVE", notWave, 1, 4, false, {}},
      {"too short", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, 1, 0, false, {}},
      {"no channels declared", wav::Pcm16(1, mono), 0, 0, false, {}},
      {"frames that would wrap", wav::Pcm16(2, stereo), 2, uint64_t(1) << 63, false, {}},
  };
  for (const Case& c : cases) {
    // A leftover value that a successful read has to replace and not append to. After a failed
    // read the contents are not compared.
    std::vector<float> samples{9.0f};
    EXPECT_EQ(XmaSubst_ReadWav(c.bytes.data(), c.bytes.size(), c.channels, c.frames, samples),
              c.loads)
        << c.what;
    if (c.loads) EXPECT_EQ(samples, Floats(c.samples)) << c.what;
  }
}

TEST_F(AudioMods, NamesThatLeaveTheFolderDoNotLoad) {
  // The same good bytes are placed inside and outside the folder, so a name can fail only because
  // of where it leads, not because of the WAV.
  const std::vector<uint8_t> good = wav::Pcm16(1, Ramp(4));
  Put("in.wav", good);
  Put("sub/deep.wav", good);
  WriteBytes(dir / "game_mods/outside.wav", good);
  WriteBytes(dir / "elsewhere.wav", good);
  fs::create_symlink(dir / "elsewhere.wav", fs::path(folder) / "link_out.wav");
  fs::create_symlink(fs::path(folder) / "in.wav", fs::path(folder) / "link_in.wav");
  const std::string absolute = (dir / "elsewhere.wav").string();
  // The name sub/../in.wav leads back to a file inside the folder and must still fail, so the
  // written name counts as well as the place it resolves to. A link is judged by its target:
  // link_in.wav loads and link_out.wav does not. The name sub is a directory.
  struct Case {
    std::string name;
    bool loads;
  } cases[] = {{"in.wav", true},          {"sub/deep.wav", true},   {"link_in.wav", true},
               {"../outside.wav", false}, {"sub/../in.wav", false}, {absolute, false},
               {"/etc/passwd", false},    {"link_out.wav", false},  {"sub", false}};
  std::string list;
  for (size_t i = 0; i < std::size(cases); ++i)
    list += "sound " + std::to_string(i) + " 1 4 " + cases[i].name + "\n";
  const std::string err = Load(list);
  ASSERT_EQ(g_xmaSubst.sounds.size(), std::size(cases));
  // A refused name must leave a zero-channel entry and also be reported; one that loads must do
  // neither.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(g_xmaSubst.sounds[i].channels, cases[i].loads ? 1u : 0u) << cases[i].name;
    EXPECT_EQ(Has(err, NotLoaded(cases[i].name, 1, 4)), !cases[i].loads) << cases[i].name;
  }
}

TEST_F(AudioMods, MissingListOrSwitchedOffLoadsNothingSilently) {
  // No list has been written at this point, and a missing one must print nothing, not even a
  // summary with zeros.
  EXPECT_EQ(CaptureStderr([&] { XmaSubst_LoadFrom(folder); }), "");
  EXPECT_TRUE(g_xmaSubst.sounds.empty());
}

// --- the swap ---

class AudioModsSwap : public AudioMods {
 protected:
  void SetUp() override {
    AudioMods::SetUp();
    // Each packet is filled with one byte value, 0x10, 0x20 or 0x30, so the three have different
    // contents. The lists then name them by the keys computed here.
    for (int i = 0; i < 3; ++i) {
      packets[i].assign(kXmaPacketBytes, uint8_t(0x10 * (i + 1)));
      key[i] = XmaSubst_Key(packets[i].data());
    }
    // This ramp must stay in step with Mono(), which computes the same samples again without
    // reading the file.
    Put("mono.wav", wav::Pcm16(1, Ramp(1024, 3, -1500)));
    Put("stereo.wav", wav::Pcm16(2, Ramp(1200)));
  }
  // Writes a key the way the list expects it, in hexadecimal without a prefix. A 64-bit key takes
  // at most 16 digits, which fits in the buffer with its terminator.
  std::string Hex(int i) const {
    char text[20];
    std::snprintf(text, sizeof text, "%llx", (unsigned long long)key[i]);
    return text;
  }
  // A packet that decoded into `floats` new floats of value -5.
  std::string Swap(int packet, size_t floats, int channels = 1) {
    // Remembers where this packet's floats begin, because host.pcm keeps growing during a test and
    // Decoded() must show the latest packet alone. The count covers all channels together, so 8
    // floats in a stereo voice are 4 frames.
    first = host.pcm.size();
    host.pcm.insert(host.pcm.end(), floats, -5.0f);
    return CaptureStderr([&] { XmaSubst_Swap(3, host, packets[packet].data(), channels, first); });
  }
  std::vector<float> Decoded() const {
    return std::vector<float>(host.pcm.begin() + ptrdiff_t(first), host.pcm.end());
  }
  // The floats expected when mono.wav plays from the given sample: sample 512 is (-1500 + 3 * 512)
  // / 32768 = 36 / 32768, and from sample 1024 on the result is silence.
  static std::vector<float> Mono(size_t from, size_t count) {
    std::vector<float> want;
    for (size_t i = from; i < from + count; ++i)
      want.push_back(i < 1024 ? float(int16_t(-1500 + 3 * int(i))) / 32768.0f : 0.0f);
    return want;
  }

  std::vector<uint8_t> packets[3];
  uint64_t key[3];
  XmaHostCtx host;
  size_t first = 0;
};

TEST_F(AudioModsSwap, ContinuationsOnlyContinueAndUniquesStartFromAnyState) {
  // A packet line holds the key, the sound's index, the start sample and the kind. Packet 0 asks
  // to continue at 0, packet 1 to continue at 512, and packet 2 may start at 0 from any state.
  Load("sound 0 1 1024 mono.wav\n" + Hex(0) + " 0 0 c\n" + Hex(1) + " 0 512 c\n" + Hex(2) +
       " 0 0 u\n");
  Swap(0, 512);  // 'c' alone starts nothing
  EXPECT_EQ(Decoded(), std::vector<float>(512, -5.0f));
  EXPECT_EQ(host.substSound, -1);
  host.substSound = 0;
  host.substNextStart = 77;  // in the middle of something else
  const std::string err = Swap(2, 512);
  EXPECT_EQ(Decoded(), Mono(0, 512));
  EXPECT_TRUE(Has(err, "[xma] audio mods: ctx3 plays mono.wav from sample 0 (start #1)\n")) << err;
  // The position moves on by the samples just replaced, 0 + 512, and this is what lets the next
  // packet's 'c' at 512 match.
  EXPECT_EQ(host.substNextStart, 512u);
  // The next packet's 'c' at 512 continues it, without a new start.
  EXPECT_EQ(Swap(1, 512), "");
  EXPECT_EQ(Decoded(), Mono(512, 512));
  // Two packets were replaced in this run; the refused 'c' at the beginning is not among them.
  EXPECT_EQ(host.substPackets, 2u);
  // A packet with no entry ends the substitution.
  std::vector<uint8_t> other(kXmaPacketBytes, 0x77);
  host.pcm.push_back(-5.0f);
  XmaSubst_Swap(3, host, other.data(), 1, host.pcm.size() - 1);
  EXPECT_EQ(host.pcm.back(), -5.0f);
  EXPECT_EQ(host.substSound, -1);
}

TEST_F(AudioModsSwap, TheLastLineForAKeyWinsAndThePastTheEndIsSilence) {
  Load("sound 0 1 1024 mono.wav\n" + Hex(0) + " 0 0 u\n" + Hex(0) + " 0 1000 u\n");
  Swap(0, 512);
  EXPECT_EQ(Decoded(), Mono(1000, 512));  // 24 samples of the WAV, then zeros
  // The position keeps counting beyond the WAV's 1024 samples, 1000 + 512, so playback is not cut
  // off or wrapped at the end.
  EXPECT_EQ(host.substNextStart, 1512u);
}

TEST_F(AudioModsSwap, AStereoSoundInAMonoVoiceWarnsThreeTimesAndPlaysTheOriginal) {
  // The WAV behind sound 1 has 1024 samples, fewer than the 9999 declared, so it fails to load
  // while its packet entry stays in the table.
  Load("sound 0 2 600 stereo.wav\nsound 1 1 9999 mono.wav\n" + Hex(0) + " 0 0 u\n" + Hex(1) +
       " 1 0 u\n");
  std::string err;
  // Six swaps for three expected warnings: the message is limited, but the refusal is not, and
  // each packet keeps its decoded -5 floats.
  for (int i = 0; i < 6; ++i) {
    err += Swap(0, 512);
    EXPECT_EQ(Decoded(), std::vector<float>(512, -5.0f));
    EXPECT_EQ(host.substSound, -1);
  }
  EXPECT_EQ(CountOf(err,
                    "[xma] audio mods: ctx3 decodes 1 channel(s) but stereo.wav has 2; "
                    "playing the original\n"),
            3u)
      << err;
  // A sound that did not load is passed over without a word.
  EXPECT_EQ(Swap(1, 512), "");
  EXPECT_EQ(Decoded(), std::vector<float>(512, -5.0f));
  // In a stereo voice the stereo sound plays, frame by frame.
  Swap(0, 8, 2);
  EXPECT_EQ(Decoded(), Floats(Ramp(8)));
}

// Through the decode loop: the scripted decoder's packets are swapped for the WAV's samples.
TEST_F(AudioModsSwap, TheRingHoldsTheSoundOfTheSubstitutedPackets) {
  XmaTestSetUp();
  FakeXmaDecoder::Install();
  {
    XmaTestContext c;
    const uint32_t input = XmaTestInput({1, 2, 3});
    const uint32_t ring = XmaTestPhysical(16 * kXmaBlockBytes);
    uint64_t keys[3];
    // The keys are computed from the packet bytes as they lie in guest memory, the same input that
    // the decode loop is given.
    for (int i = 0; i < 3; ++i) keys[i] = XmaSubst_Key(g_memory.base + input + i * kXmaPacketBytes);
    char list[256];
    std::snprintf(list, sizeof list, "sound 0 1 1024 mono.wav\n%llx 0 0 u\n%llx 0 512 c\n",
                  (unsigned long long)keys[0], (unsigned long long)keys[1]);
    Load(list);
    // The context takes only the low 29 bits of the addresses, so the upper bits are masked off
    // here and for the ring below.
    c.SetWord(5, input & 0x1FFFFFFFu);
    c.SetWord(7, ring & 0x1FFFFFFFu);
    c.Set(kXmaIn0Packets, 3);
    c.Set(kXmaIn0Valid, 1);
    c.Set(kXmaRingBlocks, 16);
    c.Set(kXmaRateIndex, 3);
    c.Set(kXmaOutValid, 1);
    Xma_DecodePoll();
    // The first two packets are listed, so 1024 samples come from the WAV. The third is not, so
    // the last 512 must be the scripted decoder's own output for the packet made from 3.
    std::vector<int16_t> want;
    for (float x : Mono(0, 1024)) want.push_back(XmaReferenceSample(x));
    for (size_t n = 0; n < 512; ++n)
      want.push_back(XmaReferenceSample(FakeXmaDecoder::value(3, n)));
    // Compares 1536 samples, three packets of 512, to show that the swap happens before samples
    // are converted and written to the ring.
    EXPECT_EQ(XmaRingSamples(ring, 16, 0, 1536), want);
    EXPECT_EQ(g_xmaHost[c.Slot()].substPackets, 2u);
  }  // released while the scripted decoder still owns its state
  FakeXmaDecoder::Restore();
}

}  // namespace
