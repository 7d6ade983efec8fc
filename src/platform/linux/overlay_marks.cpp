#include "platform/linux/overlay_marks.h"

#include <cmath>

#include "base/utf8.h"

namespace tessel::linuxdesk {
namespace {

// The system accent blue of the marks.
constexpr double kBlueR = 0.0, kBlueG = 122.0 / 255, kBlueB = 1.0;

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

}  // namespace

// Draws the marks (window coordinates, y down). With mask set, everything
// is drawn opaque so the same paths give the window's shape.
void paintMarks(cairo_t* cr, const platform::OverlayMarks& m, double height, bool mask) {
  auto flipY = [&](double y) { return height - y; };
  if (m.ring) {
    const auto& r = *m.ring;
    double top = flipY(r.y + r.height);
    roundedRect(cr, r.x, top, r.width, r.height, 6);
    if (!mask) {
      cairo_set_source_rgba(cr, kBlueR, kBlueG, kBlueB, 0.1);
      cairo_fill_preserve(cr);
      cairo_set_source_rgba(cr, kBlueR, kBlueG, kBlueB, 1);
    }
    cairo_set_line_width(cr, mask ? 4 : 2);
    cairo_stroke(cr);
  }
  // The arrow: its tip at the pointer, drawn in panel units (y up).
  static const double arrow[][2] = {{0, 0}, {0, -18}, {5, -13.5}, {8.5, -20}, {12, -18.5}, {8.5, -12}, {14, -11.5}};
  double tx = m.pointer.x, ty = flipY(m.pointer.y);
  cairo_move_to(cr, tx + arrow[0][0], ty - arrow[0][1]);
  for (const auto& p : arrow) cairo_line_to(cr, tx + p[0], ty - p[1]);
  cairo_close_path(cr);
  if (!mask) cairo_set_source_rgba(cr, kBlueR, kBlueG, kBlueB, 1);
  cairo_fill_preserve(cr);
  if (!mask) cairo_set_source_rgba(cr, 1, 1, 1, 1);
  cairo_set_line_width(cr, mask ? 3 : 1.5);
  cairo_stroke(cr);
  if (!m.caption.empty()) {
    const auto& c = m.captionFrame;
    double top = flipY(c.y + c.height);
    roundedRect(cr, c.x, top, c.width, c.height, 5);
    if (!mask) cairo_set_source_rgba(cr, kBlueR, kBlueG, kBlueB, 0.92);
    cairo_fill(cr);
    if (mask) return;
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 12);
    std::string text = fittedCaption(cr, m.caption, c.width - 12);
    cairo_text_extents_t ext;
    cairo_text_extents(cr, text.c_str(), &ext);
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    cairo_move_to(cr, c.x + (c.width - ext.x_advance) / 2, top + c.height / 2 + 4);
    cairo_show_text(cr, text.c_str());
  }
}

std::string fittedCaption(cairo_t* cr, std::string_view caption, double width) {
  // Nothing wider than the widest box is drawn, so a text from outside
  // (an element's value, a path being typed) is cut to what could show
  // before it is measured at all.
  std::string shown(utf8PrefixCharacters(caption, kCaptionCharactersMeasured));
  if (shown.size() < caption.size()) shown += "\u2026";
  return utf8FitWithEllipsis(shown, width, [cr](std::string_view text) {
    cairo_text_extents_t ext;
    std::string z(text);
    cairo_text_extents(cr, z.c_str(), &ext);
    return ext.x_advance;
  });
}

}  // namespace tessel::linuxdesk
