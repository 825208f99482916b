/*
 * Draws the popup face with cairo in three passes: the background fill, a one-pixel border stroked
 * on half-pixel coordinates so it covers exactly the outermost row and column, then the text
 * centred from its advance width and the font's ascent plus descent, with the baseline placed one
 * ascent below the top of the text box.
 */
#include "launcher_web/gtk/popup_paint.h"

#include <cairo.h>

namespace launcher_gtk {
namespace {

// Red comes from the low byte: 0x0000FF gives pure red, 0xFF0000 pure blue.
void SetColour(cairo_t* cr, uint32_t value) {
  cairo_set_source_rgb(cr, (value & 0xFF) / 255.0, ((value >> 8) & 0xFF) / 255.0,
                       ((value >> 16) & 0xFF) / 255.0);
}

}  // namespace

void PaintPopup(cairo_t* cr, int width, int height, const PopupStyle& style, const std::string& text) {
  SetColour(cr, style.background);
  cairo_rectangle(cr, 0, 0, width, height);
  cairo_fill(cr);
  SetColour(cr, style.border);
  cairo_set_line_width(cr, 1);
  cairo_rectangle(cr, 0.5, 0.5, width - 1, height - 1);
  cairo_stroke(cr);

  // fontconfig picks the nearest installed face when the named one is missing.
  cairo_select_font_face(cr, style.font_face.c_str(), CAIRO_FONT_SLANT_NORMAL,
                         CAIRO_FONT_WEIGHT_NORMAL);
  // A zero or negative font height falls back to 12.
  cairo_set_font_size(cr, style.font_height > 0 ? style.font_height : 12);
  cairo_font_extents_t font;
  cairo_font_extents(cr, &font);
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text.c_str(), &extents);
  int text_width = static_cast<int>(extents.x_advance + 0.5);
  int text_height = static_cast<int>(font.ascent + font.descent + 0.5);
  int x = (width - text_width) / 2;
  int y = (height - text_height) / 2;
  SetColour(cr, style.text);
  cairo_move_to(cr, x, y + font.ascent);
  cairo_show_text(cr, text.c_str());
}

}  // namespace launcher_gtk
