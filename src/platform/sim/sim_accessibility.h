#pragma once
// The scripted desktop's accessibility: the elements of the scene's
// applications, read and driven as the macOS Accessibility API answers.
// A dead element answers invalidUIElement; a hung application answers
// cannotComplete once the element's messaging timeout has passed, as a
// real one does, and the waiting happens outside the scene's lock.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility.h"
#include "platform/sim/sim_scene_state.h"

namespace tessel::sim {

class SimAccessibility final : public platform::Accessibility {
 public:
  SimAccessibility(SceneState& scene, bool trusted) : scene_(scene), trusted_(trusted) {}

  // Whether the scene grants this process accessibility.
  void setTrusted(bool trusted) { trusted_.store(trusted); }

  bool isProcessTrusted() override { return trusted_.load(); }
  platform::AxElement applicationElement(Pid pid) override { return appElementOf(pid); }
  platform::AxElement systemWideElement() override { return systemWideElementOf(); }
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
  // The scene's applications take the request as their manualAccessibility
  // says: accepted, refused (attributeUnsupported), or accepted and only
  // then are their windows listed.
  platform::AxError exposeAccessibility(const platform::AxElement& application) override;
  platform::AxResult<platform::AxElement> elementAtPosition(const platform::AxElement& systemWide, float x,
                                                            float y) override;
  platform::AxResult<Pid> pidOf(const platform::AxElement& element) override;
  platform::AxResult<std::shared_ptr<platform::AxObserver>> createObserver(Pid pid, ObserverCallback callback) override;
  std::unique_ptr<platform::AxEventLoop> makeEventLoop() override;

 private:
  // Runs op on the live element with the scene locked; a dead element
  // answers its error, a hung application cannotComplete after the
  // messaging timeout.
  template <class Result, class Op>
  Result onLive(const platform::AxElement& element, Op op, Result (*failed)(platform::AxError));
  platform::AxError waitIfHung(const platform::AxElement& element, bool hung);
  platform::AxResult<platform::AxValue> attribute(SceneState::Locked& scene, const Resolved& r,
                                                  platform::AxAttribute name);
  platform::AxError setNodeAttribute(SceneState::Locked& scene, const std::shared_ptr<SimNode>& node,
                                     platform::AxAttribute attribute, const platform::AxValue& value);

  SceneState& scene_;
  std::atomic<bool> trusted_;  // read on the reader thread; set by the desktop's control API
};

}  // namespace tessel::sim
