#include "core/ax.h"

#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace tessel {

using platform::AxElement;
using platform::AxValue;

namespace Ax {

const std::vector<std::string>& identityAttributes() {
  static const std::vector<std::string> names = {"AXRole", "AXTitle", "AXDescription", "AXValue"};
  return names;
}

AxElement application(platform::Accessibility& ax, Pid pid) {
  AxElement app = ax.applicationElement(pid);
  ax.setMessagingTimeout(app, kMessagingTimeoutSeconds);
  return app;
}

std::optional<AxElement> systemWideFocusedElement(platform::Accessibility& ax) {
  AxElement system = ax.systemWideElement();
  ax.setMessagingTimeout(system, kMessagingTimeoutSeconds);
  auto r = ax.copyAttributeValue(system, "AXFocusedUIElement");
  if (!r.ok()) return std::nullopt;
  if (auto* e = std::get_if<AxElement>(&r.value()); e && !e->isNull()) return *e;
  return std::nullopt;
}

AttributeMap copyMultiple(platform::Accessibility& ax, const AxElement& element,
                          const std::vector<std::string>& names) {
  AttributeMap map;
  auto values = ax.copyMultipleAttributeValues(element, names);
  if (!values || values->size() != names.size()) return map;
  for (std::size_t i = 0; i < names.size(); ++i) map[names[i]] = std::move((*values)[i]);
  return map;
}

std::vector<std::string> actions(platform::Accessibility& ax, const AxElement& element) {
  auto r = ax.copyActionNames(element);
  if (!r.ok()) return {};
  return r.value();
}

std::vector<AxElement> elements(platform::Accessibility& ax, const AxElement& element, const std::string& attribute) {
  auto r = ax.copyAttributeValue(element, attribute);
  if (!r.ok()) return {};
  if (auto* list = std::get_if<std::vector<AxElement>>(&r.value())) return *list;
  return {};
}

std::vector<AxElement> children(platform::Accessibility& ax, const AxElement& element) {
  return elements(ax, element, "AXChildren");
}

std::string decimal(double value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, res.ptr);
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
          return std::nullopt;  // absent, element(s), rectangle, error
        }
      },
      value);
}

std::optional<std::string> string(const AttributeMap& map, std::string_view name) {
  auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return string(it->second);
}

std::optional<std::string> label(const AttributeMap& map, std::string_view rawRole) {
  if (auto t = string(map, "AXTitle")) return t;
  if (auto d = string(map, "AXDescription")) return d;
  if (rawRole == "AXStaticText") return string(map, "AXValue");
  return std::nullopt;
}

std::optional<Rect> rect(const AxValue* position, const AxValue* size) {
  if (!position || !size) return std::nullopt;
  auto* p = std::get_if<platform::AxPoint>(position);
  auto* s = std::get_if<platform::AxSize>(size);
  if (!p || !s) return std::nullopt;
  return Rect{p->x, p->y, s->width, s->height};
}

std::optional<Rect> rect(const AttributeMap& map) {
  auto p = map.find("AXPosition");
  auto s = map.find("AXSize");
  return rect(p == map.end() ? nullptr : &p->second, s == map.end() ? nullptr : &s->second);
}

std::optional<std::string> shownText(const std::string& raw) {
  std::string clean = sanitizedUtf8(raw);
  std::string out;
  out.reserve(clean.size());
  for (std::size_t i = 0; i < clean.size();) {
    auto step = utf8Next(clean, i);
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
  if (first == last) return std::nullopt;
  return out.substr(first, last - first);
}

std::string normalizeName(std::string_view name) {
  // Role and action names are ASCII identifiers; letters outside ASCII count
  // as neither upper nor lower case here.
  auto isUpper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  std::string_view rest = name;
  if (rest.substr(0, 2) == "AX") rest.remove_prefix(2);
  if (rest.empty()) return std::string(name);
  std::string out;
  if (rest.size() >= 2 && isUpper(rest[0]) && isUpper(rest[1])) {
    std::size_t i = 0;
    while (i < rest.size() && isUpper(rest[i])) ++i;
    std::size_t split = i < rest.size() ? i - 1 : rest.size();
    for (std::size_t k = 0; k < split; ++k) out += lower(rest[k]);
    out.append(rest.substr(split));
    return out;
  }
  out += lower(rest[0]);
  out.append(rest.substr(1));
  return out;
}

}  // namespace Ax

namespace Ax {
std::string_view notificationName(platform::AxNotification notification) {
  static constexpr std::string_view names[] = {
      "AXCreated",
      "AXUIElementDestroyed",
      "AXValueChanged",
      "AXTitleChanged",
      "AXLayoutChanged",
      "AXWindowCreated",
      "AXWindowMoved",
      "AXWindowResized",
      "AXWindowMiniaturized",
      "AXWindowDeminiaturized",
      "AXMainWindowChanged",
      "AXFocusedWindowChanged",
      "AXFocusedUIElementChanged",
      "AXSelectedChildrenChanged",
      "AXSelectedRowsChanged",
      "AXRowCountChanged",
      "AXSelectedTextChanged",
      "AXSheetCreated",
      "AXDrawerCreated",
      "AXMenuOpened",
      "AXMenuClosed",
  };
  auto i = static_cast<std::size_t>(notification);
  return i < std::size(names) ? names[i] : "AXUnknownNotification";
}

std::int32_t errorNumber(platform::AxError error) {
  if (error == platform::AxError::success) return 0;
  return -25199 - static_cast<std::int32_t>(error);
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
      return HelperError(ErrorCode::timeout, c + ": the application did not respond in time", true);
    case E::invalidUIElement:
    case E::invalidUIElementObserver:
      return HelperError(ErrorCode::refStale, c + ": the element no longer exists \u2014 re-read the screen");
    case E::success:
      return HelperError(ErrorCode::internalError, c + ": reported success on a failure path");
    default:
      return HelperError(ErrorCode::internalError, c + ": AXError " + std::to_string(Ax::errorNumber(code)));
  }
}

}  // namespace tessel
