/*
 * Maps an application's toolkit name and GTK major version to the traits the rest of the backend
 * consults.
 */
#include "platform/atspi/atspi_toolkit.h"

#include <strings.h>

namespace tessel::atspi {

ToolkitTraits ToolkitTraits::of(const std::optional<std::string>& toolkit, int gtkMajor) {
  ToolkitTraits t;
  t.toolkit = toolkit;
  // Until the toolkit names itself, the struct's defaults stand: properties and actions are asked
  // one at a time.
  if (!toolkit) return t;
  const bool qt = *toolkit == "Qt";
  // Case-insensitive, so "gtk" (GTK 3) and "GTK" (GTK 4) both count, and gtkMajor tells them
  // apart: with 4, extents are window-relative.
  t.gtk = ::strcasecmp(toolkit->c_str(), "gtk") == 0;
  t.propertiesOneByOne = qt;
  t.offersDirectSocket = !qt;
  t.hiddenHaveNoPlace = t.gtk && gtkMajor == 3;
  t.viewportJudgesItself = t.gtk && gtkMajor == 3;
  t.windowRelativeExtents = t.gtk && gtkMajor >= 4;
  t.saysWhatShows = !(t.gtk && gtkMajor >= 4);
  t.emptyPlaceHides = qt || (t.gtk && gtkMajor >= 4);
  t.textLengthInUtf16 = qt;
  t.actionsOneByOne = *toolkit == "Gecko";
  t.editsTextWithKeysOnly = *toolkit == "Gecko";
  return t;
}

}  // namespace tessel::atspi
