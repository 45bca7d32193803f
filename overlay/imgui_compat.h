// The few panel calls that newer Dear ImGui spells differently, written for Debian's 1.86.
#pragma once

#include <imgui/imgui.h>
#include <imgui/imgui_internal.h>

namespace qnet_overlay::compat {

// Shows the keyboard/gamepad focus rectangle now, as after a navigation key, and hides mouse
// hovering until the mouse moves.
inline void ShowNavCursor() {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  g.NavDisableHighlight = false;
  g.NavDisableMouseHover = true;
}

// The focused item's id (0 for none).
inline ImGuiID NavId() { return ImGui::GetCurrentContext()->NavId; }

// A child whose items navigate as if they were the parent's.
inline bool BeginFlatChild(const char* id, ImVec2 size, bool border) {
  return ImGui::BeginChild(id, size, border, ImGuiWindowFlags_NavFlattened);
}

// A bordered row as high as what it holds: a group with a rectangle drawn around it when
// it ends. Padding stands inside the border.
inline void BeginBorderedRow(float padding) {
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(0, padding));
  ImGui::Indent(padding);
}
// Ends the row started by BeginBorderedRow, the border reaching `right` (screen x); returns
// the row's rectangle.
inline ImRect EndBorderedRow(float padding, float right) {
  ImGui::Unindent(padding);
  ImGui::Dummy(ImVec2(0, padding * 0.5f));
  ImGui::EndGroup();
  ImRect r(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  r.Max.x = right;
  ImGui::GetWindowDrawList()->AddRect(r.Min, r.Max, ImGui::GetColorU32(ImGuiCol_Border),
                                      ImGui::GetStyle().ChildRounding);
  return r;
}

inline void Image(ImTextureID id, ImVec2 size, ImVec2 uv0, ImVec2 uv1, ImVec4 tint, ImVec4 border) {
  ImGui::Image(id, size, uv0, uv1, tint, border);
}

}  // namespace qnet_overlay::compat
