#pragma once
// The scripted desktop's clipboard: what the scene puts on it, and whether
// it refuses writes.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/pasteboard.h"
#include "platform/sim/scene.h"
#include "platform/sim/sim_guarded.h"

namespace tessel::sim {

class SimPasteboard final : public platform::Pasteboard {
 public:
  explicit SimPasteboard(ScenePasteboard contents) : contents_(std::in_place, std::move(contents)) {}

  std::optional<std::string> string() override;
  std::vector<std::string> types() override;
  void clearContents() override;
  bool setString(const std::string& text) override;

  // Replaces what the clipboard holds, as another program would.
  void set(ScenePasteboard contents);

 private:
  Guarded<ScenePasteboard> contents_;
};

}  // namespace tessel::sim
