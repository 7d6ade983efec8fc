#pragma once
// Element access helpers: batched attribute reads, values as text, the label
// the agent sees, frames, and the short names of roles and actions. None of
// these fails: a platform failure gives an empty or absent result. The one
// exception is helperError, whose job is to make the error a caller throws.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol.h"
#include "platform/accessibility.h"

namespace tessel {

// Every element the helper creates gets this messaging timeout.
inline constexpr double kMessagingTimeoutSeconds = 2.0;

using AttributeMap = std::map<std::string, platform::AxValue, std::less<>>;

namespace Ax {

// AXRole, AXTitle, AXDescription, AXValue: what an element says of itself.
const std::vector<std::string>& identityAttributes();

// The application element of pid with the helper's messaging timeout.
platform::AxElement application(platform::Accessibility& ax, Pid pid);

// The system-wide focused element, when the read succeeds and gives one.
std::optional<platform::AxElement> systemWideFocusedElement(platform::Accessibility& ax);

// One batched read. Empty when the call fails or answers a different number
// of values than names; a name given twice keeps the later value.
AttributeMap copyMultiple(platform::Accessibility& ax, const platform::AxElement& element,
                          const std::vector<std::string>& names);

std::vector<std::string> actions(platform::Accessibility& ax, const platform::AxElement& element);
std::vector<platform::AxElement> children(platform::Accessibility& ax, const platform::AxElement& element);
// A list of elements from a single attribute read; empty on any failure.
std::vector<platform::AxElement> elements(platform::Accessibility& ax, const platform::AxElement& element,
                                          const std::string& attribute);

// A value as text: text (empty counts as absent), numbers, Booleans,
// points "{x},{y}", sizes "{w}x{h}", ranges "{loc}+{len}"; else absent.
std::optional<std::string> string(const platform::AxValue& value);
std::optional<std::string> string(const AttributeMap& map, std::string_view name);

// Title, else description, else (static text only) the value.
std::optional<std::string> label(const AttributeMap& map, std::string_view rawRole);

// The frame from a position and a size value, both of the right kinds.
std::optional<Rect> rect(const platform::AxValue* position, const platform::AxValue* size);
std::optional<Rect> rect(const AttributeMap& map);  // AXPosition and AXSize

// Text an element shows, as the agent reads it: valid UTF-8, without the
// placeholders that stand for embedded elements (each is a node of its
// own), trimmed; absent when nothing is left.
std::optional<std::string> shownText(const std::string& raw);

// "AXStaticText" -> "staticText", "AXURL" -> "url", "AXHTMLContent" -> "htmlContent".
std::string normalizeName(std::string_view name);

// Shortest text that reads back as the same double; integral values keep
// a trailing ".0" ("12.0", "40.5").
std::string decimal(double value);

// The number the host's messages and logs give a failure: 0 for success,
// -25200 (failure) down to -25214 (notEnoughPrecision).
std::int32_t errorNumber(platform::AxError error);

// The name logs give a notification ("AXValueChanged").
std::string_view notificationName(platform::AxNotification notification);

}  // namespace Ax

// The single mapping from a platform error code to the error a caller
// throws: the message is the context followed by a fixed suffix.
HelperError helperError(platform::AxError code, std::string_view context);

}  // namespace tessel
