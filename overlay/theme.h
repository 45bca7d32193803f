// The overlay's look: a fixed palette, the ImGui style, the fonts, and drawing widgets for a
// launcher-style layout.
#pragma once

#include <cstdint>

#include <imgui/imgui.h>

namespace qnet::theme {

inline const ImVec4 kLime{0.56f, 0.8f, 0.26f, 1.0f};
inline const ImVec4 kMuted{0.56f, 0.59f, 0.61f, 1.0f};
inline const ImVec4 kAmber{0.9f, 0.7f, 0.35f, 1.0f};
inline const ImVec4 kText{0.905f, 0.915f, 0.9f, 1.0f};
inline const ImVec4 kPanel{0.115f, 0.125f, 0.135f, 1.0f};
inline const ImVec4 kBorder{0.2f, 0.215f, 0.23f, 1.0f};
inline const ImVec4 kRail{0.055f, 0.06f, 0.066f, 1.0f};
inline const ImVec4 kPanelHi{0.15f, 0.162f, 0.175f, 1.0f};
inline const ImVec4 kGreen{0.235f, 0.545f, 0.165f, 1.0f};
inline const ImVec4 kGreenHi{0.31f, 0.66f, 0.22f, 1.0f};

// Fonts of the atlas (the atlas owns them): body at the requested size, heading 1.3 and
// title 1.7 times that.
struct FontSet {
  ImFont* body = nullptr;
  ImFont* heading = nullptr;
  ImFont* title = nullptr;
};

enum Icon : int { None = 0, House, People, Chat, Envelope, Trophy, Bug, Heart, Person };

// Writes the overlay's sizes (times `scale`) and colours into a style.
void Apply(ImGuiStyle& style, float scale, float alpha);
// Loads the body, heading and title fonts into the IO block's atlas: the compiled-in faces
// (or `font_path`), with the CJK subset and an installed CJK font merged in when
// `cjk_lang` names a language ("ko" Korean, anything else Japanese). Null or empty strings
// mean none.
FontSet LoadFonts(ImGuiIO& io, float body_px, const char* font_path, const char* cjk_font_path,
                  const char* cjk_lang);

void Section(const char* label);
bool RailItem(const char* label, bool selected, const char* badge, Icon icon);
void DrawIcon(ImDrawList* draw, Icon icon, ImVec2 centre, float size, ImU32 colour);
bool Gamercard(const char* gamertag, uint32_t gamerscore, bool online, const char* status,
               float width);
bool PageHeader(const char* title, const char* subtitle, const char* action);
bool SmallSecondaryButton(const char* label);
bool SecondaryButton(const char* label, ImVec2 size);
void RailBackground(ImVec2 top_left, ImVec2 bottom_right);
void ContentBackground(ImVec2 top_left, ImVec2 bottom_right);
void GlossLastItem();

}  // namespace qnet::theme
