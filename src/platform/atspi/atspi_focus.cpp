/*
 * Keeps, per bus, the element last known focused, behind one lock that the event thread and the
 * askers share. While listening, focusEvent and otherEvent count every event of a bus. mark()
 * reads that count before the application is asked, and seed() stores the answer only if the count
 * has not moved since. listening() empties all records whichever way it switches.
 */
#include "platform/atspi/atspi_focus.h"

namespace tessel::atspi {

void FocusRecords::listening(bool on) {
  auto st = state_.lock();
  st->listening = on;
  st->records.clear();
}

void FocusRecords::focusEvent(const std::string& bus, const std::string& path, bool gained) {
  auto st = state_.lock();
  if (!st->listening) return;
  Record& r = st->records[bus];
  ++r.events;
  if (gained) {
    r.known = true;
    r.path = path;
  } else if (r.known && r.path == path) {
    r.path.clear();
  }
  // A loss by an element not recorded as focused says nothing of the one
  // that is.
}

void FocusRecords::otherEvent(const std::string& bus) {
  auto st = state_.lock();
  if (!st->listening) return;
  Record& r = st->records[bus];
  ++r.events;
  // A recorded path survives other events; only a known "nothing focused" lapses.
  if (r.known && r.path.empty()) r.known = false;
}

std::uint64_t FocusRecords::mark(const std::string& bus) {
  auto st = state_.lock();
  auto it = st->records.find(bus);
  return it == st->records.end() ? 0 : it->second.events;
}

void FocusRecords::seed(const std::string& bus, std::uint64_t mark, const std::string& path) {
  auto st = state_.lock();
  if (!st->listening) return;
  Record& r = st->records[bus];
  // A bus never seen marks 0, which matches the fresh record made above, so a first answer is
  // kept.
  if (r.events != mark) return;  // an event came in between: it knows better
  r.known = true;
  r.path = path;
}

std::optional<std::string> FocusRecords::known(const std::string& bus) {
  auto st = state_.lock();
  if (!st->listening) return std::nullopt;
  auto it = st->records.find(bus);
  if (it == st->records.end() || !it->second.known) return std::nullopt;
  return it->second.path;
}

void FocusRecords::forget(const std::string& bus) {
  auto st = state_.lock();
  if (auto it = st->records.find(bus); it != st->records.end()) it->second.known = false;
}

}  // namespace tessel::atspi
