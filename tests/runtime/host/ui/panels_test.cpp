/*
 * Checks the settings panel and the debug menu at three levels: the drawing calls they emit, a
 * rendered pixel buffer, and the pixels an SDL renderer ends up with. The emit tests pass in a
 * recording sink and compare fills and texts by their position in its lists, so a changed drawing
 * order fails them as well. Settings and menu state live outside the tests and carry over from
 * call to call, which is why the fixture and the menu helper reset them.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <SDL.h>
#include <gtest/gtest.h>

#include "runtime/host/host.h"
#include "runtime/host/settings_internal.h"
#include "runtime/host/ui/panels_internal.h"

namespace {
struct Rect {
  int x, y, w, h;
  PanelColor c;
  bool operator==(const Rect&) const = default;
};
struct Text {
  int x, y;
  std::string text;
  int scale;
  PanelColor c;
};
// GoogleTest prints rectangles with this when a comparison fails. The casts show colour channels
// as numbers, since a byte-sized type would print as a character.
std::ostream& operator<<(std::ostream& os, const Rect& r) {
  return os << "(" << r.x << "," << r.y << "," << r.w << "," << r.h << " rgba " << int(r.c.r) << ","
            << int(r.c.g) << "," << int(r.c.b) << "," << int(r.c.a) << ")";
}

// Keeps drawing calls in arrival order, with fills and texts in separate lists, so the order
// between a fill and a text is not recorded.
class RecordingSink final : public PanelSink {
 public:
  void Fill(int x, int y, int w, int h, PanelColor c) override { fills.push_back({x, y, w, h, c}); }
  void Text(int x, int y, const std::string& t, int s, PanelColor c) override {
    texts.push_back({x, y, t, s, c});
  }
  const ::Text* Find(const std::string& prefix) const {
    for (const auto& t : texts)
      if (t.text.rfind(prefix, 0) == 0) return &t;
    return nullptr;
  }
  std::vector<Rect> fills;
  // The leading :: is needed because inside this class the plain name Text means the method.
  std::vector<::Text> texts;
};

std::vector<std::string> Labels(size_t n) {
  std::vector<std::string> items;
  for (size_t i = 0; i < n; ++i) items.push_back("ITEM " + std::to_string(i));
  return items;
}

// The menu with n items and item `selected` selected (moved there with the keys).
void MenuWith(size_t n, size_t selected) {
  // Must come before the key presses below, because a hidden menu ignores them.
  Host_DebugMenuSetVisible(true);
  // Emptying the list puts the selection back to 0. Without this, MenuWith(50, 40) followed by
  // MenuWith(50, 3) would end on item 43.
  Host_DebugMenuSetItems({});
  Host_DebugMenuSetItems(Labels(n));
  for (size_t i = 0; i < selected; ++i) Host_DebugMenuKeyDown(SDL_SCANCODE_DOWN);
  uint32_t index;
  int action;
  // Consuming clears the waiting action, so the loop ends and the caller starts with none left
  // over.
  while (Host_DebugMenuConsumeAction(index, action)) {
  }
}

// Starts each test on default settings and leaves the menu hidden and empty for the next one.
class Panels : public testing::Test {
 protected:
  void SetUp() override { Settings_ResetForTest(); }
  void TearDown() override {
    Settings_ResetForTest();
    Host_DebugMenuSetVisible(false);
    Host_DebugMenuSetItems({});
  }
};

const PanelColor kGold{200, 170, 60, 255};

TEST_F(Panels, SettingsPanelFramesTitlesRowsAndRightAlignedValues) {
  Settings_SetOverlaySelection(2);
  Settings_SetFov(-5);
  Settings_SetFpsCap(60);
  RecordingSink sink;
  EmitSettingsOverlay(1280, 720, sink);
  ASSERT_GE(sink.fills.size(), 6u);
  // Background, top, bottom, left and right edges, then the highlight of row 2. The edges are 2
  // pixels thick and lie inside the panel, so the bottom one starts at 60 + 540 - 2 = 598 and the
  // right one at 320 + 640 - 2 = 958. The highlight is inset by 12 on both sides: 640 - 24 = 616.
  const std::vector<Rect> frame = {{320, 60, 640, 540, {20, 22, 26, 235}},
                                   {320, 60, 640, 2, kGold},
                                   {320, 598, 640, 2, kGold},
                                   {320, 60, 2, 540, kGold},
                                   {958, 60, 2, 540, kGold},
                                   {332, 60 + 80 + 80, 616, 30, {70, 55, 20, 255}}};
  EXPECT_EQ(std::vector<Rect>(sink.fills.begin(), sink.fills.begin() + 6), frame);
  EXPECT_EQ(sink.fills.size(), 6u);  // one highlight only

  // Title, key hint, ten rows of label and value, and the footer: 2 + 20 + 1 = 23.
  ASSERT_GE(sink.texts.size(), 23u);
  EXPECT_EQ(sink.texts[0].text, "PC SETTINGS");
  EXPECT_EQ(sink.texts[0].x, 340);
  EXPECT_EQ(sink.texts[0].scale, 3);
  EXPECT_EQ(sink.texts[1].text, "UP/DOWN ROW   LEFT/RIGHT CHANGE   X APPLY   B CLOSE");
  const std::vector<std::pair<std::string, std::string>> rows = {{"RESOLUTION", "< 1280 X 800 >"},
                                                                 {"DISPLAY MODE", "< BORDERLESS >"},
                                                                 {"VSYNC", "< OFF >"},
                                                                 {"SHADOW", "< HIGH >"},
                                                                 {"MSAA", "< 2X >"},
                                                                 {"FRAME CAP", "< 60 >"},
                                                                 {"FIELD OF VIEW", "< -5 >"},
                                                                 {"MOUSE SENS", "< 5 >"},
                                                                 {"ZOMBIE DETAIL", "< 1.0 >"},
                                                                 {"SHADOW BIAS", "< 0.25 >"}};
  for (size_t i = 0; i < rows.size(); ++i) {
    const ::Text& label = sink.texts[2 + 2 * i];
    const ::Text& value = sink.texts[3 + 2 * i];
    const int top = 60 + 80 + 40 * int(i);
    EXPECT_EQ(label.text, rows[i].first);
    EXPECT_EQ(value.text, rows[i].second);
    EXPECT_EQ(label.x, 348);
    EXPECT_EQ(label.y, top + 6);
    // Values share a right edge at 932. A character advances 12 pixels here, so the 6 of "< 60 >"
    // start at 860 and the 14 of "< 1280 X 800 >" at 764.
    EXPECT_EQ(value.x + 12 * int(value.text.size()), 932) << value.text;
    const bool selected = i == 2;
    EXPECT_EQ(label.c,
              selected ? PanelColor({255, 240, 180, 255}) : PanelColor({200, 200, 205, 255}));
    EXPECT_EQ(value.c,
              selected ? PanelColor({255, 240, 120, 255}) : PanelColor({190, 210, 210, 255}));
  }
  const ::Text& footer = sink.texts.back();
  EXPECT_EQ(footer.y, 60 + 510);
  EXPECT_EQ(footer.text, "RESOLUTION: X APPLIES LIVE - RT SHADOWS ARE OFF IN THIS BUILD");
  EXPECT_EQ(footer.c, PanelColor({150, 140, 120, 255}));
}

TEST_F(Panels, PendingResolutionMarksTheRowAndTheFooter) {
  struct Case {
    unsigned w, h;
    const char* value;
    bool pending;
  } cases[] = {
      {1920, 1080, "< 1920 X 1080 * >", true},
      {1280, 800, "< 1280 X 800 >", false},  // equal to the current one
      {0, 0, "< 1280 X 800 >", false},
  };
  for (const Case& c : cases) {
    // Each case overwrites the pending size of the one before, so the second and third also show
    // that the mark goes away again.
    Settings_SetPendingInternalRes(c.w, c.h);
    RecordingSink sink;
    EmitSettingsOverlay(1280, 720, sink);
    EXPECT_EQ(sink.texts[3].text, c.value);
    EXPECT_EQ(sink.texts.back().text == "PRESS X TO APPLY THE NEW RESOLUTION", c.pending);
    EXPECT_EQ(sink.texts.back().c,
              c.pending ? PanelColor({255, 220, 120, 255}) : PanelColor({150, 140, 120, 255}));
  }
}

TEST_F(Panels, SettingsValuesFollowTheStoredSettings) {
  Settings_SetFov(0);
  Settings_SetMsaa(0);
  Settings_SetShadowTier(0);
  Settings_SetDisplayMode(RV_DISPLAY_FULLSCREEN);
  Settings_SetVSync(true);
  Settings_SetFov(12);
  Settings_SetCrowdLodX10(25);
  Settings_SetShadowBiasX100(75);
  // The value of row r is at index 3 + 2 * r, so the shadow bias, row 9, is read at 21.
  RecordingSink sink;
  EmitSettingsOverlay(1280, 720, sink);
  EXPECT_EQ(sink.texts[5].text, "< FULLSCREEN >");
  EXPECT_EQ(sink.texts[7].text, "< ON >");
  EXPECT_EQ(sink.texts[9].text, "< LOW >");
  EXPECT_EQ(sink.texts[11].text, "< OFF >");
  EXPECT_EQ(sink.texts[13].text, "< OFF >");  // no frame cap
  EXPECT_EQ(sink.texts[15].text, "< +12 >");
  EXPECT_EQ(sink.texts[19].text, "< 2.5 >");
  EXPECT_EQ(sink.texts[21].text, "< 0.75 >");
  Settings_SetFov(0);
  // Needs a new sink: the first one keeps its old texts in front, and index 15 would still read "<
  // +12 >".
  RecordingSink og;
  EmitSettingsOverlay(1280, 720, og);
  EXPECT_EQ(og.texts[15].text, "< OG >");
}

TEST_F(Panels, DebugMenuScrollsToKeepTheSelectionOnScreen) {
  MenuWith(50, 40);
  RecordingSink sink;
  EmitDebugOverlay(1280, 720, sink);
  ASSERT_GE(sink.fills.size(), 6u);
  // The menu leaves 24 pixels free above and below, so its height is 720 - 48 = 672. Its edges are
  // 1 pixel thick, which puts the bottom one at 24 + 672 - 1 = 695.
  EXPECT_EQ(sink.fills[0], (Rect{24, 24, 720, 672, {8, 26, 96, 225}}));
  EXPECT_EQ(sink.fills[2], (Rect{24, 695, 720, 1, {70, 150, 255, 255}}));
  EXPECT_EQ(sink.fills[4], (Rect{743, 24, 1, 672, {70, 150, 255, 255}}));
  // 31 rows on 720 lines; the selection is the last of them.
  ASSERT_EQ(sink.texts.size(), 2u + 31u);
  // With 31 rows visible and item 40 on the last of them, the first item shown is 40 - 31 + 1 =
  // 10.
  EXPECT_EQ(sink.texts[2].text, "  ITEM 10");
  EXPECT_EQ(sink.texts[2].y, 98 + 3);
  EXPECT_EQ(sink.texts.back().text, "> ITEM 40");
  EXPECT_EQ(sink.texts.back().c, PanelColor({255, 255, 255, 255}));
  EXPECT_EQ(sink.texts[2].c, PanelColor({205, 225, 255, 255}));
  // Rows are 18 apart and the highlight is 17 high, so a one-pixel gap stays between neighbouring
  // rows.
  EXPECT_EQ(sink.fills[5], (Rect{38, 98 + 18 * 30, 692, 17, {35, 105, 205, 255}}));
  EXPECT_EQ(sink.fills.size(), 6u);

  MenuWith(50, 3);  // within the first screen: no scrolling
  RecordingSink top;
  EmitDebugOverlay(1280, 720, top);
  EXPECT_EQ(top.texts[2].text, "  ITEM 0");
  EXPECT_EQ(top.texts[5].text, "> ITEM 3");
}

TEST_F(Panels, DebugMenuCutsLongLabelsAndSmallCanvases) {
  Host_DebugMenuSetVisible(true);
  Host_DebugMenuSetItems({std::string(60, 'A')});
  RecordingSink sink;
  EmitDebugOverlay(1280, 720, sink);
  ASSERT_EQ(sink.texts.size(), 3u);
  // Only the label is cut, from 60 to 52 characters; the two-character marker is added to that.
  EXPECT_EQ(sink.texts[2].text, "> " + std::string(52, 'A'));

  // A side of 48 is used up by the two margins of 24, so nothing is drawn. A width of 49 already
  // gives the background, four edges and two headings. At a height of 176 one item row fits,
  // adding its highlight and text.
  struct Case {
    int w, h;
    size_t fills, texts;
  } cases[] = {
      {48, 720, 0, 0}, {720, 48, 0, 0}, {49, 168, 5, 2}, {49, 169, 5, 2}, {200, 176, 6, 3}};
  for (const Case& c : cases) {
    RecordingSink s;
    EmitDebugOverlay(c.w, c.h, s);
    EXPECT_EQ(s.fills.size(), c.fills) << c.w << "x" << c.h;
    EXPECT_EQ(s.texts.size(), c.texts) << c.w << "x" << c.h;
  }
}

TEST_F(Panels, MenuKeysWrapAndLeaveOneAction) {
  Host_DebugMenuSetVisible(true);
  Host_DebugMenuSetItems(Labels(8));
  EXPECT_EQ(Host_DebugMenuSelection(), 0u);
  Host_DebugMenuKeyDown(SDL_SCANCODE_UP);
  EXPECT_EQ(Host_DebugMenuSelection(), 7u);
  Host_DebugMenuKeyDown(SDL_SCANCODE_DOWN);
  EXPECT_EQ(Host_DebugMenuSelection(), 0u);
  Host_DebugMenuKeyDown(SDL_SCANCODE_UP);  // 7

  // Starting from 99 proves that a call without a waiting action still writes 0 to action.
  uint32_t index = 99;
  int action = 99;
  EXPECT_FALSE(Host_DebugMenuConsumeAction(index, action));
  EXPECT_EQ(action, 0);
  // RIGHT is pressed on item 7 and again on item 1 with nothing consumed in between. One action
  // comes out, and it carries item 1, where the selection ends up.
  Host_DebugMenuKeyDown(SDL_SCANCODE_RIGHT);
  Host_DebugMenuKeyDown(SDL_SCANCODE_DOWN);  // 0
  Host_DebugMenuKeyDown(SDL_SCANCODE_DOWN);  // 1
  Host_DebugMenuKeyDown(SDL_SCANCODE_RIGHT);
  ASSERT_TRUE(Host_DebugMenuConsumeAction(index, action));
  EXPECT_EQ(action, 2);
  EXPECT_EQ(index, 1u);
  EXPECT_FALSE(Host_DebugMenuConsumeAction(index, action));

  const struct {
    SDL_Scancode key;
    int action;
  } keys[] = {{SDL_SCANCODE_RETURN, 1},
              {SDL_SCANCODE_SPACE, 1},
              {SDL_SCANCODE_KP_ENTER, 1},
              {SDL_SCANCODE_LEFT, -1}};
  for (const auto& k : keys) {
    Host_DebugMenuKeyDown(k.key);
    ASSERT_TRUE(Host_DebugMenuConsumeAction(index, action));
    EXPECT_EQ(action, k.action);
    EXPECT_EQ(index, 1u);
  }
  Host_DebugMenuKeyDown(SDL_SCANCODE_A);
  EXPECT_FALSE(Host_DebugMenuConsumeAction(index, action));
  EXPECT_EQ(Host_DebugMenuSelection(), 1u);

  // Shorter lists pull the selection in; an empty one resets it and disables the keys.
  MenuWith(10, 7);
  // Index 7 no longer exists in a list of three, so the selection moves to the last valid one, 2.
  Host_DebugMenuSetItems(Labels(3));
  EXPECT_EQ(Host_DebugMenuSelection(), 2u);
  Host_DebugMenuSetItems({});
  EXPECT_EQ(Host_DebugMenuSelection(), 0u);
  Host_DebugMenuKeyDown(SDL_SCANCODE_RETURN);
  Host_DebugMenuKeyDown(SDL_SCANCODE_DOWN);
  EXPECT_EQ(Host_DebugMenuSelection(), 0u);
  EXPECT_FALSE(Host_DebugMenuConsumeAction(index, action));
  // A hidden menu ignores its keys.
  Host_DebugMenuSetItems(Labels(3));
  EXPECT_TRUE(Host_DebugMenuVisible());
  Host_DebugMenuSetVisible(false);
  EXPECT_FALSE(Host_DebugMenuVisible());
  Host_DebugMenuKeyDown(SDL_SCANCODE_DOWN);
  EXPECT_EQ(Host_DebugMenuSelection(), 0u);
}

// Finds the RGBA bytes of canvas position (cx, cy) in a buffer that holds just the panel, whose
// corner is (x0, y0). For (330, 100), origin (320, 60) and width 640 the offset is (40 * 640 + 10)
// * 4 = 102440. The position must lie inside the panel, as nothing checks the range.
const uint8_t* PixelAt(const std::vector<uint8_t>& px, uint32_t width, uint32_t x0, uint32_t y0,
                       int cx, int cy) {
  return px.data() + ((size_t(cy) - y0) * width + (size_t(cx) - x0)) * 4;
}

TEST_F(Panels, PixelBufferCoversOnlyTheOpenPanel) {
  std::vector<uint8_t> px;
  uint32_t w = 0, h = 0, x = 0, y = 0, cw = 0, ch = 0;
  EXPECT_FALSE(Host_DebugOverlayRenderPanel(px, w, h, x, y, cw, ch));
  // Without an active window nothing is composited.
  Settings_SetOverlayVisible(true);
  EXPECT_FALSE(Host_DebugOverlayRender(px, w, h, x, y, cw, ch));

  MenuWith(5, 1);  // both open: the settings panel wins
  ASSERT_TRUE(Host_DebugOverlayRenderPanel(px, w, h, x, y, cw, ch));
  // The first four values describe the panel, the last two the whole canvas around it.
  EXPECT_EQ((std::vector<uint32_t>{w, h, x, y, cw, ch}),
            (std::vector<uint32_t>{640, 540, 320, 60, 1280, 720}));
  ASSERT_EQ(px.size(), size_t(640) * 540 * 4);
  // Captures by reference, so after the second render it reads the new buffer with its new width
  // and origin.
  auto rgba = [&](int cx, int cy) {
    const uint8_t* p = PixelAt(px, w, x, y, cx, cy);
    return PanelColor{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(rgba(320, 60), kGold);
  EXPECT_EQ(rgba(959, 599), kGold);
  EXPECT_EQ(rgba(330, 100), PanelColor({20, 22, 26, 235}));
  EXPECT_EQ(rgba(332, 140), PanelColor({70, 55, 20, 255}));            // row 0 highlight
  // The title starts at x 340 with scale 3, so cell n of a glyph's top row begins at 340 + 3 * n.
  EXPECT_EQ(rgba(340 + 3 * 3, 76), PanelColor({245, 235, 200, 255}));  // "P": lit top cell
  EXPECT_EQ(rgba(340 + 4 * 3, 76), PanelColor({20, 22, 26, 235}));     // "P": clear top cell

  Settings_SetOverlayVisible(false);
  // The menu was open all along and appears once the settings panel is hidden.
  ASSERT_TRUE(Host_DebugOverlayRenderPanel(px, w, h, x, y, cw, ch));
  EXPECT_EQ((std::vector<uint32_t>{w, h, x, y}), (std::vector<uint32_t>{720, 672, 24, 24}));
  ASSERT_EQ(px.size(), size_t(720) * 672 * 4);
  EXPECT_EQ(rgba(24, 24), PanelColor({70, 150, 255, 255}));
  EXPECT_EQ(rgba(40, 98 + 18), PanelColor({35, 105, 205, 255}));  // item 1's highlight
  EXPECT_EQ(rgba(40, 98), PanelColor({8, 26, 96, 225}));
}

TEST_F(Panels, SdlSinkBlendsOverTheFrameAndSkipsTinyOutputs) {
  // SDL reads these variables when video starts, so they must be set before the init call.
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  setenv("SDL_RENDER_DRIVER", "software", 1);
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  // RGBA32 stores red, green, blue, alpha in that memory order on every platform, so the bytes can
  // be indexed directly. Alpha is fixed at 255 to compare colour alone.
  auto readPixel = [](SDL_Renderer* r, int x, int y) {
    Uint32 v = 0;
    const SDL_Rect rect{x, y, 1, 1};
    EXPECT_EQ(SDL_RenderReadPixels(r, &rect, SDL_PIXELFORMAT_RGBA32, &v, 4), 0);
    const auto* b = reinterpret_cast<const uint8_t*>(&v);
    return PanelColor{b[0], b[1], b[2], 255};
  };
  MenuWith(3, 0);
  for (int size : {48, 400}) {
    SDL_Window* window = SDL_CreateWindow("t", 0, 0, size, size, 0);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    SDL_Renderer* r = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
    ASSERT_NE(r, nullptr) << SDL_GetError();
    SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
    SDL_RenderClear(r);
    DrawDebugOverlay(r, size, size);
    if (size == 48) {
      EXPECT_EQ(readPixel(r, 30, 30), PanelColor({0, 0, 0, 255}));
    } else {
      EXPECT_EQ(readPixel(r, 24, 24), PanelColor({70, 150, 255, 255}));
      const PanelColor bg = readPixel(r, 30, 90);  // 225/255 of the background over black
      // 96 * 225 / 255 is 84.7, which the integer division cuts to 84; the tolerance of 1 accepts
      // either rounding.
      EXPECT_NEAR(bg.b, 96 * 225 / 255, 1);
      EXPECT_NEAR(bg.g, 26 * 225 / 255, 1);
      // The mixed background needs blending, so this shows the mode is off again afterwards and
      // the caller's later drawing is not affected.
      SDL_BlendMode mode;
      SDL_GetRenderDrawBlendMode(r, &mode);
      EXPECT_EQ(mode, SDL_BLENDMODE_NONE);
    }
    SDL_DestroyRenderer(r);
    SDL_DestroyWindow(window);
  }
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}
}  // namespace
