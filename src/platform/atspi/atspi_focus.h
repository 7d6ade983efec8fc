#pragma once
// What each application has focused, as its focus events tell it, so that
// asking for the focused element does not make the application search its
// whole tree each time (a Collection query for the focused state walks every
// element when nothing is focused, as in a window in the background).
//
// A recorded element is only a candidate: the caller confirms it by its
// state, one call. "Nothing focused" is trusted only while the application
// has sent no event since it was learnt: an application that moved its
// focus without saying so has almost always said something else meanwhile.
// Nothing is recorded unless the bus's events are being heard.
//
// Thread-safe: events arrive on the watcher thread, questions on others.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/guarded.h"

namespace tessel::atspi {

class FocusRecords {
 public:
  // The bus's events are heard from now on, or no longer (every record
  // is dropped then: events may have been missed).
  void listening(bool on);

  // A focus event of `bus`: `path` gained the focus, or lost it.
  void focusEvent(const std::string& bus, const std::string& path, bool gained);
  // Any other event of `bus`.
  void otherEvent(const std::string& bus);

  // Taken before asking the application for its focus; seed() records
  // the answer only when no event of the bus came in between.
  std::uint64_t mark(const std::string& bus);
  // The application's own answer: the focused element's path, or empty
  // for nothing focused.
  void seed(const std::string& bus, std::uint64_t mark, const std::string& path);

  // The element last known focused (empty: nothing is), or nothing known.
  std::optional<std::string> known(const std::string& bus);

  // Drops the record of an application whose answer contradicted it.
  void forget(const std::string& bus);

 private:
  struct Record {
    std::uint64_t events = 0;  // events of the bus seen, for marks
    bool known = false;
    std::string path;  // empty: nothing focused
  };

  struct State {
    bool listening = false;
    std::map<std::string, Record> records;
  };
  Guarded<State> state_;
};

}  // namespace tessel::atspi
