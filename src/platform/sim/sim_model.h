#pragma once
// The live model of the scripted desktop: the elements and applications a
// scene becomes once it runs, the element handles the seam hands out, and
// the small reads and edits of that model every service shares. Nothing
// here locks: the model is reached only through the scene state's lock
// (sim_scene_state.h), and these functions run under it.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accessibility.h"
#include "platform/sim/scene.h"
#include "platform/window_server.h"

namespace tessel::sim {

// One element of a running application, built from its scene element.
struct SimNode {
  Pid pid = 0;
  std::string id;
  std::map<platform::AxAttribute, platform::AxValue> attributes;
  std::vector<platform::AxAction> actions;
  std::string labelledBy;  // id of the element that labels it
  std::set<platform::AxAttribute> settable;
  std::set<platform::AxAttribute> failing;
  SceneElement::Batch batch = SceneElement::Batch::normal;
  std::map<platform::AxAction, SceneElement::ActionError> actionErrors;
  std::map<platform::AxAction, int> performed;
  std::set<platform::AxAttribute> ignoredWrites;
  std::vector<SceneEffect> onPress;
  std::vector<SceneEffect> onShowMenu;
  std::vector<SceneEffect> onConfirm;
  std::optional<std::size_t> maxLength;
  bool focusSelectsAll = false;
  bool insertionKeepsCaret = false;
  std::vector<std::shared_ptr<SimNode>> children;
  std::weak_ptr<SimNode> parent;
  bool isWindow = false;
  bool destroyed = false;
  // Windows only.
  std::uint32_t windowNumber = 0;
  ScenePixels pixels;
  bool onScreen = true;
};

// A running application.
struct LiveApp {
  SceneApplication scene;
  std::vector<std::shared_ptr<SimNode>> windows;
  double startTime = 0;
  bool manualOn = false;
  // The messaging timeout last set on the application element; elements of
  // the application without one of their own use it.
  double messagingTimeout = 0;
  std::int64_t calls = 0;  // accessibility calls on its elements so far
};

// What an element handle of this desktop holds: a node, an application
// element or the system-wide element. A handle keeps its node alive after
// the node died, so that it answers invalidUIElement, not a crash.
class SimElement final : public platform::AxElementImpl {
 public:
  enum class Kind { node, application, systemWide };
  SimElement(Kind k, Pid p, std::shared_ptr<SimNode> n) : kind(k), pid(p), node(std::move(n)) {}
  bool equals(const platform::AxElementImpl& other) const override;
  std::size_t hash() const override;

  const Kind kind;
  const Pid pid;
  const std::shared_ptr<SimNode> node;
  // Seconds; 0 means the platform's default of 6 s. Set on the handle
  // itself, without the scene's lock, as the platform keeps it per handle.
  mutable std::atomic<double> timeout{0};
};

// The default start time of a scene application: any fixed value serves,
// as long as a restart changes it.
inline constexpr double kDefaultStartTime = 1700000000.0;

const SimElement& simElement(const platform::AxElement& element);
platform::AxElement elementOf(const std::shared_ptr<SimNode>& node);
platform::AxElement appElementOf(Pid pid);
platform::AxElement systemWideElementOf();

// The node of a scene element and its subtree, under parent (null for a
// window).
std::shared_ptr<SimNode> buildNode(const SceneElement& element, Pid pid, const std::shared_ptr<SimNode>& parent);
// A running application from its scene; its windows take numbers from
// nextWindowNumber on.
std::unique_ptr<LiveApp> makeLiveApp(const SceneApplication& app, double startTime, std::uint32_t& nextWindowNumber);
// The node and everything under it die.
void killTree(const std::shared_ptr<SimNode>& node);

// The live element with a scene id under some nodes; null when none has it.
std::shared_ptr<SimNode> nodeWithId(const std::vector<std::shared_ptr<SimNode>>& nodes, const std::string& id);
// The first element under the nodes whose focused attribute is true.
std::shared_ptr<SimNode> firstFocused(const std::vector<std::shared_ptr<SimNode>>& nodes);
// The window a node is in (the node itself for a window); null for none.
std::shared_ptr<SimNode> windowOf(std::shared_ptr<SimNode> node);
// The deepest live element under the point; later siblings are drawn on top.
std::shared_ptr<SimNode> hitTestUnder(const std::shared_ptr<SimNode>& node, double x, double y);
// Its position and size as a rectangle, when the node has both.
std::optional<platform::PointRect> frameOf(const SimNode& node);

// Editable text: an element whose value may be set.
bool isEditableText(const SimNode& node);
std::string textOf(const SimNode& node);
// The selection of editable text, or its caret as a range of length 0, in
// UTF-16 units of its value: its selected text range, else the caret at
// the end.
platform::AxRange selectionOf(const SimNode& node);
// Text typed over the selection of editable text, as a field takes it: at
// most maxLength characters are kept, and the caret ends after the text.
void replaceSelection(SimNode& node, std::string_view text);

}  // namespace tessel::sim
