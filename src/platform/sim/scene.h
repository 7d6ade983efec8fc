#pragma once
// The scene: a JSON description of a scripted desktop (docs/scenes.md).
// Loading is strict: unknown members, wrong types and contradictions (two
// frontmost applications, a pid used twice) are errors naming their path,
// because a typo in a scene would otherwise silently test something else.

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/accessibility.h"
#include "platform/image.h"
#include "platform/screenshot_service.h"
#include "platform/types.h"
#include "platform/window_server.h"
#include "platform/workspace.h"

namespace tessel::sim {

class SceneError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What pressing an element (or showing its menu) does in the scene: set or
// toggle an attribute of the element itself or of the element with an id.
// An attribute the seam has no word for changes nothing that can be read,
// and is still heard as a change of the layout.
struct SceneEffect {
  enum class Kind { set, toggle } kind = Kind::set;
  std::optional<platform::AxAttribute> attribute;
  platform::AxValue value;  // for set
  std::string of;           // element id; empty: the element itself
};

// How a window looks: a solid colour, a left-to-right gradient, or a PNG
// scaled to the window. Colours are 0xRRGGBB.
struct ScenePixels {
  enum class Kind { none, fill, gradient, png } kind = Kind::none;
  std::uint32_t from = 0xFFFFFF;
  std::uint32_t to = 0xFFFFFF;
  platform::Image png;
};

// One accessibility element and its subtree, as written in the scene.
struct SceneElement {
  std::string id;  // optional handle for tests ("" when none)
  // Attribute values: role, title, description, value, enabled, focused,
  // position, size and any other the scene names (those the seam has no
  // word for are left out). The role is an AxRole, or absent.
  std::map<platform::AxAttribute, platform::AxValue> attributes;
  std::vector<platform::AxAction> actions;
  // The id of the element that labels it (answered as its titleUIElement).
  std::string labelledBy;
  std::set<platform::AxAttribute> settable;
  std::set<platform::AxAttribute> failing;  // these reads fail (-25200), alone or in a batch
  enum class Batch { normal, fails, shortAnswer } batch = Batch::normal;
  // Actions that fail: with this code always, or only after `after`
  // successful performs.
  struct ActionError {
    platform::AxError code = platform::AxErrors::failure;
    int after = 0;
  };
  std::map<platform::AxAction, ActionError> actionErrors;
  // Writes that report success and change nothing.
  std::set<platform::AxAttribute> ignoredWrites;
  std::vector<SceneEffect> onPress;     // AXPress, or a click on the element
  std::vector<SceneEffect> onShowMenu;  // AXShowMenu, or a right click
  // Editable text only (AXValue settable). What Return does in a field of
  // one line (any role but AXTextArea); the field keeps at most maxLength
  // characters (what goes beyond is dropped); setting AXFocused selects
  // all its text, as a GTK entry does when it takes the focus; setting
  // AXSelectedText leaves the caret where it was, as LibreOffice does.
  std::vector<SceneEffect> onConfirm;
  std::optional<std::size_t> maxLength;
  bool focusSelectsAll = false;
  bool insertionKeepsCaret = false;
  // Windows only: what the window shows and whether it is on screen.
  ScenePixels pixels;
  bool onScreen = true;
  std::vector<SceneElement> children;
};

enum class ManualAccessibility { accept, refuse, populate };

struct SceneApplication {
  Pid pid = 0;
  std::optional<std::string> bundleId;
  std::optional<std::string> name;
  platform::ActivationPolicy activationPolicy = platform::ActivationPolicy::regular;
  bool frontmost = false;
  std::optional<double> startTime;
  bool acceptsNotifications = true;
  ManualAccessibility manualAccessibility = ManualAccessibility::accept;
  bool hung = false;
  // After this many accessibility calls on its elements the application
  // hangs (as `hung`), or quits: a read that meets it midway.
  std::optional<std::int64_t> hangsAfterCalls, quitsAfterCalls;
  std::optional<std::size_t> focusedWindow;  // index into windows
  // Keys reach its focused element this long after they are posted, in
  // order (a browser hands them to its page's process); the application
  // still answers the window server's round trip at once.
  int inputDelayMs = 0;
  std::vector<SceneElement> windows;  // role AXWindow unless given
};

// An application that is installed but not running; opening it starts it.
struct SceneInstalled {
  std::string path;
  std::optional<std::string> bundleId;
  std::optional<std::string> name;
  Pid pid = 0;            // the process it starts as
  int launchDelayMs = 0;  // before the launch is reported
  std::optional<std::string> launchError;
  bool reportsNoProcess = false;
  bool comesToFront = true;
  std::vector<SceneElement> windows;
};

struct SceneScreenshotService {
  int delayMs = 0;
  std::optional<platform::ServiceError> refusal;  // every capture fails with it
};

struct ScenePasteboard {
  std::optional<std::string> text;
  std::vector<std::string> types;  // further types offered (an image, ...)
  bool refusesWrites = false;
};

struct SceneDisplay {
  platform::DisplayId id = 0;
  platform::PointRect bounds;
  std::optional<double> scale;  // absent: the display reports no mode
  bool main = false;
};

struct Scene {
  bool accessibilityTrusted = true;
  bool screenRecordingGranted = true;
  // What the system prompt for Screen Recording leads to: the user grants
  // at once, after a delay, or never.
  enum class OnRequest { deny, grant, grantLater } onScreenRecordingRequest = OnRequest::deny;
  int grantAfterMs = 0;
  std::uint32_t wallpaper = 0x3A6EA5;
  std::string home = "/home/user";
  std::vector<std::string> files;  // paths that exist besides installed applications
  std::vector<SceneInstalled> installed;
  std::optional<SceneScreenshotService> screenshotService;
  ScenePasteboard pasteboard;
  std::vector<SceneDisplay> displays;
  std::vector<SceneApplication> applications;
  std::string file;  // the scene file it was read from; "" when parsed from text
};

// Parses a scene from JSON text; throws SceneError.
Scene parseScene(const std::string& text);
// Reads and parses a scene file; throws SceneError.
Scene loadSceneFile(const std::string& path);
// Parses one element (with its subtree) from JSON text; throws SceneError.
SceneElement parseElement(const std::string& text, const std::string& defaultRole = "");

}  // namespace tessel::sim
