/*
 * Checks the theme functions through plain Dear ImGui state, with no renderer attached. Apply
 * fills bare ImGuiStyle objects, LoadFonts fills the current context's font atlas, and the drawing
 * helpers run inside one window; the tests then read style fields, the atlas's font and
 * configuration lists, captured stderr and vertex counts. ImGui reaches its context through a
 * global, so a test that needs one creates it first, loads fonts next, and has the atlas built
 * before it looks up a glyph or starts a frame.
 */
#include "overlay/theme.h"

#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <imgui/imgui_internal.h>

#include "overlay/font_data.h"
#include "overlay/i18n.h"

namespace theme = qnet::theme;

namespace {

// A Dear ImGui context for one test.
struct Context {
  // CreateContext makes the new context current only when none is, so two of these must not be
  // alive at once: the second test body would work on the first one's atlas.
  Context() { ImGui::CreateContext(); }
  ~Context() { ImGui::DestroyContext(); }
};

// Exact comparison, with no tolerance: a slot matches only if it holds the very same floats, alpha
// included.
bool Same(const ImVec4& a, const ImVec4& b) {
  return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}

}  // namespace

TEST(Theme, ApplySetsSizesTimesTheScaleAndTheSameColours) {
  struct Size {
    // More than a failure label: the loop searches it for "BorderSize" to choose the value
    // expected at scale 2, so a border row must keep that text in its name.
    const char* name;
    // A pointer to member lets one row read the same field from both styles.
    float ImGuiStyle::*field;
    float want;
  };
  const Size sizes[] = {
      {"WindowRounding", &ImGuiStyle::WindowRounding, 8},
      {"WindowBorderSize", &ImGuiStyle::WindowBorderSize, 0},
      {"ChildRounding", &ImGuiStyle::ChildRounding, 6},
      {"ChildBorderSize", &ImGuiStyle::ChildBorderSize, 1},
      {"PopupRounding", &ImGuiStyle::PopupRounding, 6},
      {"FrameRounding", &ImGuiStyle::FrameRounding, 6},
      {"FrameBorderSize", &ImGuiStyle::FrameBorderSize, 0},
      {"ScrollbarSize", &ImGuiStyle::ScrollbarSize, 9},
      {"ScrollbarRounding", &ImGuiStyle::ScrollbarRounding, 6},
      {"GrabRounding", &ImGuiStyle::GrabRounding, 5},
      {"TabRounding", &ImGuiStyle::TabRounding, 5},
  };
  struct Pair {
    const char* name;
    ImVec2 ImGuiStyle::*field;
    ImVec2 want;
  };
  const Pair pairs[] = {
      {"WindowPadding", &ImGuiStyle::WindowPadding, {16, 14}},
      {"FramePadding", &ImGuiStyle::FramePadding, {11, 6}},
      {"ItemSpacing", &ImGuiStyle::ItemSpacing, {8, 7}},
      {"ItemInnerSpacing", &ImGuiStyle::ItemInnerSpacing, {6, 4}},
  };
  Context context;
  ImGuiStyle one, two;
  theme::Apply(one, 1.0f, 0.94f);
  // Only the scale differs between the two calls, so a colour that differs between the styles
  // later on must have been changed by the scale.
  theme::Apply(two, 2.0f, 0.94f);
  for (const Size& s : sizes) {
    EXPECT_EQ(one.*s.field, s.want) << s.name;
    // ImGui's scaling leaves border widths as they are.
    const bool border = std::string(s.name).find("BorderSize") != std::string::npos;
    // WindowRounding 8 must become 16, while ChildBorderSize stays 1. Exact equality works because
    // the expected values are whole numbers, which ImGui's rounding down to whole pixels leaves
    // alone.
    EXPECT_EQ(two.*s.field, border ? s.want : s.want * 2) << s.name;
  }
  for (const Pair& p : pairs) {
    EXPECT_EQ((one.*p.field).x, p.want.x) << p.name;
    EXPECT_EQ((one.*p.field).y, p.want.y) << p.name;
    EXPECT_EQ((two.*p.field).x, p.want.x * 2) << p.name;
    EXPECT_EQ((two.*p.field).y, p.want.y * 2) << p.name;
  }
  ImGuiStyle nan_scale;
  theme::Apply(nan_scale, NAN, 0.94f);  // not 1: scaled (to nothing useful, but scaled)
  // NaN is unequal to every number, so this also holds if the field itself became NaN; an 8 would
  // mean that scaling was skipped.
  EXPECT_NE(nan_scale.WindowRounding, 8);
  for (int i = 0; i < ImGuiCol_COUNT; ++i) EXPECT_TRUE(Same(one.Colors[i], two.Colors[i])) << i;
  EXPECT_EQ(one.Colors[ImGuiCol_WindowBg].w, 0.94f);
  // The child background follows the alpha argument without being equal to it: 0.94 gives 0.85
  // here, and 1.0 gives 1.0 below.
  EXPECT_EQ(one.Colors[ImGuiCol_ChildBg].w, 0.85f);
  EXPECT_TRUE(Same(one.Colors[ImGuiCol_TabActive], theme::kGreen));
  EXPECT_TRUE(Same(one.Colors[ImGuiCol_TabUnfocused], theme::kPanel));
  EXPECT_TRUE(Same(one.Colors[ImGuiCol_NavHighlight], ImVec4(0.56f, 0.8f, 0.26f, 0.85f)));
  EXPECT_TRUE(Same(one.Colors[ImGuiCol_CheckMark], theme::kLime));
  ImGuiStyle opaque;
  theme::Apply(opaque, 1.0f, 1.0f);
  EXPECT_EQ(opaque.Colors[ImGuiCol_WindowBg].w, 1.0f);
  EXPECT_EQ(opaque.Colors[ImGuiCol_ChildBg].w, 1.0f);
  // Slots the theme leaves keep the dark preset.
  ImGuiStyle dark;
  ImGui::StyleColorsDark(&dark);
  for (ImGuiCol slot : {ImGuiCol_TitleBgCollapsed, ImGuiCol_ResizeGripHovered, ImGuiCol_PlotLines,
                        ImGuiCol_TableRowBgAlt, ImGuiCol_DragDropTarget}) {
    EXPECT_TRUE(Same(one.Colors[slot], dark.Colors[slot])) << slot;
  }
}

TEST(Theme, WithoutALanguageThreeFontsAreAdded) {
  Context context;
  ImGuiIO& io = ImGui::GetIO();
  // A body size of 20 yields a heading of 26 and a title of 34; the configuration names checked
  // below carry these sizes.
  theme::FontSet set = theme::LoadFonts(io, 20, nullptr, nullptr, nullptr);
  ASSERT_EQ(io.Fonts->Fonts.Size, 3);
  ASSERT_EQ(io.Fonts->ConfigData.Size, 3);
  EXPECT_STREQ(io.Fonts->ConfigData[0].Name, "Noto Sans 20px");
  EXPECT_STREQ(io.Fonts->ConfigData[1].Name, "Noto Sans Bold 26px");
  EXPECT_STREQ(io.Fonts->ConfigData[2].Name, "Noto Sans Bold 34px");
  EXPECT_EQ(io.Fonts->ConfigData[2].SizePixels, 34);
  EXPECT_EQ(set.body, io.Fonts->Fonts[0]);
  EXPECT_EQ(set.heading, io.Fonts->Fonts[1]);
  EXPECT_EQ(set.title, io.Fonts->Fonts[2]);
  EXPECT_EQ(io.FontDefault, set.body);
  // Glyphs exist only once the atlas is built, so the lookups below must come after this.
  ASSERT_TRUE(io.Fonts->Build());
  // The Latin languages draw every character of their texts from the body font alone.
  for (auto lang : {qnet::i18n::French, qnet::i18n::Spanish, qnet::i18n::Italian}) {
    for (const std::string& text : qnet::i18n::AllTexts(lang)) {
      for (const char* p = text.c_str(); *p;) {
        unsigned int c = 0;
        // The return value is the number of bytes read, so p moves by whole characters; the null
        // end means the text runs to its terminator.
        p += ImTextCharFromUtf8(&c, p, nullptr);
        // FindGlyph would return the fallback glyph for a gap and hide it. A newline is layout,
        // not a drawn character, so it needs no glyph.
        if (c != '\n') EXPECT_NE(set.body->FindGlyphNoFallback(ImWchar(c)), nullptr) << text;
      }
    }
  }
}

TEST(Theme, AMissingFontFileFallsBackToTheCompiledInFaces) {
  Context context;
  ImGuiIO& io = ImGui::GetIO();
  // The capture has to start before LoadFonts and be fetched before another begins, as googletest
  // allows one stderr capture at a time.
  testing::internal::CaptureStderr();
  theme::FontSet set = theme::LoadFonts(io, 20, "/nonexistent/font.ttf", nullptr, nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[qnet] could not load font /nonexistent/font.ttf; using Noto Sans\n");
  ASSERT_EQ(io.Fonts->ConfigData.Size, 3);
  EXPECT_STREQ(io.Fonts->ConfigData[0].Name, "Noto Sans 20px");
  EXPECT_NE(set.title, nullptr);
}

TEST(Theme, CjkLanguagesMergeTheSubsetIntoEveryFontAndCoverTheirTexts) {
  // "zz" is a code with no language of its own, paired with a system font path that cannot be
  // read; "ja" and "ko" pass an empty path.
  for (const char* code : {"ja", "ko", "zz"}) {
    Context context;
    ImGuiIO& io = ImGui::GetIO();
    testing::internal::CaptureStderr();
    theme::FontSet set =
        theme::LoadFonts(io, 20, nullptr, std::strcmp(code, "zz") ? "" : "/no/cjk.ttc", code);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(io.Fonts->Fonts.Size, 3) << code;
    const bool korean = std::strcmp(code, "ko") == 0;
    const bool system = std::strcmp(code, "zz") == 0;
    std::vector<std::string> names;
    for (const ImFontConfig& c : io.Fonts->ConfigData) names.push_back(c.Name);
    // The system font that cannot be read adds nothing; the body keeps the subset.
    std::vector<std::string> want = {"Noto Sans 20px", "Noto CJK subset 20px"};
    for (const char* rest : {"Noto Sans Bold 26px", "Noto CJK subset 26px", "Noto Sans Bold 34px",
                             "Noto CJK subset 34px"}) {
      want.push_back(rest);
    }
    // Order matters: a merged configuration adds its glyphs to the font before it, so each subset
    // entry must directly follow the face it extends. That is why six configurations still make
    // three fonts.
    EXPECT_EQ(names, want) << code;
    EXPECT_EQ(err, system ? "[qnet] could not load CJK font /no/cjk.ttc\n" : "") << code;
    for (const ImFontConfig& c : io.Fonts->ConfigData) {
      if (std::string(c.Name).find("subset") != std::string::npos) {
        EXPECT_TRUE(c.MergeMode);
        EXPECT_TRUE(c.PixelSnapH);
      }
    }
    ASSERT_TRUE(io.Fonts->Build()) << code;
    // Every character of the language's texts has a glyph (a stale subset fails here); a
    // code other than "ko" counts as Japanese.
    size_t missing = 0;
    for (const std::string& text :
         qnet::i18n::AllTexts(korean ? qnet::i18n::Korean : qnet::i18n::Japanese)) {
      for (const char* p = text.c_str(); *p;) {
        unsigned int c = 0;
        p += ImTextCharFromUtf8(&c, p, nullptr);
        if (c == '\n') continue;
        for (ImFont* font : {set.body, set.heading, set.title}) {
          if (!font->FindGlyphNoFallback(static_cast<ImWchar>(c))) {
            ++missing;
            ADD_FAILURE() << code << " lacks U+" << std::hex << c << " in " << text;
          }
        }
        // A character absent from all three fonts counts three times. Past five misses the whole
        // test ends, remaining codes included, so a stale subset does not flood the log.
        if (missing > 5) return;
      }
    }
    EXPECT_NE(set.body->FindGlyphNoFallback(0x3042), nullptr);  // an extra range: hiragana
    EXPECT_NE(set.body->FindGlyphNoFallback(0xFF01), nullptr);
  }
}

TEST(Theme, SubsetListIsAscendingAndOutsideAscii) {
  unsigned int last = 0;
  size_t count = 0;
  for (const char* p = notocjk::kSubsetChars; *p;) {
    unsigned int c = 0;
    p += ImTextCharFromUtf8(&c, p, nullptr);
    // Strictly greater, so a repeated character fails as well as one out of order.
    EXPECT_GT(c, last);
    EXPECT_GE(c, 0x80u);
    last = c;
    ++count;
  }
  EXPECT_GT(count, 300u);
}

TEST(Theme, IconsOutsideTheListDrawNothing) {
  Context context;
  ImGuiIO& io = ImGui::GetIO();
  theme::LoadFonts(io, 20, nullptr, nullptr, nullptr);
  // No platform backend is there to report a display size, so the test supplies it before
  // NewFrame.
  io.DisplaySize = ImVec2(640, 480);
  unsigned char* pixels;
  int w, h;
  // Asking for the pixels builds the atlas, which NewFrame requires. The atlas keeps ownership of
  // them, so nothing is freed here.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(600, 450));
  ImGui::Begin("icons");
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // The range reaches past both ends of the list: -1, 0, 9 and 10 must add no vertices, and 1 to 8
  // must add some.
  for (int icon = -1; icon <= 10; ++icon) {
    const int before = draw->VtxBuffer.Size;
    theme::DrawIcon(draw, static_cast<theme::Icon>(icon), ImVec2(100, 100), 20, 0xFFFFFFFF);
    const bool drew = draw->VtxBuffer.Size > before;
    EXPECT_EQ(drew, icon >= 1 && icon <= 8) << icon;
  }
  // These helpers draw into the current window, so they have to run between Begin and End.
  theme::Section("Section");
  theme::RailItem("Rail", true, "3", theme::Trophy);
  theme::Gamercard("Player", 120, true, "online", 0);
  theme::PageHeader("Title", "sub", "Act");
  theme::GlossLastItem();
  theme::RailBackground(ImVec2(0, 0), ImVec2(100, 400));
  theme::ContentBackground(ImVec2(100, 0), ImVec2(600, 400));
  ImGui::End();
  // Render finishes the draw data; GetDrawData has this frame's totals only after it.
  ImGui::Render();
  EXPECT_GT(ImGui::GetDrawData()->TotalVtxCount, 0);
}
