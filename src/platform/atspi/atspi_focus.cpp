#include "platform/atspi/atspi_focus.h"

namespace tessel::atspi {

void FocusRecords::listening(bool on) {
  std::lock_guard<std::mutex> g(mutex_);
  listening_ = on;
  records_.clear();
}

void FocusRecords::focusEvent(const std::string& bus, const std::string& path, bool gained) {
  std::lock_guard<std::mutex> g(mutex_);
  if (!listening_) return;
  Record& r = records_[bus];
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
  std::lock_guard<std::mutex> g(mutex_);
  if (!listening_) return;
  Record& r = records_[bus];
  ++r.events;
  if (r.known && r.path.empty()) r.known = false;
}

std::uint64_t FocusRecords::mark(const std::string& bus) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = records_.find(bus);
  return it == records_.end() ? 0 : it->second.events;
}

void FocusRecords::seed(const std::string& bus, std::uint64_t mark, const std::string& path) {
  std::lock_guard<std::mutex> g(mutex_);
  if (!listening_) return;
  Record& r = records_[bus];
  if (r.events != mark) return;  // an event came in between: it knows better
  r.known = true;
  r.path = path;
}

std::optional<std::string> FocusRecords::known(const std::string& bus) {
  std::lock_guard<std::mutex> g(mutex_);
  if (!listening_) return std::nullopt;
  auto it = records_.find(bus);
  if (it == records_.end() || !it->second.known) return std::nullopt;
  return it->second.path;
}

void FocusRecords::forget(const std::string& bus) {
  std::lock_guard<std::mutex> g(mutex_);
  if (auto it = records_.find(bus); it != records_.end()) it->second.known = false;
}

}  // namespace tessel::atspi
