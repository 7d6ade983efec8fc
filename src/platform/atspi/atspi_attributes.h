#pragma once
// Attribute values, selection and the focused element: what the seam's
// attributes mean in AT-SPI's terms, read through the read engine and
// placed on screen through Places. It keeps no state of its own beyond the
// focus records (atspi_focus.h, with a lock of their own), which the
// watcher thread's events feed.

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/atspi/atspi_bus.h"
#include "platform/atspi/atspi_element.h"
#include "platform/atspi/atspi_element_read.h"
#include "platform/atspi/atspi_focus.h"
#include "platform/atspi/atspi_places.h"
#include "platform/atspi/atspi_reads.h"
#include "platform/atspi/atspi_surface_locator.h"

namespace tessel::atspi {

class Attributes {
 public:
  Attributes(AtspiBus& bus, ReadEngine& reads, Places& places, FocusRecords& focus, SurfaceLocator& surfaces)
      : bus_(bus), reads_(reads), places_(places), focus_(focus), surfaces_(surfaces) {}
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;

  static AxValue errorValue(AxError code) { return platform::AxErrorValue{code}; }

  // An attribute that is a property of one element's read.
  AxValue valueOf(const ElementRead& n, platform::AxAttribute name);
  // Attributes that are not a property of one element's read; nullopt for
  // those that are.
  std::optional<platform::AxResult<AxValue>> special(const Element& e, platform::AxAttribute name);

  // ---- selection -----------------------------------------------------------------

  // Selects (or deselects) an element through its container, as a click
  // or a ctrl-click on it would: the container's selection by the
  // element's index, else the row of a table's cell; then the element
  // takes the focus, as under a pointer. Success only when the element
  // then reads as selected (or not): toolkits answer true for selections
  // they did not make.
  AxError select(const Element& e, bool on);
  // The container's selection set to the items (children of it, or of the
  // menu or list a combo box pops up): success once it holds them.
  AxError selectChildren(const Element& container, const std::vector<AxElement>& items);

  // An item of a combo box's list: the combo box, the element that holds
  // the item (the combo box, or the menu or list it pops up), the item's
  // index there and its name, and what holds the combo box's choice as its
  // selection: the combo box itself (GTK 3), the list it pops up
  // (Firefox's <select>), or nothing (Qt: a combo box whose name is its
  // choice).
  struct ComboItem {
    Element combo, holder;
    gint32 index = -1;
    std::optional<Element> chooser;
    std::string itemName;
  };
  // Nullopt for an element that is no combo box's item. About seven calls.
  std::optional<ComboItem> comboItemOf(const Element& item);
  // Waits, briefly, for the combo box to have the item as its choice.
  bool becomesChosen(const ComboItem& c);

 private:
  // Whether the combo box has the item as its choice: by the selection
  // that holds it, else by its name.
  bool chosen(const ComboItem& c);
  // Makes the item the combo box's choice through what chooses; success
  // only once the combo box has it.
  AxError choose(const ComboItem& c);
  std::optional<gint32> indexInParent(const Element& e, AxError* error);
  bool childSelected(const Element& container, gint32 index);
  // Its name, in one call; nullopt when it does not answer one.
  std::optional<std::string> nameOf(const Element& e);
  // How many children the container's selection holds; nullopt when it
  // does not say.
  std::optional<gint32> selectedCount(const Element& container, AxError* error);

  // Whether a top-level of a role other than a window's is on screen: it
  // says it is showing or visible, and it has a place of some size on
  // screen (for a toolkit that places by window, a surface that shows it).
  bool onScreen(const ElementRead& top);
  // The application's windows (its top-levels with a window's role, and
  // those of any other role that are on screen), each with the read of its
  // role and state.
  std::vector<std::pair<AxElement, std::shared_ptr<ElementRead>>> windowReadsOf(const Element& app,
                                                                                AxError* failure = nullptr);
  // The application's windows; a listing cut short (the application quit
  // or stopped answering during it) fails rather than answer fewer.
  platform::AxResult<std::vector<AxElement>> windowsOf(const Element& app);
  std::optional<AxElement> activeWindowOf(const Element& app);
  // The focused element: the one the focus events name when its state
  // agrees, else found by the application (one Collection query, or a
  // walk where it offers none) and then remembered.
  platform::AxResult<AxValue> focusedUnder(const Element& root);
  platform::AxResult<AxValue> selectedText(const Element& e);
  // The element the application says labels e (its first LABELLED_BY
  // relation); noValue when it names none.
  platform::AxResult<AxValue> labelOf(const Element& e);
  // The children its selection holds (a combo box's choice, a list's
  // chosen rows), at most kMostSelectedChildren; noValue without a
  // selection.
  platform::AxResult<AxValue> selectedChildrenOf(const Element& e);

  AtspiBus& bus_;
  ReadEngine& reads_;
  Places& places_;
  FocusRecords& focus_;
  SurfaceLocator& surfaces_;
};

}  // namespace tessel::atspi
