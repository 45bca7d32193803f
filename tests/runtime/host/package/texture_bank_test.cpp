/*
 * Runs texture bank patching end to end on generated game files. A fixture writes a bank and a
 * folder of chips, AnalyzeTexBank turns the two into a TexPlan, and the plan then feeds two
 * separate outputs: PatchedTexBank works from its bank and replacements, GlyphSwapBytes from its
 * swaps. The files have to be on disk before BankRun::Analyze is called. The refusal tests damage
 * an otherwise good input and compare the whole message, so rewording a refusal means changing the
 * expected text here too.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/host/package/texture_bank_internal.h"
#include "runtime/host/package/xmem_codec_internal.h"
#include "runtime/kernel/xam/kbm_internal.h"
#include "tests/support/refusal.h"
#include "tests/support/temp_dir.h"
#include "tools/game_files.h"
#include "tools/prompt_fixture.h"

using namespace OverlayGen;

namespace {
// Reads a little-endian word, low byte first. There is no bounds check, so at + 3 has to lie
// inside the buffer.
uint32_t Word(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}
void PutWord(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// One analysis in its own temporary directory, with the game tree and the chips side by side.
// Analyze appends to progress and never clears it, so a test that counts the reports needs a fresh
// BankRun.
struct BankRun {
  TempDir dir;
  std::vector<std::pair<std::string, float>> progress;
  std::filesystem::path game() const { return dir / "game"; }
  std::filesystem::path chips() const { return dir / "chips"; }
  std::filesystem::path bank() const { return game() / "data/frontend/fecmn.tex"; }
  TexPlan Analyze() {
    return AnalyzeTexBank(bank(), chips(), [this](const char* text, float fraction) {
      progress.emplace_back(text, fraction);
    });
  }
};

// Returns a pointer into bank.entries, so adding or removing entries can invalidate it. An unknown
// name gives null, and the table below dereferences the result directly: the names used there must
// exist in the default bank.
gamefx::TexSpec* Entry(gamefx::BankSpec& bank, const std::string& name) {
  for (gamefx::TexSpec& e : bank.entries)
    if (e.name == name) return &e;
  return nullptr;
}
}  // namespace

TEST(TextureBank, NameHashAndStem) {
  // The hash multiplies by 33 and adds the next character: "ab" is 97 * 33 + 98 = 3299 = 0xCE3.
  // "AB" must give the same value because letter case is folded before hashing.
  struct Case {
    std::string name;
    uint32_t hash;
  } cases[] = {{"", 0}, {"ab", 0xCE3}, {"AB", 0xCE3}, {"a", 'a'}};
  for (const Case& c : cases) EXPECT_EQ(TexNameHash(c.name), c.hash) << c.name;
  // 33 × a 32-bit value wraps.
  EXPECT_EQ(TexNameHash("panel_bg.dds"), gamefx::TexHash("panel_bg.dds"));
  // Only the last dot separates the extension, a name without a dot is kept whole, and a leading
  // dot leaves an empty stem.
  EXPECT_EQ(TexStem("a.b.dds"), "a.b");
  EXPECT_EQ(TexStem("plain"), "plain");
  EXPECT_EQ(TexStem(".dds"), "");
}

TEST(TextureBank, SyntheticBankIsAnalysedAndPatched) {
  BankRun run;
  gamefx::WriteGameFiles(run.game(), run.chips());
  const TexPlan plan = run.Analyze();
  ASSERT_EQ(run.progress.size(), 4u);
  // Each report comes with the fraction at the start of its step, so the four values are 0.05,
  // 0.225, 0.4 and 0.575, and 0.75 is not reported here.
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(run.progress[k].first, "PREPARING KEY PROMPTS - " + std::to_string(k + 1) + " OF 4");
    EXPECT_FLOAT_EQ(run.progress[k].second, 0.05f + 0.7f * float(k) / 4.0f);
  }
  // Four pictures are swapped but only two bank records are replaced: the two _ig pictures reach
  // the glyph data without changing the bank.
  ASSERT_EQ(plan.replacements.size(), 2u);
  EXPECT_TRUE(plan.replacements.count("a_button.dds"));
  EXPECT_TRUE(plan.replacements.count("b_button.dds"));
  ASSERT_EQ(plan.swaps.size(), 4u);
  // The swaps must keep this order, since the loop compares by position. Each holds two pictures
  // of one stem, pad and key, which the fixture generates from the same name with a different
  // flag.
  const char* order[] = {"a_button", "b_button", "x_button_ig", "RTbutton_ig"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(plan.swaps[i].stem, order[i]);
    EXPECT_EQ(plan.swaps[i].pad, promptfx::FixtureArt(order[i], false, 2048));
    EXPECT_EQ(plan.swaps[i].key, promptfx::FixtureArt(order[i], true, 2048));
    EXPECT_EQ(plan.swaps[i].head[0], 0x05);
  }

  const std::vector<uint8_t> patched = PatchedTexBank(plan);
  ASSERT_EQ(patched.size(), plan.bank.size());
  // The word at byte 8 of the header holds the total bank length, so it has to agree with the
  // buffer after patching.
  EXPECT_EQ(Word(patched, 8), patched.size());
  const std::vector<TexEntry> after = ReadTexEntries(patched);
  ASSERT_EQ(after.size(), plan.entries.size());
  const gamefx::BankSpec spec = gamefx::DefaultBank();
  // Index order survives patching, which is what lets i address after, plan.entries and
  // spec.entries alike. Data offsets may move, so the bytes are found through each record's own
  // words: words[4] is the offset and words[2] the stored length.
  for (size_t i = 0; i < after.size(); ++i) {
    const std::vector<uint8_t> data(patched.begin() + after[i].words[4],
                                    patched.begin() + after[i].words[4] + after[i].words[2]);
    const std::string stem = TexStem(after[i].name);
    if (stem == "a_button" || stem == "b_button") {
      // A replaced record keeps the first 48 bytes of the original decoded record and takes new
      // texels after them. With a 2048-byte chip the decoded result is 2096 bytes.
      std::vector<uint8_t> want = gamefx::TexRecord(spec.entries[i]);
      want.resize(48);
      const auto chip = promptfx::FixtureArt(stem, true, 2048);
      want.insert(want.end(), chip.begin(), chip.end());
      EXPECT_EQ(LzxDecodeEntry(data, stem), want) << stem;
    } else {
      // Untouched records are compared in stored form, without decoding, so they must be copied
      // through byte for byte even if their offset changed.
      const TexEntry& before = plan.entries[i];
      EXPECT_EQ(data, std::vector<uint8_t>(plan.bank.begin() + before.words[4],
                                           plan.bank.begin() + before.words[4] + before.words[2]))
          << stem;
    }
    EXPECT_EQ(after[i].words[1], plan.entries[i].words[1]);
  }

  const std::vector<uint8_t> glyphs = GlyphSwapBytes(plan.swaps);
  // The expected size is 8 bytes up front, then 24 bytes, the stem and two equally long pictures
  // per record. For a_button with 2048-byte pictures that is 24 + 8 + 4096 = 4128.
  size_t want = 8;
  for (const SwapEntry& s : plan.swaps) want += 24 + s.stem.size() + 2 * s.pad.size();
  EXPECT_EQ(glyphs.size(), want);
  // Reading the bytes back with the kernel side's own parser ties writer and reader to one format;
  // a change to either alone fails here.
  std::vector<kbm::SwapGlyph> read;
  std::string log;
  EXPECT_TRUE(kbm::ReadGlyphSwap(
      std::string_view(reinterpret_cast<const char*>(glyphs.data()), glyphs.size()), read, log))
      << log;
  EXPECT_EQ(read.size(), 4u);
}

TEST(TextureBank, TwoDotNameTakesItsChipByTheLastDot) {
  BankRun run;
  gamefx::GameSpec spec;
  // Cutting at the first dot would give the stem "a" and miss the chip, which is stored as
  // a.b.dxt.
  spec.bank.entries[0].name = "a.b.dds";
  gamefx::WriteGameFiles(run.game(), run.chips(), spec);
  const TexPlan plan = run.Analyze();
  EXPECT_TRUE(std::filesystem::exists(run.chips() / "a.b.dxt"));
  ASSERT_FALSE(plan.swaps.empty());
  EXPECT_EQ(plan.swaps[0].stem, "a.b");
  EXPECT_TRUE(plan.replacements.count("a.b.dds"));
}

TEST(TextureBank, RefusalsNameTheirReason) {
  // Three different layout defects share this text because one check catches them all: the bank is
  // rebuilt from its parsed entries with nothing replaced and must equal the input exactly.
  const std::string gate1 =
      "fecmn.tex GATE 1 FAILED: zero-patch rebuild is not byte-identical — the container model "
      "is wrong, refusing to write anything";
  // edit changes the default spec before the files are written, so the defect ends up in the bank
  // or chips that the analysis reads from disk.
  struct Case {
    const char* what;
    std::function<void(gamefx::GameSpec&)> edit;
    std::string text;
  } cases[] = {
      {"misaligned datum", [](gamefx::GameSpec& s) { s.bank.misalignEntry = 2; }, gate1},
      {"non-zero gap", [](gamefx::GameSpec& s) { s.bank.gapFill = 0xEE; }, gate1},
      {"wrong word 8", [](gamefx::GameSpec& s) { s.bank.word8Delta = 4; }, gate1},
      {"hash", [](gamefx::GameSpec& s) { Entry(s.bank, "b_button.dds")->hash = 1; },
       "fecmn.tex GATE 2 FAILED: b_button.dds hash mismatch"},
      {"window", [](gamefx::GameSpec& s) { Entry(s.bank, "a_button.dds")->window = 0x10000; },
       "fecmn.tex: a_button.dds window is not 0x8000"},
      {"header bytes",
       [](gamefx::GameSpec& s) {
         Entry(s.bank, "a_button.dds")->head = {5, 1, 1, 0xE7};
       },
       "fecmn.tex: a_button.dds is not the 05 01 01 E6 texture record this generator "
       "understands"},
      {"short record",
       [](gamefx::GameSpec& s) {
         gamefx::TexSpec* e = Entry(s.bank, "a_button.dds");
         // A 4-byte header and 43 texel bytes make a 47-byte record, one short of the 48 header
         // bytes. The chip shrinks as well, so its size still matches the texels and cannot be the
         // reason for refusal.
         e->headerSize = 4;
         e->texels = 43;
         e->chip = 43;
       },
       "fecmn.tex: a_button.dds is not the 05 01 01 E6 texture record this generator "
       "understands"},
      {"chip one byte long",
       [](gamefx::GameSpec& s) { Entry(s.bank, "b_button.dds")->chip = 2049; },
       "fecmn.tex: b_button.dds shipped chip is 2049 bytes, the bank's texels are 2048 — a "
       "different SKU's bank?"},
      {"only kept pictures",
       [](gamefx::GameSpec& s) {
         // These are the only two records the default bank has replaced, so without their chips
         // nothing is left to patch, and that is refused instead of giving an empty plan.
         Entry(s.bank, "a_button.dds")->chip.reset();
         Entry(s.bank, "b_button.dds")->chip.reset();
       },
       "fecmn.tex: no chip blob matched any bank entry — kbm_chips missing or wrong"},
  };
  for (const Case& c : cases) {
    // A new directory per case keeps chips written for an earlier case from being found by a later
    // one that leaves them out.
    BankRun run;
    gamefx::GameSpec spec;
    c.edit(spec);
    gamefx::WriteGameFiles(run.game(), run.chips(), spec);
    EXPECT_EQ(RefusalOf([&] { run.Analyze(); }), c.text) << c.what;
  }
}

TEST(TextureBank, RecordsOutsideTheBankAreRefusedBeforeReading) {
  const std::vector<uint8_t> good = gamefx::TexBankBytes(gamefx::DefaultBank());
  // The edits use the raw layout: a 24-byte header with the count at byte 12, then 28-byte index
  // records. Entry 0 therefore ends at byte 52, already outside a 24-byte bank. In the last case
  // offset plus length must be summed in 64 bits; in 32 bits, 0xFFFFFFF0 plus any length from 16
  // up wraps to a small number that could pass the check.
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> edit;
    std::string text;
  } cases[] = {
      {"truncated", [](std::vector<uint8_t>& b) { b.resize(23); }, "fecmn.tex: truncated bank"},
      {"count past the end",
       [](std::vector<uint8_t>& b) {
         b.resize(24);
         PutWord(b, 12, 0x20000000);
       },
       "fecmn.tex: entry 0 index record lies past the end of the 24-byte bank"},
      {"name offset at the end",
       [](std::vector<uint8_t>& b) { PutWord(b, 24 + 28 * 2, uint32_t(b.size())); },
       "fecmn.tex: entry 2 name offset " + std::to_string(good.size()) +
           " is past the end of the " + std::to_string(good.size()) + "-byte bank"},
      {"data past the end",
       [](std::vector<uint8_t>& b) { PutWord(b, 24 + 28 * 1 + 16, 0xFFFFFFF0u); },
       "fecmn.tex: entry 1 texture data end " +
           std::to_string(0xFFFFFFF0ull + Word(good, 24 + 28 + 8)) + " is past the end of the " +
           std::to_string(good.size()) + "-byte bank"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bank = good;
    c.edit(bank);
    TempDir dir;
    // The chip directory is empty and the progress callback unset, so these refusals must come
    // before either is needed.
    EXPECT_EQ(RefusalOf([&] { AnalyzeTexBankBytes(bank, dir.path(), {}); }), c.text) << c.what;
  }
}

TEST(TextureBank, GlyphFileLimitsOfItsReaderAreRefused) {
  SwapEntry one{"a_button", {}, std::vector<uint8_t>(16, 1), std::vector<uint8_t>(16, 2)};
  // RefusalOf gives an empty string when nothing is refused, so exactly 64 records are still
  // accepted.
  EXPECT_EQ(RefusalOf([&] { GlyphSwapBytes(std::vector<SwapEntry>(64, one)); }), "");
  EXPECT_EQ(RefusalOf([&] { GlyphSwapBytes(std::vector<SwapEntry>(65, one)); }),
            "glyph_swap: 65 records exceed the 64 the prompt swapper reads — refusing to write");
  SwapEntry longStem = one;
  longStem.stem = std::string(65, 's');
  EXPECT_EQ(RefusalOf([&] { GlyphSwapBytes({longStem}); }),
            "glyph_swap: stem " + longStem.stem +
                " is longer than the 64 bytes the prompt swapper reads — refusing to write");
  SwapEntry big = one;
  // Both pictures grow together, one byte over the limit; growing only one would also make their
  // sizes differ, which has its own refusal below.
  big.pad.assign(131073, 0);
  big.key.assign(131073, 0);
  EXPECT_EQ(RefusalOf([&] { GlyphSwapBytes({big}); }),
            "glyph_swap: a_button texels of 131073 bytes exceed the 131072 the prompt swapper "
            "reads — refusing to write");
  SwapEntry odd = one;
  odd.key.pop_back();
  EXPECT_EQ(RefusalOf([&] { GlyphSwapBytes({odd}); }),
            "glyph_swap: texel set size mismatch on a_button");
}

TEST(TextureBank, SixtyFiveChipsAreRefused) {
  BankRun run;
  gamefx::GameSpec spec;
  spec.bank.entries.clear();
  spec.bank.dataOrder.clear();
  for (int i = 0; i < 65; ++i) {
    gamefx::TexSpec e;
    e.name = "key" + std::to_string(i) + ".dds";
    e.texels = 256;
    e.chip = 256;
    spec.bank.entries.push_back(e);
  }
  // Analysis itself accepts 65 chips. The limit belongs to the glyph format and applies only once
  // GlyphSwapBytes serialises the swaps.
  gamefx::WriteGameFiles(run.game(), run.chips(), spec);
  const TexPlan plan = run.Analyze();
  EXPECT_EQ(RefusalOf([&] { GlyphSwapBytes(plan.swaps); }),
            "glyph_swap: 65 records exceed the 64 the prompt swapper reads — refusing to write");
}

TEST(TextureBank, PatchedBankKeepsTheShippedLength) {
  BankRun run;
  gamefx::WriteGameFiles(run.game(), run.chips());
  TexPlan plan = run.Analyze();
  // Exactly as long: nothing appended.
  TexPlan exact = plan;
  exact.replacements.clear();
  EXPECT_EQ(PatchedTexBank(exact), plan.bank);
  // Longer than the shipped bank: refused with both lengths.
  TexPlan longer = plan;
  // This replacement alone is as long as the whole bank, so the header and index push the total
  // over the limit. RebuildTexBank has no such limit and supplies the length the message must
  // quote.
  longer.replacements["panel_bg.dds"] = std::vector<uint8_t>(plan.bank.size(), 7);
  const std::vector<uint8_t> grown = RebuildTexBank(plan.bank, plan.entries, longer.replacements);
  EXPECT_EQ(RefusalOf([&] { PatchedTexBank(longer); }),
            "fecmn.tex GATE FAILED: patched bank " + std::to_string(grown.size()) +
                " bytes exceeds the shipped " + std::to_string(plan.bank.size()) +
                " that layout.bin pins — refusing to write");
}
