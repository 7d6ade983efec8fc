/*
 * Turns raw accessibility values into what the rest of the helper uses: text for values, the label
 * an element shows, frames, the visible text with embedded-object placeholders removed, and one
 * mapping from platform error codes to thrown HelperErrors. The element getters set the shared
 * messaging timeout on each element they create, so a slow application cannot stall a read beyond
 * it. The readers catch every failure and return an empty or absent result.
 */
#include "core/ax.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace tessel {

using platform::AxAttribute;
using platform::AxElement;
using platform::AxValue;

namespace Ax {

const std::vector<AxAttribute>& identityAttributes() {
  static const std::vector<AxAttribute> names = {AxAttribute::role, AxAttribute::title, AxAttribute::description,
                                                 AxAttribute::value};
  return names;
}

AxElement application(platform::Accessibility& ax, Pid pid) {
  AxElement app = ax.applicationElement(pid);
  // Any read on the application element or its descendants then gives up after
  // kMessagingTimeoutSeconds rather than waiting indefinitely.
  ax.setMessagingTimeout(app, kMessagingTimeoutSeconds);
  return app;
}

std::optional<AxElement> systemWideFocusedElement(platform::Accessibility& ax) {
  AxElement system = ax.systemWideElement();
  ax.setMessagingTimeout(system, kMessagingTimeoutSeconds);
  auto r = ax.copyAttributeValue(system, AxAttribute::focusedUIElement);
  if (!r.ok()) return std::nullopt;
  if (auto* e = std::get_if<AxElement>(&r.value()); e && !e->isNull()) return *e;
  return std::nullopt;
}

AttributeMap copyMultiple(platform::Accessibility& ax, const AxElement& element,
                          const std::vector<AxAttribute>& attributes) {
  AttributeMap map;
  auto values = ax.copyMultipleAttributeValues(element, attributes);
  // Pairing is positional, so a short or long answer would attach values to the wrong attributes
  // and is discarded whole instead.
  if (!values || values->size() != attributes.size()) return map;
  for (std::size_t i = 0; i < attributes.size(); ++i) map[attributes[i]] = std::move((*values)[i]);
  return map;
}

std::vector<platform::AxAction> actions(platform::Accessibility& ax, const AxElement& element) {
  auto r = ax.copyActionNames(element);
  if (!r.ok()) return {};
  return std::move(r.value());
}

bool offers(const std::vector<platform::AxAction>& actions, platform::AxActionKind kind) {
  return std::any_of(actions.begin(), actions.end(), [kind](const platform::AxAction& a) { return a == kind; });
}

std::vector<AxElement> elements(platform::Accessibility& ax, const AxElement& element, AxAttribute attribute) {
  auto r = ax.copyAttributeValue(element, attribute);
  if (!r.ok()) return {};
  // A value of any other kind, such as a single element, gives an empty list just like a failed
  // read.
  if (auto* list = std::get_if<std::vector<AxElement>>(&r.value())) return *list;
  return {};
}

std::vector<AxElement> children(platform::Accessibility& ax, const AxElement& element) {
  return elements(ax, element, AxAttribute::children);
}

std::string decimal(double value) {
  char buf[64];
  // std::to_chars without a format gives the shortest text that reads back to the same double.
  // Sixty-four bytes holds any such text.
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, res.ptr);
  // For example, 12 prints "12" and becomes "12.0", 40.5 is kept as is, and 1e+20 is kept because
  // of its 'e'. "inf" and "nan" are left without a suffix.
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

namespace {

std::string numberText(const platform::AxNumber& n) {
  if (n.integral) return std::to_string(n.integer);
  double v = n.real;
  // Integral values print without a fraction, as the platform's own
  // description of a number does ("3", not "3.0").
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.2e18) return std::to_string(static_cast<long long>(v));
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

}  // namespace

std::optional<std::string> string(const AxValue& value) {
  return std::visit(
      [](const auto& v) -> std::optional<std::string> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // An empty string counts as absent, so label falls through from an empty title to the
          // description.
          if (v.empty()) return std::nullopt;
          return v;
        } else if constexpr (std::is_same_v<T, platform::AxNumber>) {
          return numberText(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return std::string(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, platform::AxPoint>) {
          return decimal(v.x) + "," + decimal(v.y);
        } else if constexpr (std::is_same_v<T, platform::AxSize>) {
          return decimal(v.width) + "x" + decimal(v.height);
        } else if constexpr (std::is_same_v<T, platform::AxRange>) {
          return std::to_string(v.location) + "+" + std::to_string(v.length);
        } else {
          return std::nullopt;  // absent, element(s), rectangle, error, role
        }
      },
      value);
}

std::optional<std::string> string(const AttributeMap& map, AxAttribute attribute) {
  auto it = map.find(attribute);
  if (it == map.end()) return std::nullopt;
  return string(it->second);
}

const platform::AxRole* role(const AttributeMap& map) {
  auto it = map.find(AxAttribute::role);
  // The pointer points into the map and stays valid only while the map entry does.
  return it == map.end() ? nullptr : std::get_if<platform::AxRole>(&it->second);
}

std::optional<std::string> label(const AxValue& title, const AxValue& description, const AxValue& value,
                                 const platform::AxRole& role) {
  if (auto t = string(title)) return t;
  if (auto d = string(description)) return d;
  // Only static text falls back to its value. A button whose only text is its value gets no label,
  // while static text with the value "Hello" gets "Hello".
  if (role == platform::AxRoles::staticText) return string(value);
  return std::nullopt;
}

std::optional<std::string> label(const AttributeMap& map, const platform::AxRole& role) {
  // Missing attributes are read as this one static, default-constructed value, so the reference
  // that `at` returns never dangles.
  static const AxValue absent;
  auto at = [&](AxAttribute a) -> const AxValue& {
    auto it = map.find(a);
    return it == map.end() ? absent : it->second;
  };
  return label(at(AxAttribute::title), at(AxAttribute::description), at(AxAttribute::value), role);
}

std::optional<Rect> rect(const AxValue* position, const AxValue* size) {
  if (!position || !size) return std::nullopt;
  auto* p = std::get_if<platform::AxPoint>(position);
  auto* s = std::get_if<platform::AxSize>(size);
  if (!p || !s) return std::nullopt;
  // The frame is taken as it is, with no check for a negative or zero size.
  return Rect{p->x, p->y, s->width, s->height};
}

std::optional<Rect> rect(const AttributeMap& map) {
  auto p = map.find(AxAttribute::position);
  auto s = map.find(AxAttribute::size);
  return rect(p == map.end() ? nullptr : &p->second, s == map.end() ? nullptr : &s->second);
}

std::optional<std::string> shownText(const std::string& raw) {
  // Sanitising first means utf8Next walks only valid sequences.
  std::string clean = sanitizedUtf8(raw);
  std::string out;
  out.reserve(clean.size());
  for (std::size_t i = 0; i < clean.size();) {
    auto step = utf8Next(clean, i);
    // U+FFFC stands in for an embedded element. It is dropped, and the space before it is removed
    // only when a space also follows it.
    if (step.codePoint != U'\uFFFC') {
      out.append(clean, i, step.length);
    } else if (!out.empty() && out.back() == ' ' && i + step.length < clean.size() && clean[i + step.length] == ' ') {
      // "a <link> b" reads "a b", not "a  b".
      out.pop_back();
    }
    i += step.length;
  }
  auto space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  std::size_t first = 0, last = out.size();
  while (first < last && space(out[first])) ++first;
  while (last > first && space(out[last - 1])) --last;
  // Text that is only whitespace or placeholders comes back as absent.
  if (first == last) return std::nullopt;
  return out.substr(first, last - first);
}

}  // namespace Ax

HelperError helperError(platform::AxError code, std::string_view context) {
  namespace E = platform::AxErrors;
  std::string c(context);
  switch (code) {
    case E::illegalArgument:
    case E::notEnoughPrecision:
      return HelperError(ErrorCode::internalError, c + ": illegal argument");
    case E::attributeUnsupported:
    case E::actionUnsupported:
    case E::noValue:
      return HelperError(ErrorCode::targetNotFound, c + ": the element does not support that operation");
    case E::apiDisabled:
    case E::notImplemented:
      return HelperError(ErrorCode::accessibilityNotTrusted,
                         c + ": the Accessibility API is unavailable for this process");
    case E::cannotComplete:
      // Of all the mappings, this is the only error constructed with true as its third argument.
      return HelperError(ErrorCode::timeout, c + ": the application did not respond in time", true);
    case E::invalidUIElement:
    case E::invalidUIElementObserver:
      // A stale element maps to refStale, and the message tells the agent to re-read the screen
      // rather than retry the same ref.
      return HelperError(ErrorCode::refStale, c + ": the element no longer exists \u2014 re-read the screen");
    case E::success:
      return HelperError(ErrorCode::internalError, c + ": reported success on a failure path");
    default:
      // Any other code keeps its platform number in the message, from errorNumber.
      return HelperError(ErrorCode::internalError, c + ": AXError " + std::to_string(Ax::errorNumber(code)));
  }
}

}  // namespace tessel
