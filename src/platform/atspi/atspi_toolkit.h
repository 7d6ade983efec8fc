#pragma once
// How an application's toolkit answers AT-SPI: the one place that says how
// GTK 3, GTK 4, Qt and Chromium differ. Learned per application from its
// ToolkitName (and, for GTK, its major version); the rest of the backend
// asks these traits, never a toolkit's name.

#include <optional>
#include <string>

namespace tessel::atspi {

struct ToolkitTraits {
  // The application's ToolkitName ("gtk" for GTK 3, "GTK" for GTK 4, "Qt",
  // "Chromium", ...), "" when it has none; nullopt while it has not said.
  std::optional<std::string> toolkit;
  // Whether this is GTK, whose major version changes how it places things
  // (asked separately, once).
  bool gtk = false;
  // Qt's bridge drops off the bus when asked for all of an object's
  // properties at once (Properties.GetAll); an application that has not
  // said which toolkit it is is asked the way every toolkit survives.
  bool propertiesOneByOne = true;
  // Whether the application may be asked for a private socket of its own
  // (GetApplicationBusAddress). Qt never answers that call: the probe would
  // wait out its timeout.
  bool offersDirectSocket = false;
  // GTK 3 gives an element that is not showing no place on screen (the
  // smallest integer for its position) without looking at its window: its
  // extents are not asked for.
  bool hiddenHaveNoPlace = false;
  // GTK 4 gives every extent relative to the element's top-level window or
  // popup, whatever coordinate type is asked for.
  bool windowRelativeExtents = false;
  // Whether an element's SHOWING state says it is on screen. GTK 4 sets it
  // on its windows alone (every element inside says only VISIBLE, the
  // children of a stack's hidden pages too): there, every element counts
  // as showing, unless its place has no size.
  bool saysWhatShows = true;
  // An element placed with no size (0x0) is not on screen, whatever its
  // state says: Qt says a closed combo box's list and its items are
  // showing (the list is placed 0x0 then), and GTK 4 places the children
  // of a stack's hidden pages 0x0.
  bool emptyPlaceHides = false;
  // GTK 3 judges a viewport's SHOWING against the part of its content it
  // is scrolled to, as it judges the content: once scrolled, the viewport
  // itself says it is not showing (and has no place), though it and its
  // content are on screen. A viewport shows where its holder does.
  bool viewportJudgesItself = false;
  // Qt reads InsertText's length as a count of its own (UTF-16) characters,
  // where AT-SPI defines it in bytes; its text offsets count the same.
  bool textLengthInUtf16 = false;
  // Gecko answers success to EditableText's calls (InsertText,
  // SetTextContents) and changes nothing: text is typed into it as keys.
  bool editsTextWithKeysOnly = false;
  // Gecko aborts while it writes its answer to Action.GetActions for an
  // element with an access key (libdbus rejects a string of that answer as
  // invalid UTF-8 and the process ends); asked for the count (NActions)
  // and then each action's name by index, it answers. Such an application's
  // actions are read that way, as is one that has not said which toolkit it
  // is; every other toolkit lists them in one call.
  bool actionsOneByOne = true;

  // gtkMajor: the GTK major version, 0 when unknown or not GTK.
  static ToolkitTraits of(const std::optional<std::string>& toolkit, int gtkMajor);
};

}  // namespace tessel::atspi
