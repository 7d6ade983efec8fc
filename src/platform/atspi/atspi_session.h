#pragma once
// The AT-SPI layer's parts for the life of the process, each owning its
// state behind a lock of its own (every lock a leaf, none held across a
// call that waits):
//   AtspiBus       atspi_bus.h       the bus, routes, pids, timeouts, toolkits
//   ReadEngine     atspi_reads.h     pipelined element reads and walks
//   Places         atspi_places.h    where extents go on screen
//   Attributes     atspi_attributes.h  values, selection, the focused element
//   SubtreeReader  atspi_subtree.h   subtree reads as node records
//   FocusRecords   atspi_focus.h     what the focus events said
// The window system answers where surfaces are (atspi_surface_locator.h).
// The interface (atspi_accessibility.cpp) and notifications
// (atspi_events.cpp) use them.

#include "platform/atspi/atspi_attributes.h"
#include "platform/atspi/atspi_bus.h"
#include "platform/atspi/atspi_focus.h"
#include "platform/atspi/atspi_places.h"
#include "platform/atspi/atspi_reads.h"
#include "platform/atspi/atspi_subtree.h"
#include "platform/atspi/atspi_surface_locator.h"

namespace tessel::atspi {

class AtspiSession {
 public:
  explicit AtspiSession(SurfaceLocator& surfaces)
      : surfaces_(surfaces),
        reads_(bus_),
        places_(bus_, reads_, surfaces),
        attributes_(bus_, reads_, places_, focus_, surfaces),
        subtrees_(bus_, reads_, places_, attributes_) {
    bus_.hook(AtspiBus::Hooks{
        [this](GDBusConnection* c) { reads_.watch(c); },
        [this] {
          places_.forget();
          focus_.listening(false);  // heard again once the event loop subscribes to the new bus
        },
        [this](const AtspiBus::Channels& channels, const std::string& keep) { return reads_.dropGone(channels, keep); },
    });
  }
  AtspiSession(const AtspiSession&) = delete;
  AtspiSession& operator=(const AtspiSession&) = delete;

  AtspiBus& bus() { return bus_; }
  ReadEngine& reads() { return reads_; }
  Places& places() { return places_; }
  Attributes& attributes() { return attributes_; }
  SubtreeReader& subtrees() { return subtrees_; }
  FocusRecords& focus() { return focus_; }
  SurfaceLocator& surfaces() { return surfaces_; }

 private:
  SurfaceLocator& surfaces_;
  AtspiBus bus_;
  FocusRecords focus_;
  ReadEngine reads_;
  Places places_;
  Attributes attributes_;
  SubtreeReader subtrees_;
};

}  // namespace tessel::atspi
