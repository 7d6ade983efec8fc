#pragma once
// Where an application's accessible extents go on screen. Applications that
// give screen coordinates at scale one need nothing. The others are placed
// through the window system's surfaces (atspi_surface_locator.h): scaled
// ones through the surface of their top-level (a toolkit scales each
// screen from its own corner), window-relative ones (GTK 4) through the
// surface the element is drawn on. The arithmetic is in atspi_placement.h.
//
// What it remembers (each element's parent and anchor, each anchor's
// origin, each application's scale) sits behind one leaf lock, never held
// across a call: an element's read or the window system's answer is taken
// first and recorded after. forget() drops all of it when the bus goes.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/guarded.h"
#include "platform/atspi/atspi_bus.h"
#include "platform/atspi/atspi_element.h"
#include "platform/atspi/atspi_element_read.h"
#include "platform/atspi/atspi_reads.h"
#include "platform/atspi/atspi_surface_locator.h"

namespace tessel::atspi {

class Places {
 public:
  Places(AtspiBus& bus, ReadEngine& reads, SurfaceLocator& surfaces) : bus_(bus), reads_(reads), surfaces_(surfaces) {}
  Places(const Places&) = delete;
  Places& operator=(const Places&) = delete;

  // What was learned on a bus that went.
  void forget();

  // A walk lists children before it asks where they are: remembering whose
  // children they are spares a call per element to find their window.
  void noteChildren(const Element& parent, const std::vector<AxElement>& kids);
  // The element's parent, remembered or asked for; nullopt for the root or
  // when the application does not say.
  std::optional<Element> parentOf(const Element& e);

  // Whether the application's extents are relative to the window (or
  // popup) that shows them: by its toolkit's habit (GTK 4), or because the
  // window system tells it nothing of where its windows are (a native
  // Wayland client). Asked of the window system again after a while.
  bool surfaceRelative(const std::string& busName);

  // An application's scale, learned from its windows against their
  // accessible top-levels; learned again after a while, since windows
  // come, go and move between screens.
  double scaleOf(const std::string& busName);
  // Where the element's extents go on screen; nullopt when the surface
  // that shows it is not on screen.
  std::optional<Placement> originOf(const Element& e, const std::string* roleName = nullptr);
  // The element's extents on screen; nullopt when unknown.
  std::optional<std::array<int, 4>> screenExtents(const ElementRead& n);

 private:
  // The element that places the element on screen: the nearest popup (a
  // popover or a menu, a surface of its own) it lies in, else its
  // top-level window (the child of the application's root). Known from
  // the role alone, so it is remembered.
  struct Anchor {
    Element element;
    bool popup = false;
  };
  // Where an anchor's extents go on screen: root = origin + scale × extent.
  struct Origin {
    std::optional<Placement> at;  // nullopt: the anchor's surface is not on screen
    Clock::time_point takenAt;
  };
  struct Scale {
    double factor = 1;
    Clock::time_point takenAt;
  };
  struct Relative {
    bool relative = false;
    Clock::time_point takenAt;
  };
  struct Known {
    // Only the elements of applications that need placing.
    std::unordered_map<std::string, Element> parentOf;
    std::unordered_map<std::string, Anchor> anchorOf;  // cleared with parentOf
    std::map<std::string, Origin> originOfTop;         // by anchor
    std::map<std::string, Scale> scaleOfBus;
    std::map<std::string, Relative> relativeOfBus;
  };

  // Nullopt for the root itself or when the way up breaks.
  std::optional<Anchor> anchorFor(const Element& e, const std::string* roleName = nullptr);
  // Where the anchor's content is on screen, from the application's
  // surfaces at the application's scale: a popup by its size among the
  // popups, a top-level window by the surface its size fits best (a title
  // match first). Nullopt when none fits: it is not on screen.
  std::optional<Placement> placeOf(const Anchor& anchor, const std::vector<ClientSurface>& surfaces, double scale);
  // The union of a top-level's children's extents: its window's content
  // where the toolkit reports a frame with the shadow it draws around the
  // window (GTK 3 on Wayland). Nullopt when no child has a place.
  std::optional<placement::Extents> contentOf(const Element& topLevel);
  // An element that gives no place in screen coordinates placed by its
  // place in its window (GetExtents in window coordinates) and where that
  // window is: one call for the element, and for its anchor (remembered
  // as long as other origins) its place in window and screen coordinates,
  // else the surface that fits it.
  std::optional<std::array<int, 4>> placedByWindow(const ElementRead& n);
  std::optional<std::array<int, 4>> windowPlaceOf(const ElementRead& n);
  std::optional<Placement> windowOriginOf(const Anchor& anchor);
  // A remembered origin still fresh, under `key`.
  std::optional<std::optional<Placement>> freshOrigin(const std::string& key);
  void rememberOrigin(const std::string& key, const std::optional<Placement>& at);

  AtspiBus& bus_;
  ReadEngine& reads_;
  SurfaceLocator& surfaces_;
  Guarded<Known> known_;
};

}  // namespace tessel::atspi
