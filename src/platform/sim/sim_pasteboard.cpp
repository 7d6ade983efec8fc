/*
 * Holds the clipboard fake's contents as a ScenePasteboard guarded by one mutex; each call locks
 * it for its whole read or edit.
 */
#include "platform/sim/sim_pasteboard.h"

namespace tessel::sim {

std::optional<std::string> SimPasteboard::string() { return contents_.lock()->text; }

std::vector<std::string> SimPasteboard::types() {
  auto contents = contents_.lock();
  std::vector<std::string> out;
  // The string type is listed only when text is present, followed by whatever other types the
  // scene supplied.
  if (contents->text) out.push_back(platform::PasteboardTypes::string);
  out.insert(out.end(), contents->types.begin(), contents->types.end());
  return out;
}

void SimPasteboard::clearContents() {
  auto contents = contents_.lock();
  // Clearing ignores refusesWrites and leaves that flag as it was.
  contents->text.reset();
  contents->types.clear();
}

bool SimPasteboard::setString(const std::string& text) {
  auto contents = contents_.lock();
  // A refusing clipboard returns false and keeps its previous text.
  if (contents->refusesWrites) return false;
  contents->text = text;
  return true;
}

// Replaces everything, including the refusesWrites flag.
void SimPasteboard::set(ScenePasteboard contents) { *contents_.lock() = std::move(contents); }

}  // namespace tessel::sim
