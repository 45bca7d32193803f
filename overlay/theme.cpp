/*
 * Sets the panel's colours, sizes and fonts and paints its custom widgets on ImGui draw lists.
 * Apply fills a style and LoadFonts fills the font atlas, which has to happen before the atlas
 * builds its texture. LoadFonts also leaves its result in g_fonts, which the widgets read for
 * heading, title and badge text, falling back to the current font while a slot is null. Clickable
 * custom widgets submit an invisible button for input and then paint over its rectangle. The
 * drawing helpers need a current ImGui window, apart from DrawIcon, which is handed its draw list.
 */
#include "overlay/theme.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "overlay/font_data.h"
#include "overlay/i18n.h"

namespace qnet::theme {
namespace {

// The glyph ranges handed to the atlas; it reads them until it builds its texture.
ImVector<ImWchar> subset_ranges;
// The fonts belong to the atlas; these are borrowed pointers, null until LoadFonts has run and
// unusable once the atlas drops its fonts.
FontSet g_fonts;

// Always added for CJK: symbols and punctuation, hiragana, katakana, the prolonged sound
// mark, Hangul compatibility jamo, full-width forms.
constexpr ImWchar kExtra[] = {0x3000, 0x303F, 0x3041, 0x3096, 0x30A1, 0x30FA, 0x30FC,
                              0x30FC, 0x3131, 0x3163, 0xFF01, 0xFF60, 0};

constexpr float kPi = 3.14159265358979f;

ImU32 Col(const ImVec4& c) { return ImGui::ColorConvertFloat4ToU32(c); }
// Replaces the colour's own alpha rather than multiplying it.
ImU32 WithAlpha(const ImVec4& c, float alpha) { return Col(ImVec4(c.x, c.y, c.z, alpha)); }

// For font data compiled into the program: the atlas must not try to free those arrays, so
// ownership is switched off. The format must take exactly one floating-point value, the size.
ImFontConfig Config(const char* name_format, float size) {
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;
  std::snprintf(config.Name, sizeof(config.Name), name_format, size);
  return config;
}

// A font file added to the atlas, which owns its bytes; null when it cannot be read (the
// atlas's own file loader would stop the process on a missing file).
ImFont* AddFontFile(ImGuiIO& io, const char* path, float size, const ImFontConfig* config,
                    const ImWchar* ranges) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The cap of 512 MiB, 536,870,912 bytes, also keeps the size within the int that the atlas call
  // takes.
  if (bytes.empty() || bytes.size() > 512u * 1024 * 1024) return nullptr;
  // The atlas releases data it owns through ImGui's allocator, so the buffer has to come from
  // IM_ALLOC and not from new or malloc.
  void* data = IM_ALLOC(bytes.size());
  std::memcpy(data, bytes.data(), bytes.size());
  // Works on a copy because the caller's config is const and may be null, while the ownership flag
  // must be turned on for this buffer.
  ImFontConfig owned = config ? *config : ImFontConfig();
  owned.FontDataOwnedByAtlas = true;
  return io.Fonts->AddFontFromMemoryTTF(data, static_cast<int>(bytes.size()), size, &owned, ranges);
}

// Merge mode adds glyphs to the font added last, so this must directly follow the font it
// completes. The atlas keeps the range pointer, which is why subset_ranges lives at file scope.
void MergeSubset(ImGuiIO& io, float size) {
  ImFontConfig config = Config("Noto CJK subset %.0fpx", size);
  config.MergeMode = true;
  config.PixelSnapH = true;
  io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(notocjk::kSubset),
                                 static_cast<int>(notocjk::kSubsetSize), size, &config,
                                 subset_ranges.Data);
}

// Completes the body font in two layers: the built-in subset, then the system font file if a path
// is given. Where both have a glyph, the one merged first stays, so the subset takes precedence.
void MergeCjk(ImGuiIO& io, float size, bool cjk, bool korean, const char* cjk_path) {
  if (!cjk) return;
  MergeSubset(io, size);
  if (!cjk_path || !*cjk_path) return;
  ImFontConfig config;
  std::snprintf(config.Name, sizeof(config.Name), "CJK system %.0fpx", size);
  config.MergeMode = true;
  config.PixelSnapH = true;
  // A font collection holds several faces; this takes the first.
  config.FontNo = 0;
  const ImWchar* ranges =
      korean ? io.Fonts->GetGlyphRangesKorean() : io.Fonts->GetGlyphRangesJapanese();
  // A missing system font is reported and otherwise ignored, since the subset has already been
  // merged.
  if (!AddFontFile(io, cjk_path, size, &config, ranges)) {
    std::fprintf(stderr, "[qnet] could not load CJK font %s\n", cjk_path);
  }
}

}  // namespace

// Sizes are written unscaled and then scaled together, so the scaling has to follow the
// assignments. Sizes not set here are scaled from whatever the style held before; applying a scale
// twice to one style would compound them, so start from a fresh style.
void Apply(ImGuiStyle& style, float scale, float alpha) {
  ImGui::StyleColorsDark(&style);
  style.WindowPadding = ImVec2(16, 14);
  style.WindowRounding = 8;
  style.WindowBorderSize = 0;
  style.ChildRounding = 6;
  style.ChildBorderSize = 1;
  style.PopupRounding = 6;
  style.FramePadding = ImVec2(11, 6);
  style.FrameRounding = 6;
  style.FrameBorderSize = 0;
  style.ItemSpacing = ImVec2(8, 7);
  style.ItemInnerSpacing = ImVec2(6, 4);
  style.ScrollbarSize = 9;
  style.ScrollbarRounding = 6;
  style.GrabRounding = 5;
  style.TabRounding = 5;
  // ScaleAllSizes rounds down to whole pixels: at 1.5 a rounding of 8 becomes 12, and a horizontal
  // frame padding of 11 becomes 16 rather than 16.5.
  if (!(scale == 1.0f)) style.ScaleAllSizes(scale);

  // These assignments override the dark preset loaded at the top; colour slots not named here keep
  // the preset's value.
  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = kText;
  c[ImGuiCol_TextDisabled] = kMuted;
  c[ImGuiCol_WindowBg] = ImVec4(0.075f, 0.082f, 0.09f, alpha);
  // Child panels do not follow alpha itself: any value below 1 gives them 0.85, so they stay
  // readable over a very transparent window.
  c[ImGuiCol_ChildBg] = ImVec4(0.115f, 0.125f, 0.135f, alpha < 1 ? 0.85f : 1.0f);
  c[ImGuiCol_PopupBg] = ImVec4(0.115f, 0.125f, 0.135f, 0.98f);
  c[ImGuiCol_Border] = kBorder;
  c[ImGuiCol_BorderShadow] = c[ImGuiCol_ScrollbarBg] = c[ImGuiCol_ResizeGrip] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_FrameBg] = ImVec4(0.075f, 0.082f, 0.09f, 1);
  c[ImGuiCol_FrameBgHovered] = ImVec4(0.1f, 0.11f, 0.12f, 1);
  c[ImGuiCol_FrameBgActive] = ImVec4(0.11f, 0.125f, 0.135f, 1);
  c[ImGuiCol_TitleBg] = c[ImGuiCol_TitleBgActive] = c[ImGuiCol_MenuBarBg] = kRail;
  c[ImGuiCol_ScrollbarGrab] = c[ImGuiCol_Header] = kPanelHi;
  c[ImGuiCol_ScrollbarGrabHovered] = c[ImGuiCol_Separator] = c[ImGuiCol_SeparatorHovered] = kBorder;
  for (ImGuiCol slot : {ImGuiCol_ScrollbarGrabActive, ImGuiCol_SliderGrab, ImGuiCol_Button,
                        ImGuiCol_HeaderActive, ImGuiCol_SeparatorActive, ImGuiCol_TabActive,
                        ImGuiCol_TabUnfocusedActive, ImGuiCol_PlotHistogram}) {
    c[slot] = kGreen;
  }
  for (ImGuiCol slot : {ImGuiCol_SliderGrabActive, ImGuiCol_ButtonHovered, ImGuiCol_TabHovered,
                        ImGuiCol_PlotHistogramHovered}) {
    c[slot] = kGreenHi;
  }
  c[ImGuiCol_CheckMark] = kLime;
  c[ImGuiCol_ButtonActive] = ImVec4(0.4f, 0.76f, 0.28f, 1);
  c[ImGuiCol_HeaderHovered] = ImVec4(0.19f, 0.205f, 0.22f, 1);
  c[ImGuiCol_Tab] = c[ImGuiCol_TabUnfocused] = kPanel;
  c[ImGuiCol_TextSelectedBg] = ImVec4(0.235f, 0.545f, 0.165f, 0.45f);
  c[ImGuiCol_NavHighlight] = ImVec4(0.56f, 0.8f, 0.26f, 0.85f);
  c[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 0.6f);
}

// Adds the body, heading and title fonts, each followed at once by its CJK glyphs, because a merge
// goes into the latest font. A font file that cannot be read leads back to the built-in Noto Sans,
// and null or empty paths and language are accepted.
FontSet LoadFonts(ImGuiIO& io, float body_px, const char* font_path, const char* cjk_font_path,
                  const char* cjk_lang) {
  FontSet set;
  const bool cjk = cjk_lang && *cjk_lang;
  // Any non-empty language other than "ko" is treated as Japanese.
  const bool korean = cjk && std::strcmp(cjk_lang, "ko") == 0;
  if (cjk) {
    ImFontGlyphRangesBuilder builder;
    builder.Clear();
    // The ranges cover the subset's characters, the text of every translation in the chosen
    // language and the fixed extras, so interface strings are requested even if the subset list
    // lacks some of their characters.
    builder.AddText(notocjk::kSubsetChars);
    for (const std::string& text :
         qnet::i18n::AllTexts(korean ? qnet::i18n::Korean : qnet::i18n::Japanese)) {
      builder.AddText(text.c_str());
    }
    builder.AddRanges(kExtra);
    // BuildRanges appends its ranges and a closing zero. Without the clear, a second call would
    // leave the old zero in the middle and the atlas would stop reading there.
    subset_ranges.clear();
    builder.BuildRanges(&subset_ranges);
  }
  // Both sizes follow the body size: 20 px gives a heading of 26 and a title of 34.
  const float heading_px = body_px * 1.3f;
  const float title_px = body_px * 1.7f;
  bool done = false;
  if (font_path && *font_path) {
    set.body = AddFontFile(io, font_path, body_px, nullptr, nullptr);
    if (!set.body) {
      std::fprintf(stderr, "[qnet] could not load font %s; using Noto Sans\n", font_path);
    } else {
      // The body font alone receives the system CJK file; heading and title get just the subset.
      MergeCjk(io, body_px, cjk, korean, cjk_font_path);
      set.heading = AddFontFile(io, font_path, heading_px, nullptr, nullptr);
      // The test matters: if the heading failed to load, the latest font would be the body, and
      // the subset would be merged into that at the wrong size.
      if (cjk && set.heading) MergeSubset(io, heading_px);
      set.title = AddFontFile(io, font_path, title_px, nullptr, nullptr);
      if (cjk && set.title) MergeSubset(io, title_px);
      done = true;
    }
  }
  if (!done) {
    ImFontConfig body = Config("Noto Sans %.0fpx", body_px);
    set.body =
        io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(notosans::kRegular),
                                       static_cast<int>(notosans::kRegularSize), body_px, &body);
    MergeCjk(io, body_px, cjk, korean, cjk_font_path);
    ImFontConfig heading = Config("Noto Sans Bold %.0fpx", heading_px);
    set.heading =
        io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(notosans::kBold),
                                       static_cast<int>(notosans::kBoldSize), heading_px, &heading);
    if (cjk) MergeSubset(io, heading_px);
    ImFontConfig title = Config("Noto Sans Bold %.0fpx", title_px);
    set.title =
        io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(notosans::kBold),
                                       static_cast<int>(notosans::kBoldSize), title_px, &title);
    if (cjk) MergeSubset(io, title_px);
  }
  // Fallbacks run in order, heading to body and then title to heading, so a missing title can
  // still end up as the body font.
  if (!set.heading) set.heading = set.body;
  if (!set.title) set.title = set.heading;
  io.FontDefault = set.body;
  g_fonts = set;
  return set;
}

// Shapes are given in units from about -1 to 1 around the centre, with y pointing down, and P
// turns them into pixels. With centre (100, 50) and size 20, r is 10 and P(-0.7, 1) is (93, 60).
void DrawIcon(ImDrawList* draw, Icon icon, ImVec2 centre, float size, ImU32 colour) {
  const float r = size * 0.5f;
  // Strokes are 11% of the size but at least 1.4 px: size 20 gives 2.2, while size 10 would give
  // 1.1 and is raised to 1.4.
  const float w = std::fmax(0.11f * size, 1.4f);
  auto P = [&](float x, float y) { return ImVec2(centre.x + x * r, centre.y + y * r); };
  switch (icon) {
    case House: {
      ImVec2 roof[] = {P(-1, 0), P(0, -1), P(1, 0)};
      draw->AddPolyline(roof, 3, colour, ImDrawFlags_None, w);
      draw->AddRect(P(-0.7f, -0.05f), P(0.7f, 1), colour, 0, ImDrawFlags_None, w);
      draw->AddRectFilled(P(-0.18f, 0.35f), P(0.18f, 1), colour);
      break;
    }
    case People:
      draw->AddCircle(P(0.3f, -0.35f), 0.32f * r, colour, 0, w);
      draw->AddCircleFilled(P(-0.3f, -0.3f), 0.32f * r, colour);
      // With y pointing down, the arc from pi to 2 pi is the upper half of the circle. Filled, it
      // becomes the front figure's shoulders; the one behind is outlined.
      draw->PathArcTo(P(-0.3f, 0.85f), 0.62f * r, kPi, 2 * kPi, 12);
      draw->PathFillConvex(colour);
      draw->PathArcTo(P(0.3f, 0.85f), 0.62f * r, 1.15f * kPi, 2 * kPi, 10);
      draw->PathStroke(colour, ImDrawFlags_None, w);
      break;
    case Chat:
      draw->AddRect(P(-1, -0.8f), P(1, 0.4f), colour, 0.35f * r, ImDrawFlags_None, w);
      draw->AddTriangleFilled(P(-0.5f, 0.4f), P(-0.6f, 1), P(-0.05f, 0.4f), colour);
      break;
    case Envelope: {
      draw->AddRect(P(-1, -0.7f), P(1, 0.7f), colour, 0.15f * r, ImDrawFlags_None, w);
      ImVec2 flap[] = {P(-1, -0.6f), P(0, 0.15f), P(1, -0.6f)};
      draw->AddPolyline(flap, 3, colour, ImDrawFlags_None, w);
      break;
    }
    case Trophy:
      draw->AddRectFilled(P(-0.55f, -1), P(0.55f, 0.15f), colour, 0.3f * r,
                          ImDrawFlags_RoundCornersBottom);
      // The handles are half circles that bulge outward: pi/2 to 3 pi/2 passes through the left
      // side, and -pi/2 to pi/2 through the right.
      draw->PathArcTo(P(-0.7f, -0.55f), 0.35f * r, kPi / 2, 3 * kPi / 2, 8);
      draw->PathStroke(colour, ImDrawFlags_None, w);
      draw->PathArcTo(P(0.7f, -0.55f), 0.35f * r, -kPi / 2, kPi / 2, 8);
      draw->PathStroke(colour, ImDrawFlags_None, w);
      draw->AddRectFilled(P(-0.12f, 0.15f), P(0.12f, 0.6f), colour);
      draw->AddRectFilled(P(-0.5f, 0.6f), P(0.5f, 1), colour, 0.1f * r);
      break;
    case Bug: {
      // An ellipse as a convex path: 1.86 has no ellipse primitive.
      const ImVec2 body = P(0, 0.15f);
      constexpr int kSegments = 24;
      for (int i = 0; i < kSegments; ++i) {
        // Points are spaced 15 degrees apart and stop one step short of the first, as the fill
        // closes the shape itself.
        float a = 2 * kPi * static_cast<float>(i) / kSegments;
        draw->PathLineTo(ImVec2(body.x + std::cos(a) * 0.5f * r, body.y + std::sin(a) * 0.7f * r));
      }
      draw->PathFillConvex(colour);
      draw->AddCircleFilled(P(0, -0.65f), 0.3f * r, colour);
      // Draws three legs per side, with side mirroring the x coordinates.
      for (float side : {-1.0f, 1.0f}) {
        draw->AddLine(P(side * 0.45f, -0.25f), P(side, -0.1f), colour, w);
        draw->AddLine(P(side * 0.45f, 0.15f), P(side, 0.3f), colour, w);
        draw->AddLine(P(side * 0.45f, 0.55f), P(side, 0.7f), colour, w);
      }
      break;
    }
    case Heart:
      // Two discs make the lobes, and a triangle overlapping them narrows to the point at the
      // bottom.
      draw->AddCircleFilled(P(-0.48f, -0.3f), 0.48f * r, colour);
      draw->AddCircleFilled(P(0.48f, -0.3f), 0.48f * r, colour);
      draw->AddTriangleFilled(P(-0.95f, -0.1f), P(0.95f, -0.1f), P(0, 1), colour);
      break;
    case Person:
      draw->AddCircle(P(0, -0.4f), 0.42f * r, colour, 0, w);
      draw->PathArcTo(P(0, 1.05f), 0.85f * r, 1.12f * kPi, 1.88f * kPi, 12);
      draw->PathStroke(colour, ImDrawFlags_None, w);
      break;
    // None and unknown values draw nothing.
    default:
      break;
  }
}

// Writes a heading with a rule beneath it, bright under the text and dim from there to the right
// edge of the content.
void Section(const char* label) {
  ImGui::Spacing();
  ImGui::PushFont(g_fonts.heading ? g_fonts.heading : ImGui::GetFont());
  ImGui::TextColored(kLime, "%s", label);
  ImGui::PopFont();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // These describe the last item submitted, so they must be read before anything else is added
  // after the label.
  ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  float y = max.y + 3;
  float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  draw->AddLine(ImVec2(min.x, y), ImVec2(max.x, y), Col(kLime), 2);
  draw->AddLine(ImVec2(max.x, y), ImVec2(right, y), Col(kBorder), 1);
  // Draw list lines do not move the layout cursor, so this reserves space for the rule.
  ImGui::Dummy(ImVec2(0, 4));
}

// Draws one full-width navigation entry and returns true on the frame it is clicked. The label
// doubles as the ID, so labels must differ within the same ID scope. A null or empty badge is left
// out.
bool RailItem(const char* label, bool selected, const char* badge, Icon icon) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const float line = ImGui::GetTextLineHeight();
  // With a vertical padding of 6 and a text line of 18, the row is 12 + 18 + 8 = 38 px high.
  const float height = 2 * style.FramePadding.y + line + 8;
  ImGui::PushID(label);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const bool clicked = ImGui::InvisibleButton("##rail", ImVec2(width, height));
  // Hover and focus are read straight after the button, while it is still the last item.
  const bool hovered = ImGui::IsItemHovered();
  const bool focused = ImGui::IsItemFocused();
  ImGui::PopID();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 end(pos.x + width, pos.y + height);
  ImU32 text_colour, icon_colour;
  if (selected) {
    draw->AddRectFilled(pos, end, Col(kGreen), style.FrameRounding);
    // A white sheen over the upper half, fading from alpha 0x22 to 0. The corner colours go top
    // left, top right, bottom right, bottom left.
    draw->AddRectFilledMultiColor(pos, ImVec2(end.x, pos.y + height / 2), 0x22FFFFFF, 0x22FFFFFF,
                                  0x00FFFFFF, 0x00FFFFFF);
    draw->AddRectFilled(pos, ImVec2(pos.x + 4, end.y), Col(kLime), style.FrameRounding,
                        ImDrawFlags_RoundCornersLeft);
    text_colour = icon_colour = 0xFFFFFFFF;
  } else {
    if (hovered) draw->AddRectFilled(pos, end, Col(kPanelHi), style.FrameRounding);
    if (focused) draw->AddRect(pos, end, WithAlpha(kLime, 0.6f), style.FrameRounding, 0, 1);
    text_colour = Col(hovered ? kText : kMuted);
    icon_colour = hovered ? Col(kText) : WithAlpha(kLime, 0.8f);
  }
  // The text position moves right just when there is an icon, so an entry without one starts its
  // label at 14 px.
  float x = pos.x + 14;
  if (icon != None) {
    const float size = 0.95f * line;
    DrawIcon(draw, icon, ImVec2(x + size / 2, pos.y + height / 2), size, icon_colour);
    x += size + 10;
  }
  draw->AddText(ImVec2(x, pos.y + (height - line) / 2), text_colour, label);
  if (badge && *badge) {
    ImFont* font = g_fonts.body ? g_fonts.body : ImGui::GetFont();
    // Measured with the same font and size that draw it below; otherwise the pill would not fit
    // its text.
    const ImVec2 text = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, badge);
    const float right = end.x - 10;
    // The pill is built leftward from 10 px inside the edge with 7 px each side of the text. If
    // right is 200 and the text is 8 wide, the pill starts at 178 and the text at 185.
    const ImVec2 pill_min(right - text.x - 14, pos.y + (height - text.y) / 2 - 2);
    const ImVec2 pill_max(right, pill_min.y + text.y + 4);
    // The radius is far above half the height and ImGui limits it to what fits, which gives fully
    // round ends.
    draw->AddRectFilled(pill_min, pill_max, Col(selected ? kLime : kGreen), 99);
    draw->AddText(font, font->FontSize, ImVec2(pill_min.x + 7, pill_min.y + 2),
                  selected ? 0xFF0F1E14 : 0xFFFFFFFF, badge);
  }
  return clicked;
}

// Draws a clickable card with the name, the score and an optional status line. A width of 0 or
// less fills the available space. The gamertag serves as the ID, so two cards with the same name
// need different ID scopes.
bool Gamercard(const char* gamertag, uint32_t gamerscore, bool online, const char* status,
               float width) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const float line = ImGui::GetTextLineHeight();
  ImFont* heading = g_fonts.heading ? g_fonts.heading : ImGui::GetFont();
  const bool has_status = status && *status;
  if (width <= 0) width = ImGui::GetContentRegionAvail().x;
  // Must agree with the offsets used below. With a heading of 26 and a line of 18, a card with
  // status is 26 + 20 + 36 + 6 = 88 high: the score row starts at 40, the status row at 60 and
  // ends at 78, which leaves 10 below.
  const float height = heading->FontSize + 20 + line * (has_status ? 2 : 1) + 6;
  ImGui::PushID(gamertag);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton("##gamercard", ImVec2(width, height));
  const bool hovered = ImGui::IsItemHovered();
  ImGui::PopID();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 end(pos.x + width, pos.y + height);
  draw->AddRectFilled(pos, end, Col(hovered ? kGreenHi : kGreen), style.ChildRounding);
  draw->AddRectFilledMultiColor(pos, ImVec2(end.x, pos.y + 0.45f * height), 0x28FFFFFF, 0x28FFFFFF,
                                0x00FFFFFF, 0x00FFFFFF);
  draw->AddRect(pos, end, Col(kGreenHi), style.ChildRounding, 0, 1);
  draw->AddText(heading, heading->FontSize, ImVec2(pos.x + 10, pos.y + 10), 0xFFFFFFFF, gamertag);
  const float row = pos.y + 10 + heading->FontSize + 4;
  const float radius = 0.42f * line;
  const ImVec2 coin(pos.x + 10 + radius, row + line / 2);
  draw->AddCircleFilled(coin, radius, 0xFFFFFFFF);
  // Half the measured size is subtracted to centre the letter on the coin.
  const ImVec2 g = ImGui::CalcTextSize("G");
  draw->AddText(ImVec2(coin.x - g.x / 2, coin.y - g.y / 2), Col(kGreen), "G");
  // The largest 32-bit value has ten digits, so 16 bytes hold it with the terminator.
  char score[16];
  std::snprintf(score, sizeof(score), "%u", gamerscore);
  draw->AddText(ImVec2(coin.x + radius + 6, row), 0xFFFFFFFF, score);
  if (has_status) {
    const float status_row = row + line + 2;
    // The dot is lime when online and grey otherwise. Its diameter is 0.42 of a line, the same
    // amount the status text is shifted by, plus a 6 px gap.
    draw->AddCircleFilled(ImVec2(pos.x + 10 + 0.21f * line, status_row + line / 2), 0.21f * line,
                          online ? Col(kLime) : 0xA0C8C8C8);
    draw->AddText(ImVec2(pos.x + 10 + 0.42f * line + 6, status_row), 0xE6E6F5EB, status);
  }
  return clicked;
}

// A button in neutral panel colours. The three pushes must be matched by the pop of 3, or the
// colours leak into later widgets.
bool SecondaryButton(const char* label, ImVec2 size) {
  ImGui::PushStyleColor(ImGuiCol_Button, kPanelHi);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.22f, 0.24f, 0.26f, 1));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, kGreen);
  const bool clicked = ImGui::Button(label, size);
  ImGui::PopStyleColor(3);
  // Apply sets the frame border to 0, so the outline is drawn separately around the button just
  // submitted.
  ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                      Col(kBorder), ImGui::GetStyle().FrameRounding, 0, 1);
  return clicked;
}

// The same look on ImGui's SmallButton, which drops the vertical padding and therefore fits inside
// a line of text.
bool SmallSecondaryButton(const char* label) {
  ImGui::PushStyleColor(ImGuiCol_Button, kPanelHi);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.22f, 0.24f, 0.26f, 1));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, kGreen);
  const bool clicked = ImGui::SmallButton(label);
  ImGui::PopStyleColor(3);
  ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                      Col(kBorder), ImGui::GetStyle().FrameRounding, 0, 1);
  return clicked;
}

// Draws the page title, an optional subtitle and an optional button at the right edge. The result
// is true when that button is clicked and false when there is no action.
bool PageHeader(const char* title, const char* subtitle, const char* action) {
  const ImGuiStyle& style = ImGui::GetStyle();
  ImGui::PushFont(g_fonts.title ? g_fonts.title : ImGui::GetFont());
  ImGui::TextUnformatted(title);
  ImGui::PopFont();
  // Saved now because the subtitle would become the last item, and the button below is centred on
  // the title.
  const ImVec2 title_min = ImGui::GetItemRectMin(), title_max = ImGui::GetItemRectMax();
  if (subtitle && *subtitle) {
    ImGui::SameLine(0, 12);
    ImGui::AlignTextToFramePadding();
    ImGui::TextColored(kMuted, "%s", subtitle);
  }
  bool clicked = false;
  if (action && *action) {
    // The button's width is worked out in advance, text plus horizontal padding on both sides, so
    // that its right edge meets the edge of the content.
    const float button = ImGui::CalcTextSize(action).x + 2 * style.FramePadding.x;
    ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - button);
    const float button_h = ImGui::GetTextLineHeight();
    // Centres the button on the title vertically: for a title from 10 to 44 and a height of 18,
    // its top is 27 - 9 = 18. The horizontal position set by SameLine is kept.
    ImGui::SetCursorScreenPos(
        ImVec2(ImGui::GetCursorScreenPos().x, (title_min.y + title_max.y) / 2 - button_h / 2));
    clicked = SmallSecondaryButton(action);
  }
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  const float y = cursor.y + 2;
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  // The first 46 px of the rule are lime and the rest uses the border colour.
  draw->AddLine(ImVec2(cursor.x, y), ImVec2(cursor.x + 46, y), Col(kLime), 2);
  draw->AddLine(ImVec2(cursor.x + 46, y), ImVec2(right, y), Col(kBorder), 1);
  ImGui::Dummy(ImVec2(0, 8));
  return clicked;
}

// Paints a vertical gradient and a thin line along the right edge. It has to come before the
// rail's entries, since later drawing covers earlier drawing in the same list.
void RailBackground(ImVec2 top_left, ImVec2 bottom_right) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImU32 top = Col(kRail);
  const ImU32 bottom = Col(ImVec4(0.0385f, 0.042f, 0.0462f, 1));
  draw->AddRectFilledMultiColor(top_left, bottom_right, top, top, bottom, bottom);
  const float x = bottom_right.x - 0.5f;
  draw->AddLine(ImVec2(x, top_left.y), ImVec2(x, bottom_right.y), WithAlpha(kBorder, 0.8f), 1);
}

void ContentBackground(ImVec2 top_left, ImVec2 bottom_right) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImU32 top = Col(ImVec4(0.11625f, 0.1271f, 0.1395f, 1));
  const ImU32 bottom = Col(ImVec4(0.075f, 0.082f, 0.09f, 1));
  draw->AddRectFilledMultiColor(top_left, bottom_right, top, top, bottom, bottom);
  // The glow scales with the shorter side: an area of 800 by 600 gives 540, so the radii run from
  // 540 down to about 119.
  const float extent = 0.9f * std::fmin(bottom_right.x - top_left.x, bottom_right.y - top_left.y);
  const ImVec2 centre(top_left.x + 40, top_left.y - 60);
  // Seven discs share one centre, each nearly transparent. The innermost area lies under all seven
  // and the outer ring under one, so the tint builds up in steps towards the centre.
  for (float k : {1.0f, 0.87f, 0.74f, 0.61f, 0.48f, 0.35f, 0.22f}) {
    draw->AddCircleFilled(centre, extent * k, 0x052A8B3C, 48);
  }
}

// Puts a fading sheen on the upper half of the item submitted last, so it must be called directly
// after that item.
void GlossLastItem() {
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  ImGui::GetWindowDrawList()->AddRectFilledMultiColor(
      min, ImVec2(max.x, (min.y + max.y) / 2), 0x1CFFFFFF, 0x1CFFFFFF, 0x00FFFFFF, 0x00FFFFFF);
}

}  // namespace qnet::theme
