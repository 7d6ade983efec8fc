#pragma once
// The element-level actions (click, type, key, scroll): a target becomes an
// element and a screen point; the accessibility route is tried first and
// synthesized input is the fallback, each fallback logged at warn level
// with its reason. Each action answers which route did the work.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/cancellation.h"
#include "core/geometry.h"
#include "core/overlay.h"
#include "core/protocol.h"
#include "core/ref_table.h"
#include "platform/platform.h"

namespace tessel {

class Actions {
 public:
  struct Resolved {
    std::optional<RefTable::Entry> entry;
    // Where a synthesized event goes, in global points; absent for a ref
    // whose element reports no frame.
    std::optional<platform::PointF> point;
    // The target was named by a ref (not a point): a synthesized event at
    // its point must reach that element.
    bool byRef = false;
  };

  Actions(platform::Platform& platform, RefTable& refTable, Overlay& overlay, const Cancellation::Token& cancellation,
          std::vector<Geometry::DisplayInfo> displays);

  // A point (physical pixels) is converted and hit-tested; a ref is resolved
  // and its frame's centre taken. Also answers the target's pid, if known.
  std::pair<Resolved, std::optional<Pid>> resolve(const Target& target);

  DispatchMethod click(const ClickParams& params, const Resolved& target);
  DispatchMethod type(const TypeParams& params, const std::optional<Resolved>& target);
  DispatchMethod key(const KeyParams& params);
  DispatchMethod scroll(const ScrollParams& params, const Resolved& target);

  // The on-screen test of every synthesized fallback.
  bool onScreen(const std::optional<platform::PointF>& point) const;
  // Fails with targetNotFound unless the point is on a display.
  platform::PointF requireOnScreen(const std::optional<platform::PointF>& point) const;
  // For a ref target: fails with targetNotFound when the element at `at`
  // is neither the target, nor inside it, nor one of its ancestors (a
  // dialog or a menu over it, another application's window), naming what
  // covers it; a synthesized event there would act on that instead.
  // Passes when nothing can be told (no accessibility, nothing found).
  void requireUncovered(const Resolved& target, platform::PointF at);

  // Where a synthesized pointer event for the target goes, after the
  // checks a person's eye makes before pointing. A point target: the
  // point, which must be on a display. A ref target: the element must be
  // enabled (when `mustBeEnabled`: a hover need not be), at rest (its frame
  // the same in two reads a frame apart, so a moving element is not hit in
  // flight), partly visible (its frame cut by its scrolled ancestors, its
  // window and the displays: the point is the centre of what is left), and
  // it must be what is found there (requireUncovered). A failed check is
  // targetNotFound saying which and what to do.
  platform::PointF pointerPoint(const Resolved& target, bool mustBeEnabled = true);
  static constexpr auto kFrameApart = std::chrono::milliseconds(20);
  static constexpr int kRestChecks = 5;

 private:
  std::optional<RefTable::Entry> hitTest(platform::PointF at);
  std::optional<Rect> frameOf(const platform::AxElement& element);
  // The frames that cut what shows of the element: its scroll areas and
  // its window.
  std::vector<Rect> clipsOf(const platform::AxElement& element);
  DispatchMethod synthesizedClick(const ClickParams& params, const Resolved& target);
  std::optional<DispatchMethod> selectOrFocus(const RefTable::Entry& entry);
  // Chooses the option of that name under a combo box, list or menu,
  // trying the container's selection, the option's own, pressing it, then
  // opening the container and clicking the option once it shows (closing
  // the list again when that did not choose it); a route counts only once
  // the container reads the option as chosen.
  DispatchMethod chooseOption(const RefTable::Entry& entry, const std::string& option);
  static constexpr auto kChoiceShowsAtMost = std::chrono::milliseconds(500);
  static constexpr auto kListOpensAtMost = std::chrono::milliseconds(1000);

  platform::Platform& platform_;
  platform::Accessibility& ax_;
  RefTable& refTable_;
  Overlay& overlay_;
  const Cancellation::Token& cancellation_;
  std::vector<Geometry::DisplayInfo> displays_;
};

}  // namespace tessel
