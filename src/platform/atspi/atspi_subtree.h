#pragma once
// Subtree reads: one explicit, pipelined walk (the read engine's) turned
// into the seam's node records, with what the application's Collection
// queries say of the whole subtree where they pay for themselves, and only
// the children on screen of lists too long to list (atspi_on_screen.cpp).
//
// It remembers, per application, whether its Collection queries paid for
// themselves, behind a leaf lock of its own.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "platform/atspi/atspi_attributes.h"
#include "platform/atspi/atspi_bus.h"
#include "platform/atspi/atspi_element_read.h"
#include "platform/atspi/atspi_places.h"
#include "platform/atspi/atspi_reads.h"

namespace tessel::atspi {

class SubtreeReader {
 public:
  SubtreeReader(AtspiBus& bus, ReadEngine& reads, Places& places, Attributes& attributes)
      : bus_(bus), reads_(reads), places_(places), attributes_(attributes) {}
  SubtreeReader(const SubtreeReader&) = delete;
  SubtreeReader& operator=(const SubtreeReader&) = delete;

  platform::AxSubtree read(const std::vector<Element>& roots, const platform::AxSubtreeQuery& q);

  // The elements under root (itself included), at most limit, listed by the
  // application in one Collection query; nullopt when it offers none (or
  // its queries cost more than a walk).
  std::optional<std::vector<AxElement>> membersOf(const AxElement& root, std::int64_t limit);

 private:
  // Whether an application's Collection queries pay for themselves. Each
  // query walks the whole subtree inside the application, and some
  // toolkits walk some containers slowly (GTK 3 finds each child of a long
  // list by listing them all): such an application answers the two calls
  // per element sooner than the queries. Learned from each read that made
  // them, against the time the read's own calls took; one found not worth
  // it is asked one element at a time for a while.
  struct FactsVerdict {
    bool worth = true;
    Clock::time_point at;
    // What one call of the application's cost its last walk.
    Clock::duration perCall{};
  };
  using Verdicts = std::map<std::string, FactsVerdict>;

  // Whether the application's queries were found not worth asking lately.
  bool queriesShunned(const std::string& busName);
  // What the application's Collection queries say of the subtree under
  // root: a few calls for the whole subtree instead of two per element.
  // Null when it offers none or one of them failed (then every element is
  // asked on its own). Every query is bounded by `most` elements; a
  // subtree with more is walked instead.
  std::shared_ptr<const SubtreeFacts> factsUnder(const Element& root, std::size_t most);
  void judgeFacts(const std::string& busName, Clock::duration factsTime, std::size_t covered, Clock::duration walkTime,
                  std::size_t walkCalls);

  // Whether an element of a subtree read is on screen: it says so (where
  // its toolkit says what shows), its toolkit does not place it with no
  // size, and what it lies in is on screen.
  bool showing(const ElementRead& n, const platform::AxNodeRecord& record, bool parentShowing);

  // The children on screen of a container that makes its children on
  // demand, found by asking what lies at points across its visible part,
  // row by row: bounded by the screen, not by the children it claims.
  std::vector<AxElement> visibleChildrenOf(const ElementRead& n);
  // The children on screen of a list with more children than its read
  // takes, found by their order: a binary search by index for the first
  // child reaching into `view` (the part of the list its holders leave
  // visible, in screen coordinates), then the children after it until one
  // starts below it. A few dozen lookups instead of listing them all.
  // Nullopt where the children do not lie in order down the list (the
  // search met children without a place): then the caller lists them.
  // Stops short, with what it found, when the application is slow.
  // `scroller`, the scroll area holding the list, tells how far it is
  // scrolled where the list's own place does not (GTK 3 on X11 places a
  // list scrolled past 32,767 pixels at a coordinate that wrapped).
  std::optional<std::vector<AxElement>> childrenInView(const ElementRead& n,
                                                       const std::optional<std::array<int, 4>>& view,
                                                       const std::optional<Element>& scroller);
  // How far a scroll area is scrolled down: the value of its vertical
  // scroll bar (pixels, for GTK 3); nullopt when it has none that says.
  std::optional<double> scrolledDown(const Element& scroller);

  AtspiBus& bus_;
  ReadEngine& reads_;
  Places& places_;
  Attributes& attributes_;
  Guarded<Verdicts> verdicts_;
};

}  // namespace tessel::atspi
