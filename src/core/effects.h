#pragma once
// What an action was seen to do: a look at the target application just
// before the action (the focused element, the action's target, the
// windows) and again once the application has settled after it, and the
// difference between the two, so that an agent knows from the action's own
// answer whether it worked.
//
// The settle after the action is short and bounded: a first wait that
// grows with how slowly the application answered the look before the
// action (kFirstLookFactor times it, between kFirstLookShortest and
// kFirstLookLongest: a busy application is given longer to react), then
// until its notifications have been silent for kQuiet, never longer than
// kLongest. Every look is a handful of calls to the application (no tree
// read), so an action costs little more than the action and less than
// the action followed by a read.

#include <chrono>
#include <optional>
#include <vector>

#include "core/cancellation.h"
#include "core/protocol.h"
#include "platform/accessibility.h"

namespace tessel {

class Context;

class EffectWatch {
 public:
  static constexpr auto kFirstLookShortest = std::chrono::milliseconds(20);
  static constexpr auto kFirstLookLongest = std::chrono::milliseconds(250);
  static constexpr int kFirstLookFactor = 4;
  static constexpr auto kFirstLookSynthesized = std::chrono::milliseconds(100);
  static constexpr auto kQuiet = std::chrono::milliseconds(30);
  static constexpr auto kLongest = std::chrono::milliseconds(1000);
  static constexpr std::size_t kWindowsLooked = 8;
  // Of a terminal's or a document's shown text, its last bytes are compared.
  static constexpr std::size_t kShownTextBytes = 16000;
  static constexpr const char* kNothingSeen = "no change observed";

  // Takes the look before the action. `target`: the element the action
  // aims at, when it has one (otherwise the focused element stands for it).
  EffectWatch(Context& ctx, Pid pid, std::optional<platform::AxElement> target, const Cancellation::Token& token);

  // After the action: settles, looks again and says what differs.
  // Synthesized input is given at least kFirstLookSynthesized: it passes
  // through the window system and the application's own queues (a
  // browser's page runs in another process) before anything can change.
  // Never throws: a look that fails shows as nothing seen of that part; a
  // cancel ends the settle early.
  ActionEffect finish(DispatchMethod method);

 private:
  struct Seen {
    platform::AxElement element;
    platform::AxRole role;
    AxNode node;  // role, label, value, enabled, focused (no ref yet)
    bool selected = false;
  };
  struct Look {
    std::optional<Seen> focused;
    std::optional<Seen> target;
    std::vector<Seen> windows;
  };

  Look look(const std::optional<platform::AxElement>& target);
  std::optional<Seen> see(const platform::AxElement& element);
  AxNode named(const Seen& seen);  // the node with a ref of its own
  std::chrono::milliseconds settle();

  Context& ctx_;
  Pid pid_;
  std::optional<platform::AxElement> target_;
  const Cancellation::Token& token_;
  bool watching_ = false;
  std::uint64_t countBefore_ = 0;
  std::chrono::milliseconds firstLook_ = kFirstLookShortest;
  Look before_;
};

}  // namespace tessel
