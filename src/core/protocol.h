#pragma once
// Wire types: the error vocabulary, HelperError, the enumerations and every
// method's parameter and result objects. Field names equal the JSON keys;
// result members are declared in the order they are written.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/types.h"

namespace tessel {

// ---------------------------------------------------------------- errors ---

enum class ErrorCode {
  accessibilityNotTrusted,
  screenRecordingNotGranted,
  permissionDenied,
  helperMissing,
  helperVersionMismatch,
  appNotApproved,
  appTierForbidsAction,
  refStale,
  targetNotFound,
  timeout,
  cancelled,
  internalError,
};

// The wire string of a code: its case name, except internalError -> "internal".
std::string_view wireString(ErrorCode code);
std::optional<ErrorCode> errorCodeFromWire(std::string_view text);

// The one failure value every operation throws; the dispatcher turns it into
// the wire error object unchanged.
class HelperError : public std::exception {
 public:
  HelperError(ErrorCode errorCode, std::string text, std::optional<bool> retry = std::nullopt)
      : code(errorCode), message(std::move(text)), retryable(retry) {}
  const char* what() const noexcept override { return message.c_str(); }

  ErrorCode code;
  std::string message;
  std::optional<bool> retryable;
};

// ---------------------------------------------------------- enumerations ---

enum class Modifier { shift, control, alt, meta };
enum class MouseButton { left, right, middle };
enum class ScrollDirection { up, down, left, right };
enum class SettleReason { quiescent, frameStable, budgetExceeded, notificationsUnavailable };
enum class ObserveContent { axTree, axTreeAndScreenshots };
enum class DispatchMethod { accessibility, synthesized };
// Where a node's given name comes from: the element the application says
// labels it, or the caption just before it in its row (no relation said).
enum class NameSource { labelledBy, inferred };

// Wire names of each enumeration in declaration order.
template <class E>
struct EnumNames;
template <>
struct EnumNames<Modifier> {
  static constexpr std::string_view names[] = {"shift", "control", "alt", "meta"};
};
template <>
struct EnumNames<MouseButton> {
  static constexpr std::string_view names[] = {"left", "right", "middle"};
};
template <>
struct EnumNames<ScrollDirection> {
  static constexpr std::string_view names[] = {"up", "down", "left", "right"};
};
template <>
struct EnumNames<SettleReason> {
  static constexpr std::string_view names[] = {"quiescent", "frameStable", "budgetExceeded",
                                               "notificationsUnavailable"};
};
template <>
struct EnumNames<ObserveContent> {
  static constexpr std::string_view names[] = {"axTree", "axTreeAndScreenshots"};
};
template <>
struct EnumNames<DispatchMethod> {
  static constexpr std::string_view names[] = {"accessibility", "synthesized"};
};
template <>
struct EnumNames<NameSource> {
  static constexpr std::string_view names[] = {"labelledBy", "inferred"};
};

template <class E>
std::string_view wireName(E value) {
  return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

// Case-sensitive; nullopt for a string outside the vocabulary.
template <class E>
std::optional<E> enumFromWire(std::string_view text) {
  std::size_t i = 0;
  for (auto name : EnumNames<E>::names) {
    if (name == text) return static_cast<E>(i);
    ++i;
  }
  return std::nullopt;
}

// ------------------------------------------------------------ envelope -----

struct RequestHeader {
  std::int64_t id = 0;
  std::string method;
  std::optional<std::int64_t> protocolVersion;
};

// ------------------------------------------------------- shared objects ---

struct RefTarget {
  std::string ref;
};
struct PointTarget {
  double x = 0;
  double y = 0;
};
// The element or point an action addresses.
using Target = std::variant<RefTarget, PointTarget>;

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

struct AppResult {
  std::string id;
  std::string name;
  Pid pid = 0;
};

struct AxNode {
  std::string ref;
  std::string role;
  std::optional<std::string> label;
  std::optional<std::string> value;
  bool enabled = true;
  bool focused = false;
  std::optional<Rect> frame;
  std::vector<std::string> actions;  // left out of the JSON when empty
  std::vector<AxNode> children;      // left out of the JSON when empty
  // Its children are made on demand and only those on screen were read
  // (not on the host wire; outlines say so).
  bool childrenOnScreenOnly = false;
  // With it, where the read knows: how many children it has that are not
  // listed (a list longer than a read takes).
  std::optional<std::int64_t> childrenNotOnScreen;
  // The read stopped short of some of its children (the depth, or the node
  // limit): a read from this node's ref reads them. How many, when known.
  bool truncated = false;
  std::optional<std::int64_t> childrenNotRead;
  // Not on screen (in a closed menu, an unselected page, scrolled away).
  bool showing = true;
  // The text its text interface shows where its value is not that text (a
  // terminal's screen, a paragraph): cut, with textLength counting all of
  // it when it was.
  std::optional<std::string> text;
  std::optional<std::int64_t> textLength;
  // For a node without a label of its own: the name another element gives
  // it, and how that was found.
  std::optional<std::string> name;
  std::optional<NameSource> nameFrom;
};

struct CaptureDisplay {
  std::uint32_t displayId = 0;
  Rect bounds;
};

struct ObserveSession {
  Pid pid = 0;
  std::string appId;
  std::int64_t startedAt = 0;
  std::int64_t stopAtMs = 0;
  std::int64_t intervalMs = 0;
  ObserveContent content = ObserveContent::axTree;
  std::int64_t samples = 0;
};

// ------------------------------------------------------------ parameters ---

struct ClickParams {
  Target target;
  std::optional<MouseButton> button;
  std::optional<std::vector<Modifier>> modifiers;
  std::optional<std::int64_t> clickCount;
  // With the ref of a combo box (or a list or menu): the option of that
  // name is chosen, whether or not its list is open.
  std::optional<std::string> option;
};

struct TypeParams {
  std::string text;
  std::optional<Target> target;
};

struct KeyParams {
  std::string chord;
  std::optional<std::int64_t> repeatCount;
};

struct ScrollParams {
  Target target;
  ScrollDirection direction = ScrollDirection::down;
  double amount = 0;
};

struct DragParams {
  Target from;
  Target to;
  std::optional<MouseButton> button;
  std::optional<std::vector<Modifier>> modifiers;
  std::optional<std::int64_t> durationMs;
};

struct MouseMoveParams {
  Target target;
  std::optional<std::int64_t> settleMs;
};

// How a capture's picture is encoded.
enum class PictureFormat { png, jpeg };

struct CaptureParams {
  std::optional<std::uint32_t> displayId;
  std::optional<std::int64_t> maxLongEdge;
  std::optional<std::vector<Pid>> excludePids;
  // Not on the wire: the host protocol's capture is always a PNG. The MCP
  // screenshot sets these for a JPEG, of quality 1..100 (ImageCodec's
  // default when absent).
  PictureFormat format = PictureFormat::png;
  std::optional<int> jpegQuality;
};

struct ClipboardWriteParams {
  std::string text;
};

struct OpenApplicationParams {
  std::string app;
  std::optional<std::int64_t> waitMs;
};

struct AxTreeParams {
  std::optional<Pid> pid;
  std::optional<std::int64_t> maxDepth;
  // Read from this element (a ref of an earlier read) instead of the
  // application's windows; depth counts from it.
  std::optional<std::string> ref;
};

struct AxTreeDiffParams {
  std::optional<Pid> pid;
  std::optional<std::int64_t> maxDepth;
  std::int64_t sinceGeneration = 0;
};

struct SettleParams {
  std::optional<Pid> pid;
  std::optional<std::int64_t> timeoutMs;
  std::optional<std::int64_t> quietPeriodMs;
  std::optional<bool> requireFrameStability;
};

struct ForceAccessibilityParams {
  Pid pid = 0;
  std::optional<std::int64_t> timeoutMs;
};

struct ObserveStartParams {
  Pid pid = 0;
  std::string appId;
  std::int64_t intervalMs = 0;
  std::int64_t stopAtMs = 0;
  ObserveContent content = ObserveContent::axTree;
  std::optional<std::int64_t> maxLongEdge;      // accepted, not used
  std::optional<std::vector<Pid>> excludePids;  // accepted, not used
};

struct ObserveStopParams {
  std::optional<Pid> pid;
};

// --------------------------------------------------------------- results ---

// The focus moved: from (absent when nothing had it) and to (absent when
// nothing has it now).
struct FocusChange {
  std::optional<AxNode> from, to;
};

// The action's target (the focused element when it had none) when its value
// or state changed: before, and after (absent when it is gone).
struct TargetChange {
  std::optional<AxNode> before, after;
};

// What was seen to change in the target application between just before
// an action and a short settle after it. Elements are nodes without
// children (the element's ref, role, label, value, enabled, focused).
struct ActionEffect {
  std::int64_t settledMs = 0;  // waited after the action
  bool observed = false;       // anything at all was seen to change
  std::optional<FocusChange> focus;
  std::optional<TargetChange> target;
  std::vector<AxNode> windowsOpened, windowsClosed;
  // Windows still open whose title changed (a page that loaded, a
  // document saved under a new name), as they are now.
  std::vector<AxNode> windowsRetitled;
  // Notifications the application sent meanwhile: other elements changing.
  std::int64_t notifications = 0;
  // "no change observed" when nothing was; the answer never claims the
  // intended result.
  std::optional<std::string> warning;
};

struct ActionResult {
  bool ok = true;
  DispatchMethod method = DispatchMethod::accessibility;
  std::optional<ActionEffect> effect;
};

struct PingResult {
  std::int64_t protocolVersion = 3;
  std::string platform;
  std::string helperVersion;
};

struct StatusResult {
  bool installed = true;
  std::int64_t protocolVersion = 3;
  bool accessibilityTrusted = false;
  bool screenRecordingGranted = false;
  // Why nothing that needs the desktop can be used for now, while the helper
  // knows a passing reason (the display's connection is being re-established);
  // left out of the JSON otherwise.
  std::optional<std::string> message;
};

struct ObserveStatusResult {
  bool observing = false;
  std::vector<ObserveSession> sessions;
};

struct AxTreeResult {
  AppResult app;
  std::vector<AxNode> nodes;
  std::int64_t generation = 0;
  // Why the tree holds nothing but the application, and what to do; absent
  // (and left out of the JSON) otherwise.
  std::optional<std::string> notice;
  // Some of the tree was not read (the nodes say where); false is left out
  // of the JSON.
  bool truncated = false;
  // Windows the node limit left unread altogether; 0 is left out.
  std::int64_t windowsNotRead = 0;
};

struct AxTreeDiffResult {
  AppResult app;
  std::vector<AxNode> nodes;
  std::int64_t generation = 0;
  std::int64_t sinceGeneration = 0;
  bool baselineComparable = false;
  bool unchanged = false;
  std::optional<std::string> notice;  // as in AxTreeResult, when nodes were read
  bool truncated = false;             // as in AxTreeResult
  std::int64_t windowsNotRead = 0;    // as in AxTreeResult
};

struct FrontmostAppResult {
  std::string id;
  std::string name;
  Pid pid = 0;
  std::optional<std::string> title;
};

struct OpenApplicationResult {
  AppResult app;
  bool launched = false;
  bool frontmost = false;
};

struct CaptureResult {
  std::int64_t width = 0;
  std::int64_t height = 0;
  double scale = 1.0;
  std::string format = "png";
  std::string dataBase64;
  std::vector<Pid> excludedPids;
  CaptureDisplay display;
  // Processes asked to be left out whose windows the picture shows: the
  // window server cannot leave windows out (a Wayland compositor). Absent
  // when every one was left out.
  std::optional<std::vector<Pid>> notExcludedPids;
};

struct ClipboardReadResult {
  std::string text;
  std::int64_t length = 0;
  bool hasNonTextContent = false;
};

struct CursorResult {
  double x = 0;
  double y = 0;
};

struct SettleResult {
  bool settled = false;
  std::int64_t waitedMs = 0;
  SettleReason reason = SettleReason::quiescent;
  std::optional<std::int64_t> frameSamples;
  std::optional<std::int64_t> notifications;
};

struct ForceAccessibilityResult {
  bool applied = false;
  bool treePopulated = false;
  std::int64_t waitedMs = 0;
  std::int64_t rootNodeCount = 0;
};

using ListAppsResult = std::vector<AppResult>;

}  // namespace tessel
