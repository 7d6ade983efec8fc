#pragma once
// Each wire object described once: its members in the order they are
// written, their JSON names, and when a member is left out. The one
// description drives the request decoder (json_decode.cpp), the response
// encoder (json_encode.cpp) and the JSON Schemas shown for results the MCP
// front passes on as they are (wire_schema.h), so the three cannot drift.
//
// Decoding: a std::optional member may be absent or null; any other member
// is required. Members not described are not on the wire (AxNode's
// childrenOnScreenOnly is for outlines only).

#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/protocol.h"

namespace tessel::wire {

// When an encoded member is left out.
enum class Omit {
  never,
  whenAbsent,  // an empty std::optional (the default for one)
  whenEmpty,   // an empty vector
  whenFalse,   // false is the usual case, not worth a member
  whenTrue,
  whenZero,
};

template <class T>
inline constexpr bool isOptional = false;
template <class T>
inline constexpr bool isOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool isVector = false;
template <class T>
inline constexpr bool isVector<std::vector<T>> = true;

template <class Owner, class M>
struct Member {
  using OwnerType = Owner;
  using Type = M;
  std::string_view name;
  M Owner::*pointer;
  Omit omit = Omit::never;
  // Written only when this holds of the owner (a member that means
  // something only beside another).
  bool (*onlyWith)(const Owner&) = nullptr;
  // Text known to need neither escaping nor UTF-8 repair (base64), copied
  // as it is.
  bool verbatim = false;

  constexpr Member leftOut(Omit when) const {
    Member m = *this;
    m.omit = when;
    return m;
  }
  constexpr Member onlyWhen(bool (*holds)(const Owner&)) const {
    Member m = *this;
    m.onlyWith = holds;
    return m;
  }
  constexpr Member asVerbatim() const {
    Member m = *this;
    m.verbatim = true;
    return m;
  }
  // Always there when encoded (what a schema lists as required).
  constexpr bool alwaysWritten() const { return omit == Omit::never && onlyWith == nullptr; }

  bool written(const Owner& owner) const {
    if (onlyWith != nullptr && !onlyWith(owner)) return false;
    const M& v = owner.*pointer;
    if constexpr (isOptional<M>) {
      if (!v) return false;
    }
    switch (omit) {
      case Omit::never:
      case Omit::whenAbsent:
        return true;
      case Omit::whenEmpty:
        if constexpr (requires { v.empty(); }) return !v.empty();
        return true;
      case Omit::whenFalse:
        if constexpr (std::is_same_v<M, bool>) return v;
        return true;
      case Omit::whenTrue:
        if constexpr (std::is_same_v<M, bool>) return !v;
        return true;
      case Omit::whenZero:
        if constexpr (std::is_arithmetic_v<M>) return v != 0;
        return true;
    }
    return true;
  }
};

template <class Owner, class M>
constexpr Member<Owner, M> member(std::string_view name, M Owner::*pointer) {
  return Member<Owner, M>{name, pointer, isOptional<M> ? Omit::whenAbsent : Omit::never};
}

// Specialised for each wire object: `static constexpr auto members` is a
// tuple of Member; `schemaName`, where present, names the object's schema
// definition (an object that holds objects of its own kind).
template <class T>
struct Shape;

template <class T>
concept Described = requires {
  Shape<T>::members;
};

template <class T, class F>
constexpr void forEachMember(F&& f) {
  std::apply([&](const auto&... m) { (f(m), ...); }, Shape<T>::members);
}

// ------------------------------------------------------------- objects ---

template <>
struct Shape<Rect> {
  static constexpr auto members = std::tuple{member("x", &Rect::x), member("y", &Rect::y),
                                             member("width", &Rect::width), member("height", &Rect::height)};
};

template <>
struct Shape<AppResult> {
  static constexpr auto members =
      std::tuple{member("id", &AppResult::id), member("name", &AppResult::name), member("pid", &AppResult::pid)};
};

template <>
struct Shape<AxNode> {
  static constexpr std::string_view schemaName = "node";
  static constexpr auto members = std::tuple{
      member("ref", &AxNode::ref),
      member("role", &AxNode::role),
      member("label", &AxNode::label),
      member("value", &AxNode::value),
      member("enabled", &AxNode::enabled),
      member("focused", &AxNode::focused),
      member("frame", &AxNode::frame),
      member("actions", &AxNode::actions).leftOut(Omit::whenEmpty),
      member("children", &AxNode::children).leftOut(Omit::whenEmpty),
      member("truncated", &AxNode::truncated).leftOut(Omit::whenFalse),
      member("childrenNotRead", &AxNode::childrenNotRead).onlyWhen([](const AxNode& n) { return n.truncated; }),
      member("childrenNotOnScreen", &AxNode::childrenNotOnScreen),
      member("showing", &AxNode::showing).leftOut(Omit::whenTrue),
      member("text", &AxNode::text),
      member("textLength", &AxNode::textLength),
      member("name", &AxNode::name),
      member("nameFrom", &AxNode::nameFrom),
  };
};

template <>
struct Shape<CaptureDisplay> {
  static constexpr auto members =
      std::tuple{member("displayId", &CaptureDisplay::displayId), member("bounds", &CaptureDisplay::bounds)};
};

template <>
struct Shape<ObserveSession> {
  static constexpr auto members = std::tuple{
      member("pid", &ObserveSession::pid),
      member("appId", &ObserveSession::appId),
      member("startedAt", &ObserveSession::startedAt),
      member("stopAtMs", &ObserveSession::stopAtMs),
      member("intervalMs", &ObserveSession::intervalMs),
      member("content", &ObserveSession::content),
      member("samples", &ObserveSession::samples),
  };
};

// ---------------------------------------------------------- parameters ---

template <>
struct Shape<ClickParams> {
  static constexpr auto members = std::tuple{
      member("target", &ClickParams::target),       member("button", &ClickParams::button),
      member("modifiers", &ClickParams::modifiers), member("clickCount", &ClickParams::clickCount),
      member("option", &ClickParams::option),
  };
};

template <>
struct Shape<TypeParams> {
  static constexpr auto members = std::tuple{member("text", &TypeParams::text), member("target", &TypeParams::target)};
};

template <>
struct Shape<KeyParams> {
  static constexpr auto members =
      std::tuple{member("chord", &KeyParams::chord), member("repeatCount", &KeyParams::repeatCount)};
};

template <>
struct Shape<ScrollParams> {
  static constexpr auto members =
      std::tuple{member("target", &ScrollParams::target), member("direction", &ScrollParams::direction),
                 member("amount", &ScrollParams::amount)};
};

template <>
struct Shape<DragParams> {
  static constexpr auto members = std::tuple{
      member("from", &DragParams::from),
      member("to", &DragParams::to),
      member("button", &DragParams::button),
      member("modifiers", &DragParams::modifiers),
      member("durationMs", &DragParams::durationMs),
  };
};

template <>
struct Shape<MouseMoveParams> {
  static constexpr auto members =
      std::tuple{member("target", &MouseMoveParams::target), member("settleMs", &MouseMoveParams::settleMs)};
};

template <>
struct Shape<CaptureParams> {
  static constexpr auto members =
      std::tuple{member("displayId", &CaptureParams::displayId), member("maxLongEdge", &CaptureParams::maxLongEdge),
                 member("excludePids", &CaptureParams::excludePids)};
};

template <>
struct Shape<ClipboardWriteParams> {
  static constexpr auto members = std::tuple{member("text", &ClipboardWriteParams::text)};
};

template <>
struct Shape<OpenApplicationParams> {
  static constexpr auto members =
      std::tuple{member("app", &OpenApplicationParams::app), member("waitMs", &OpenApplicationParams::waitMs)};
};

template <>
struct Shape<AxTreeParams> {
  static constexpr auto members =
      std::tuple{member("pid", &AxTreeParams::pid), member("maxDepth", &AxTreeParams::maxDepth),
                 member("ref", &AxTreeParams::ref)};
};

template <>
struct Shape<AxTreeDiffParams> {
  static constexpr auto members =
      std::tuple{member("pid", &AxTreeDiffParams::pid), member("maxDepth", &AxTreeDiffParams::maxDepth),
                 member("sinceGeneration", &AxTreeDiffParams::sinceGeneration)};
};

template <>
struct Shape<SettleParams> {
  static constexpr auto members = std::tuple{
      member("pid", &SettleParams::pid),
      member("timeoutMs", &SettleParams::timeoutMs),
      member("quietPeriodMs", &SettleParams::quietPeriodMs),
      member("requireFrameStability", &SettleParams::requireFrameStability),
  };
};

template <>
struct Shape<ForceAccessibilityParams> {
  static constexpr auto members = std::tuple{member("pid", &ForceAccessibilityParams::pid),
                                             member("timeoutMs", &ForceAccessibilityParams::timeoutMs)};
};

template <>
struct Shape<ObserveStartParams> {
  static constexpr auto members = std::tuple{
      member("pid", &ObserveStartParams::pid),
      member("appId", &ObserveStartParams::appId),
      member("intervalMs", &ObserveStartParams::intervalMs),
      member("stopAtMs", &ObserveStartParams::stopAtMs),
      member("content", &ObserveStartParams::content),
      member("maxLongEdge", &ObserveStartParams::maxLongEdge),
      member("excludePids", &ObserveStartParams::excludePids),
  };
};

template <>
struct Shape<ObserveStopParams> {
  static constexpr auto members = std::tuple{member("pid", &ObserveStopParams::pid)};
};

// -------------------------------------------------------------- results ---

template <>
struct Shape<FocusChange> {
  static constexpr auto members = std::tuple{member("from", &FocusChange::from), member("to", &FocusChange::to)};
};

template <>
struct Shape<TargetChange> {
  static constexpr auto members =
      std::tuple{member("before", &TargetChange::before), member("after", &TargetChange::after)};
};

template <>
struct Shape<ActionEffect> {
  static constexpr auto members = std::tuple{
      member("settledMs", &ActionEffect::settledMs),
      member("observed", &ActionEffect::observed),
      member("focus", &ActionEffect::focus),
      member("target", &ActionEffect::target),
      member("windowsOpened", &ActionEffect::windowsOpened).leftOut(Omit::whenEmpty),
      member("windowsClosed", &ActionEffect::windowsClosed).leftOut(Omit::whenEmpty),
      member("windowsRetitled", &ActionEffect::windowsRetitled).leftOut(Omit::whenEmpty),
      member("notifications", &ActionEffect::notifications),
      member("warning", &ActionEffect::warning),
  };
};

template <>
struct Shape<ActionResult> {
  static constexpr auto members = std::tuple{member("ok", &ActionResult::ok), member("method", &ActionResult::method),
                                             member("effect", &ActionResult::effect)};
};

template <>
struct Shape<PingResult> {
  static constexpr auto members =
      std::tuple{member("protocolVersion", &PingResult::protocolVersion), member("platform", &PingResult::platform),
                 member("helperVersion", &PingResult::helperVersion)};
};

template <>
struct Shape<StatusResult> {
  static constexpr auto members = std::tuple{
      member("installed", &StatusResult::installed),
      member("protocolVersion", &StatusResult::protocolVersion),
      member("accessibilityTrusted", &StatusResult::accessibilityTrusted),
      member("screenRecordingGranted", &StatusResult::screenRecordingGranted),
      member("message", &StatusResult::message),
  };
};

template <>
struct Shape<ObserveStatusResult> {
  static constexpr auto members = std::tuple{member("observing", &ObserveStatusResult::observing),
                                             member("sessions", &ObserveStatusResult::sessions)};
};

template <>
struct Shape<AxTreeResult> {
  static constexpr auto members = std::tuple{
      member("app", &AxTreeResult::app),
      member("nodes", &AxTreeResult::nodes),
      member("generation", &AxTreeResult::generation),
      member("notice", &AxTreeResult::notice),
      member("truncated", &AxTreeResult::truncated).leftOut(Omit::whenFalse),
      member("windowsNotRead", &AxTreeResult::windowsNotRead).leftOut(Omit::whenZero),
  };
};

template <>
struct Shape<AxTreeDiffResult> {
  static constexpr auto members = std::tuple{
      member("app", &AxTreeDiffResult::app),
      member("nodes", &AxTreeDiffResult::nodes),
      member("generation", &AxTreeDiffResult::generation),
      member("sinceGeneration", &AxTreeDiffResult::sinceGeneration),
      member("baselineComparable", &AxTreeDiffResult::baselineComparable),
      member("unchanged", &AxTreeDiffResult::unchanged),
      member("notice", &AxTreeDiffResult::notice),
      member("truncated", &AxTreeDiffResult::truncated).leftOut(Omit::whenFalse),
      member("windowsNotRead", &AxTreeDiffResult::windowsNotRead).leftOut(Omit::whenZero),
  };
};

template <>
struct Shape<FrontmostAppResult> {
  static constexpr auto members =
      std::tuple{member("id", &FrontmostAppResult::id), member("name", &FrontmostAppResult::name),
                 member("pid", &FrontmostAppResult::pid), member("title", &FrontmostAppResult::title)};
};

template <>
struct Shape<OpenApplicationResult> {
  static constexpr auto members =
      std::tuple{member("app", &OpenApplicationResult::app), member("launched", &OpenApplicationResult::launched),
                 member("frontmost", &OpenApplicationResult::frontmost)};
};

template <>
struct Shape<CaptureResult> {
  static constexpr auto members = std::tuple{
      member("width", &CaptureResult::width),
      member("height", &CaptureResult::height),
      member("scale", &CaptureResult::scale),
      member("format", &CaptureResult::format),
      member("dataBase64", &CaptureResult::dataBase64).asVerbatim(),
      member("excludedPids", &CaptureResult::excludedPids),
      member("notExcludedPids", &CaptureResult::notExcludedPids),
      member("display", &CaptureResult::display),
  };
};

template <>
struct Shape<ClipboardReadResult> {
  static constexpr auto members =
      std::tuple{member("text", &ClipboardReadResult::text), member("length", &ClipboardReadResult::length),
                 member("hasNonTextContent", &ClipboardReadResult::hasNonTextContent)};
};

template <>
struct Shape<CursorResult> {
  static constexpr auto members = std::tuple{member("x", &CursorResult::x), member("y", &CursorResult::y)};
};

template <>
struct Shape<SettleResult> {
  static constexpr auto members = std::tuple{
      member("settled", &SettleResult::settled),
      member("waitedMs", &SettleResult::waitedMs),
      member("reason", &SettleResult::reason),
      member("frameSamples", &SettleResult::frameSamples),
      member("notifications", &SettleResult::notifications),
  };
};

template <>
struct Shape<ForceAccessibilityResult> {
  static constexpr auto members = std::tuple{
      member("applied", &ForceAccessibilityResult::applied),
      member("treePopulated", &ForceAccessibilityResult::treePopulated),
      member("waitedMs", &ForceAccessibilityResult::waitedMs),
      member("rootNodeCount", &ForceAccessibilityResult::rootNodeCount),
  };
};

}  // namespace tessel::wire
