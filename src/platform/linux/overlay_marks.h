#pragma once
// The action overlay's marks drawn with cairo, the same on every Linux
// window system: a ring around the target, an arrow at the pointer, and a
// caption. Drawn in a surface whose top left is the panel's (y down);
// marks come in panel coordinates (y up), `height` being the panel's.

#include <cairo.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/overlay_host.h"

namespace tessel::linuxdesk {

// The most characters of a caption that are measured: more than the widest
// caption box holds in any font.
inline constexpr std::size_t kCaptionCharactersMeasured = 256;

// The caption as drawn in a box `width` wide with cr's font: whole, or cut
// at a character with an ellipsis. Bounded work whatever the text.
std::string fittedCaption(cairo_t* cr, std::string_view caption, double width);

// With `mask` set, everything is drawn opaque, so the same paths give a
// window's shape.
void paintMarks(cairo_t* cr, const platform::OverlayMarks& m, double height, bool mask);

}  // namespace tessel::linuxdesk
