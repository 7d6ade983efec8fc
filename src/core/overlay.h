#pragma once
// The action overlay: before the helper acts, the user sees where and what
// on a transparent click-through panel over all screens: an arrow pointer
// at the place of the action, a ring around the element acted on, and a
// caption naming the action, the element and the application ("Clicking
// Save — TextEdit"). The panel is ordered out 1.8 s after the last action.
// It is purely visual: nothing here ever fails an action.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/apps.h"
#include "core/main_loop.h"
#include "core/protocol.h"
#include "platform/platform.h"

namespace tessel {

class Overlay {
 public:
  static constexpr auto kHideAfter = std::chrono::milliseconds(1800);
  // The most characters of a caption sent to be drawn: more than the
  // widest caption box shows.
  static constexpr std::size_t kCaptionCharacters = 256;

  Overlay(platform::Platform& platform, MainLoop& mainLoop, Apps& apps);

  // On the acting thread: works out the position, ring and caption from the
  // element (else the system-wide focused element) and hands them to show.
  void announce(const std::string& action, const std::optional<platform::AxElement>& element,
                const std::optional<platform::PointF>& point);

  // What an announcement says of an action about to happen: the caption,
  // the place (global points) and the element's frame.
  struct Announcement {
    std::string caption;
    platform::PointF at;
    std::optional<Rect> targetRect;
  };
  // A witness hears every announcement on the acting thread, before the
  // action and before the panel is drawn; a session trace takes its picture
  // there. Set before calls run; it must not throw.
  void setWitness(std::function<void(const Announcement&)> witness) { witness_ = std::move(witness); }

  // The caller's own words for the target of its next action ("the Save
  // button", as an agent put it): the next announcement names it instead
  // of the element's label. Empty clears it; a front clears it once its
  // call ends, announced or not.
  void nameNextTarget(std::string description);

  // Queues the drawing onto the main thread and returns at once. Position
  // and rectangle are global points (top-left origin, y down).
  void show(platform::PointF at, std::optional<Rect> targetRect, std::string caption);

  // The geometry of one show, for the panel's coordinates (bottom-left
  // origin, y up). Exposed for tests.
  struct Layout {
    platform::PointRect panel;  // the union of the screens
    platform::OverlayMarks marks;
  };
  static std::optional<Layout> layout(const std::vector<platform::PointRect>& screens, platform::PointF at,
                                      std::optional<Rect> targetRect, const std::string& caption);
  // Width of the caption box for a text: 7.5 points per character plus 20,
  // within 90..420.
  static double captionWidth(const std::string& caption);

 private:
  void showOnMain(platform::PointF at, std::optional<Rect> targetRect, const std::string& caption);
  bool ensurePanel(const std::vector<platform::PointRect>& screens);
  void scheduleHide();

  platform::Platform& platform_;
  MainLoop& mainLoop_;
  Apps& apps_;
  std::mutex nameLock_;
  std::string nextTargetName_;
  // Main thread only.
  std::optional<std::uint64_t> hideWorkItem_;
  std::optional<int> overlayLevel_;
  std::function<void(const Announcement&)> witness_;
};

}  // namespace tessel
