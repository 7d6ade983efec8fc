/*
 * Shows where and what the helper is about to act on. announce runs on the acting thread: it finds
 * the element (else the focused one), its frame, label and app, builds the caption, tells the
 * witness, and passes everything to show. show trims the caption and posts showOnMain to the main
 * loop. showOnMain fits the panel to the screens, converts the point and frame with layout, draws,
 * raises the panel and schedules its hiding. nextTargetName_ is shared across threads under
 * nameLock_, while hideWorkItem_ and overlayLevel_ are touched only from work the main loop runs.
 */
#include "core/overlay.h"

#include <utility>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.h"
#include "base/utf8.h"
#include "core/ax.h"

namespace tessel {
namespace {

using platform::PointF;
using platform::PointRect;

std::string pointText(PointF p) { return "(" + Ax::decimal(p.x) + ", " + Ax::decimal(p.y) + ")"; }

std::string rectText(const std::optional<PointRect>& r) {
  if (!r) return "{{inf, inf}, {0.0, 0.0}}";  // the null rectangle
  return "{{" + Ax::decimal(r->x) + ", " + Ax::decimal(r->y) + "}, {" + Ax::decimal(r->width) + ", " +
         Ax::decimal(r->height) + "}}";
}

// Bounding box of all screens, or nullopt for none. For example, {0,0,100,100} and {100,-50,50,50}
// give minX 0, minY -50, maxX 150 and maxY 100, so the result is {0,-50,150,150}.
std::optional<PointRect> unionOf(const std::vector<PointRect>& screens) {
  std::optional<PointRect> u;
  for (const auto& s : screens) {
    if (!u) {
      u = s;
      continue;
    }
    double minX = std::min(u->x, s.x), minY = std::min(u->y, s.y);
    double maxX = std::max(u->x + u->width, s.x + s.width), maxY = std::max(u->y + u->height, s.y + s.height);
    u = PointRect{minX, minY, maxX - minX, maxY - minY};
  }
  return u;
}

}  // namespace

Overlay::Overlay(platform::Platform& platform, MainLoop& mainLoop, Apps& apps)
    : platform_(platform), mainLoop_(mainLoop), apps_(apps) {}

double Overlay::captionWidth(const std::string& caption) {
  // Ten characters give 95. Two characters give 35, which is raised to 90. A hundred characters
  // give 770, which is cut to 420.
  return std::clamp(static_cast<double>(utf8Characters(caption)) * 7.5 + 20.0, 90.0, 420.0);
}

std::optional<Overlay::Layout> Overlay::layout(const std::vector<PointRect>& screens, PointF at,
                                               std::optional<Rect> targetRect, const std::string& caption) {
  auto u = unionOf(screens);
  if (!u) return std::nullopt;
  // Global points map to the panel as (x - L, T - y - B): L the leftmost
  // screen edge, T the top of the first (main) screen, B the union's bottom.
  double L = screens.empty()
                 ? 0
                 : std::min_element(screens.begin(), screens.end(), [](auto& a, auto& b) { return a.x < b.x; })->x;
  double T = screens.empty() ? 0 : screens.front().y + screens.front().height;
  double B = u->y;
  Layout out;
  out.panel = *u;
  // With one 1440x900 screen at the origin, L=0, T=900 and B=0, so a point at (100, 200) lands at
  // (100, 700).
  PointF p{at.x - L, T - at.y - B};
  out.marks.pointer = p;
  if (targetRect && targetRect->width > 0 && targetRect->height > 0) {
    const Rect& r = *targetRect;
    // The rectangle's panel origin comes from its global bottom edge, r.y + r.height. The ring is
    // then made 3 points larger on each side.
    PointRect ring{r.x - L, T - (r.y + r.height) - B, r.width, r.height};
    out.marks.ring = PointRect{ring.x - 3, ring.y - 3, ring.width + 6, ring.height + 6};
  }
  out.marks.caption = caption;
  double w = captionWidth(caption);
  // The caption starts 8 points left of the pointer and stays at least 4 from the left edge and w
  // + 4 from the right. The right bound wins when both cannot hold. For example, with width 1440,
  // w 95 and p.x 1430, min(1422, 1341) gives 1341.
  double left = std::min(std::max(4.0, p.x - 8), u->width - w - 4);
  // The caption goes above the pointer (y up) when 44 points of room remain, else 40 below it.
  double bottom = (p.y + 44 < u->height) ? p.y + 22 : p.y - 40;
  out.marks.captionFrame = PointRect{left, bottom, w, 22};
  return out;
}

void Overlay::announce(const std::string& action, const std::optional<platform::AxElement>& given,
                       const std::optional<PointF>& point) {
  auto& ax = platform_.accessibility();
  std::optional<platform::AxElement> element = given;
  if (!element || element->isNull()) element = Ax::systemWideFocusedElement(ax);

  std::optional<Rect> frame;
  std::optional<std::string> label;
  std::optional<Pid> pid;
  if (element) {
    frame = Ax::rect(Ax::copyMultiple(ax, *element, {platform::AxAttribute::position, platform::AxAttribute::size}));
    AttributeMap identity = Ax::copyMultiple(ax, *element, Ax::identityAttributes());
    if (const platform::AxRole* role = Ax::role(identity)) label = Ax::label(identity, *role);
    auto p = ax.pidOf(*element);
    if (p.ok()) pid = p.value();
  }

  PointF position{0, 0};
  // The place is the given point, else the frame's centre, else the pointer location, else (0, 0).
  if (point)
    position = *point;
  else if (frame)
    position = PointF{frame->x + frame->width / 2, frame->y + frame->height / 2};
  else if (auto pointer = platform_.windowServer().pointerLocation())
    position = *pointer;

  if (!pid) {
    if (auto front = apps_.frontmost()) pid = front->pid;
  }
  {
    std::lock_guard<std::mutex> g(nameLock_);
    // Consumed once: the caller's name replaces the element's label for this announcement only,
    // even when the element has none.
    if (!nextTargetName_.empty()) label = std::exchange(nextTargetName_, std::string());
  }
  std::optional<std::string> appName;
  if (pid) {
    if (auto id = apps_.identity(*pid)) appName = id->name;
  }

  std::string joined;
  // Absent or empty parts are skipped. Action "Clicking", label "Save" and app "TextEdit" give
  // "Clicking Save — TextEdit"; with neither part, the caption is the action alone.
  for (const auto& part : {label, appName}) {
    if (!part || part->empty()) continue;
    if (!joined.empty()) joined += " \u2014 ";
    joined += *part;
  }
  std::string caption = joined.empty() ? action : action + " " + joined;
  if (witness_) witness_(Announcement{caption, position, frame});
  show(position, frame, std::move(caption));
}

void Overlay::nameNextTarget(std::string description) {
  std::lock_guard<std::mutex> g(nameLock_);
  nextTargetName_ = std::move(description);
}

void Overlay::show(PointF at, std::optional<Rect> targetRect, std::string caption) {
  // The caption can carry text from outside (a value being typed, a
  // title): only what a caption box could show goes to the main thread.
  if (caption.size() > kCaptionCharacters) caption = std::string(utf8PrefixCharacters(caption, kCaptionCharacters));
  mainLoop_.post([this, at, targetRect, caption = std::move(caption)] { showOnMain(at, targetRect, caption); });
}

bool Overlay::ensurePanel(const std::vector<PointRect>& screens) {
  auto& host = platform_.overlayHost();
  auto u = unionOf(screens);
  if (host.hasPanel()) {
    // An existing panel is refitted when the union differs, and it counts as present even when no
    // screens are reported.
    if (u && !(host.panelFrame() == *u)) host.setPanelFrame(*u);
    return true;
  }
  if (!u) return false;
  return host.createPanel(*u, platform_.overlayHost().mainScreenBackingScale().value_or(2.0));
}

void Overlay::showOnMain(PointF at, std::optional<Rect> targetRect, const std::string& caption) {
  auto& host = platform_.overlayHost();
  auto screens = host.screenFrames();
  if (!ensurePanel(screens)) {
    Log::warn("overlay: no panel; screens=" + std::to_string(screens.size()) + " union=" + rectText(unionOf(screens)));
    return;
  }
  auto l = layout(screens, at, targetRect, caption);
  if (!l) return;  // the screens went away between the two questions
  host.draw(l->marks);
  if (!overlayLevel_) overlayLevel_ = host.overlayLevel();
  host.setLevel(*overlayLevel_);
  host.bringToFront();
  Log::info("overlay: shown at " + pointText(l->marks.pointer) + " visible=" + (host.isVisible() ? "true" : "false") +
            " level=" + std::to_string(host.level()) + " screens=" + std::to_string(screens.size()));
  scheduleHide();
}

void Overlay::scheduleHide() {
  // Cancelling the pending hide restarts the kHideAfter countdown, so the panel stays until that
  // long after the last show. The work item clears its own id when it runs.
  if (hideWorkItem_) mainLoop_.cancel(*hideWorkItem_);
  hideWorkItem_ = mainLoop_.postAfter(kHideAfter, [this] {
    hideWorkItem_.reset();
    platform_.overlayHost().orderOut();
  });
}

}  // namespace tessel
