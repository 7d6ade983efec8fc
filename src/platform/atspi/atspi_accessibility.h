#pragma once
// Accessibility on Linux through AT-SPI2, spoken directly over GDBus.
//
// Elements are (bus name, object path) pairs on the accessibility bus; an
// application's element is its root object. Attribute reads of one element
// go out together (one round of pipelined calls, not one round trip per
// attribute), and every per-element call reads afresh: nothing read is
// kept for a later call. A subtree read is an explicit pipelined walk: each
// element's children are read as soon as it is read, so the walk waits on
// the application's speed, not on the number of round trips; an element is
// asked only what its interfaces and states make meaningful, and where the
// application answers Collection queries (and they pay for themselves) its
// interfaces and states come from a few queries for the whole subtree.
//
// Notifications: the watcher thread's loop subscribes to the AT-SPI event
// signals and delivers each, named as the macOS notification it stands
// for, to the observer of the application that sent it.

#include <memory>
#include <optional>
#include <vector>

#include "platform/accessibility.h"
#include "platform/atspi/atspi_surface_locator.h"
#include "platform/window_server.h"

namespace tessel::atspi {

class AtspiAccessibility final : public platform::Accessibility {
 public:
  // The window system's answers (where windows are) for placing extents
  // on screen and for hit tests; it outlives this object.
  explicit AtspiAccessibility(SurfaceLocator& surfaces);
  ~AtspiAccessibility() override;

  bool isProcessTrusted() override;
  platform::AxElement applicationElement(Pid pid) override;
  platform::AxElement systemWideElement() override;
  void setMessagingTimeout(const platform::AxElement& element, double seconds) override;
  platform::AxResult<platform::AxValue> copyAttributeValue(const platform::AxElement& element,
                                                           platform::AxAttribute attribute) override;
  std::optional<std::vector<platform::AxValue>> copyMultipleAttributeValues(
      const platform::AxElement& element, const std::vector<platform::AxAttribute>& attributes) override;
  platform::AxResult<std::vector<platform::AxAction>> copyActionNames(const platform::AxElement& element) override;
  platform::AxError performAction(const platform::AxElement& element, const platform::AxAction& action) override;
  platform::AxResult<bool> isAttributeSettable(const platform::AxElement& element,
                                               platform::AxAttribute attribute) override;
  platform::AxError setAttributeValue(const platform::AxElement& element, platform::AxAttribute attribute,
                                      const platform::AxValue& value) override;
  platform::AxResult<platform::AxElement> elementAtPosition(const platform::AxElement& systemWide, float x,
                                                            float y) override;
  platform::AxResult<Pid> pidOf(const platform::AxElement& element) override;
  // Through the Text interface: all of it by its character count (GTK 4
  // reads "to the end" as nothing), the first selection or else the caret,
  // the editable, multi-line and single-line states, and the password
  // role.
  platform::AxResult<platform::AxTextState> copyTextState(const platform::AxElement& element) override;
  // Through the session's switches (org.a11y.Status IsEnabled and
  // ScreenReaderEnabled), which Chromium and Electron watch.
  platform::AxError exposeAccessibility(const platform::AxElement& application) override;
  // A membership read is one Collection query per root where the
  // application offers them (answered inside the application).
  platform::AxSubtree readSubtree(const platform::AxSubtreeQuery& query) override;
  platform::AxResult<std::shared_ptr<platform::AxObserver>> createObserver(Pid pid, ObserverCallback callback) override;
  std::unique_ptr<platform::AxEventLoop> makeEventLoop() override;

  // The processes of the applications the registry lists.
  std::vector<Pid> registeredProcesses();

 private:
  std::unique_ptr<class AtspiSession> session_;
};

}  // namespace tessel::atspi
