// The characters the built-in 5x7 bitmap font can draw, for texts that must render in it.
#pragma once

// True for a character with a glyph (digits, letters of either case, and ' ( ) * + , - . / :
// < > _) and for the blank, which draws as an empty step.
constexpr bool FontDrawable(char c) {
  if (c == ' ') return true;
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  for (char g : "'()*+,-./:<>_")
    if (g != '\0' && c == g) return true;
  return false;
}
