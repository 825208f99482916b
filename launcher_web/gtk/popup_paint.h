// How the launcher's small windows (the wait window and the update dialog) look: a filled box
// with a one-pixel border and one line of centred text.
#pragma once

#include <cstdint>
#include <string>

typedef struct _cairo cairo_t;

namespace launcher_gtk {

struct PopupStyle {
  int font_height = 12;
  std::string font_face = "tahoma";
  // Colour values with red in the low byte, as the string table's colours are read.
  uint32_t background = 0xFFFFFF;
  uint32_t border = 0;
  uint32_t text = 0;
};

// Fills width x height with the background, draws the border and the text centred (integer
// division of the free space, as the launcher always placed it).
void PaintPopup(cairo_t* cr, int width, int height, const PopupStyle& style, const std::string& text);

}  // namespace launcher_gtk
