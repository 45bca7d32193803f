// The built-in 5x7 bitmap font of every text the host draws itself.
#pragma once

struct SDL_Renderer;

// The 35-cell text of a character ("1" set, "0" clear; 7 rows of 5 from the top left), or
// null when it has no glyph. Lower-case letters use the upper-case glyphs.
const char* Glyph(char ch);

// Calls cell(x, y) with the top-left corner of every lit scale-sized cell of text drawn with
// its top-left corner at (x, y); every character, drawn or not, advances 6 * scale pixels.
template <typename Cell>
void ForEachFontCell(int x, int y, const char* text, int scale, Cell&& cell) {
  if (!text) return;
  for (; *text; ++text, x += 6 * scale) {
    const char* cells = Glyph(*text);
    if (!cells) continue;
    for (int i = 0; i < 35; ++i)
      if (cells[i] == '1') cell(x + (i % 5) * scale, y + (i / 5) * scale);
  }
}

// Draws text with its top-left corner at (x, y); every character, drawn or not, advances
// 6 * scale pixels.
void LauncherText(SDL_Renderer* renderer, int x, int y, const char* text, int scale, int r, int g,
                  int b);
