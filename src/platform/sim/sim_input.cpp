// The scripted window server's input stream: posting, what events do to
// the scene, and the desktop's control of the stream.

#include <algorithm>

#include "base/utf8.h"
#include "platform/sim/sim_window_server.h"

namespace tessel::sim {

using platform::InputEvent;
using platform::MouseEventType;

namespace {
// A source carries only the number createEventSource gave it; post recovers it by static_cast, so
// each source passed to post must come from createEventSource.
class SimEventSource final : public platform::EventSource {
 public:
  explicit SimEventSource(int number) : id(number) {}
  const int id;
};

// The kind is wrapped in an AxAction and matched by equality against the node's listed actions.
bool hasAction(const SimNode& node, platform::AxActionKind action) {
  return std::find(node.actions.begin(), node.actions.end(), platform::AxAction(action)) != node.actions.end();
}
}  // namespace

// Runs with the scene locked, either directly from post or later from a timer for delayed keys.
void SimWindowServer::apply(SceneState::Locked& scene, Input& input, const InputEvent& e) {
  if (e.kind == InputEvent::Kind::mouse || e.kind == InputEvent::Kind::scrollWheel) input.pointer = e.location;
  if (e.kind == InputEvent::Kind::mouse) {
    // Only the button release with clickState of at least 1 acts. Focus requires focused to be
    // settable, and the press requires the press action; either can happen without the other.
    if (e.mouseType == MouseEventType::leftUp && e.clickState >= 1) {
      if (auto hit = scene.hitTest(e.location.x, e.location.y)) {
        if (hit->settable.count(platform::AxAttribute::focused)) scene.focus(hit);
        if (hasAction(*hit, platform::AxActions::press)) scene.runEffects(hit, hit->onPress);
      }
    } else if (e.mouseType == MouseEventType::rightUp && e.clickState >= 1) {
      if (auto hit = scene.hitTest(e.location.x, e.location.y))
        if (hasAction(*hit, platform::AxActions::showMenu)) scene.runEffects(hit, hit->onShowMenu);
    }
    return;
  }
  // Key releases and every other kind change nothing beyond this point.
  if (e.kind != InputEvent::Kind::keyboard || !e.keyDown) return;
  auto focused = scene.focused();
  if (!focused || focused->destroyed || !isEditableText(*focused)) return;
  // Return and Tab are text in a field of many lines; in one of one line
  // Return runs onConfirm, and Tab (moving the focus on) is not modelled.
  auto role = focused->attributes.find(platform::AxAttribute::role);
  // With no role, or a role of another type, the element is treated as a one-line field.
  const auto* r = role == focused->attributes.end() ? nullptr : std::get_if<platform::AxRole>(&role->second);
  bool manyLines = r && *r == platform::AxRoles::textArea;
  std::string typed;
  // Text carried by the event wins over its key; Return and Tab count only with no modifiers.
  if (!e.unicode.empty()) {
    typed = utf8FromUtf16(e.unicode);
  } else if ((e.key == platform::Key::returnKey || e.key == platform::Key::tab) && e.modifiers == 0) {
    if (manyLines)
      typed.assign(1, e.key == platform::Key::returnKey ? '\n' : '\t');
    else if (e.key == platform::Key::returnKey)
      scene.runEffects(focused, focused->onConfirm);
  }
  // Return in a one-line field has run onConfirm and typed nothing, so no valueChanged is posted.
  if (typed.empty()) return;
  replaceSelection(*focused, typed);
  scene.post(focused->pid, focused, platform::AxNotification::valueChanged);
}

std::optional<platform::PointF> SimWindowServer::pointerLocation() {
  auto scene = scene_.lock();
  return input_.in(scene).pointer;
}

std::unique_ptr<platform::EventSource> SimWindowServer::createEventSource() {
  auto scene = scene_.lock();
  return std::make_unique<SimEventSource>(input_.in(scene).nextSource++);
}

bool SimWindowServer::post(platform::EventSource& source, const InputEvent& event) {
  auto scene = scene_.lock();
  Input& input = input_.in(scene);
  // failAt counts down: failEvent(2) lets two events through, and the third returns false, clears
  // failAt, and is neither recorded nor counted toward loseDisplayAt.
  if (input.failAt) {
    if (*input.failAt == 0) {
      input.failAt.reset();
      return false;
    }
    --*input.failAt;
  }
  if (input.loseDisplayAt) {
    // With a countdown of 0, this event is the first to be dropped.
    if (input.loseDisplayAt->first == 0) {
      input.lostDisplay = std::move(input.loseDisplayAt->second);
      input.loseDisplayAt.reset();
    } else {
      --input.loseDisplayAt->first;
    }
  }
  // Dropped down a connection that has not yet noticed its loss.
  if (input.lostDisplay) return true;
  input.posted.push_back(PostedEvent{event, std::chrono::steady_clock::now(), static_cast<SimEventSource&>(source).id});
  int delay = 0;
  // The delay comes from the frontmost application; if several are marked frontmost, the last one
  // listed wins.
  for (const auto& a : scene.apps())
    if (a->scene.frontmost) delay = a->scene.inputDelayMs;
  // Once any key is pending, later keys queue even with no delay, so they cannot overtake earlier
  // ones.
  if (event.kind != InputEvent::Kind::keyboard || (delay == 0 && input.pendingKeys.empty())) {
    apply(scene, input, event);
    return true;
  }
  // Keys the application takes later, in the order they came.
  input.pendingKeys.push_back(event);
  // Each queued key schedules one timer, and each timer applies whichever key is at the front of
  // the queue, so keys are applied in the order they arrived. The lambda captures this; the
  // desktop's destructor stops the timers before the window server goes.
  timers_.later(delay, [this] {
    auto later = scene_.lock();
    Input& in = input_.in(later);
    if (in.pendingKeys.empty()) return;
    InputEvent next = in.pendingKeys.front();
    in.pendingKeys.pop_front();
    apply(later, in, next);
  });
  return true;
}

std::optional<std::string> SimWindowServer::lostDisplayConnection() {
  auto scene = scene_.lock();
  return input_.in(scene).lostDisplay;
}

std::vector<PostedEvent> SimWindowServer::postedEvents() {
  auto scene = scene_.lock();
  return input_.in(scene).posted;
}

void SimWindowServer::clearPostedEvents() {
  auto scene = scene_.lock();
  input_.in(scene).posted.clear();
}

void SimWindowServer::setPointer(platform::PointF at) {
  auto scene = scene_.lock();
  input_.in(scene).pointer = at;
}

void SimWindowServer::failEvent(std::optional<std::size_t> n) {
  auto scene = scene_.lock();
  input_.in(scene).failAt = n;
}

void SimWindowServer::setDisplayLost(std::optional<std::string> display) {
  auto scene = scene_.lock();
  Input& input = input_.in(scene);
  input.lostDisplay = std::move(display);
  // Setting or clearing the loss also cancels a loss scheduled by loseDisplayAtEvent.
  input.loseDisplayAt.reset();
}

void SimWindowServer::loseDisplayAtEvent(std::size_t n, std::string display) {
  auto scene = scene_.lock();
  // emplace replaces any loss scheduled earlier.
  input_.in(scene).loseDisplayAt.emplace(n, std::move(display));
}

}  // namespace tessel::sim
