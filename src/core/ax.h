#pragma once
// Element access helpers: batched attribute reads, values as text, the label
// the agent sees, frames, and the host's names of roles, actions and
// attributes. None of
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

using AttributeMap = std::map<platform::AxAttribute, platform::AxValue>;

namespace Ax {

// Role, title, description and value: what an element says of itself.
const std::vector<platform::AxAttribute>& identityAttributes();

// The application element of pid with the helper's messaging timeout.
platform::AxElement application(platform::Accessibility& ax, Pid pid);

// The system-wide focused element, when the read succeeds and gives one.
std::optional<platform::AxElement> systemWideFocusedElement(platform::Accessibility& ax);

// One batched read. Empty when the call fails or answers a different number
// of values than attributes; one given twice keeps the later value.
AttributeMap copyMultiple(platform::Accessibility& ax, const platform::AxElement& element,
                          const std::vector<platform::AxAttribute>& attributes);

std::vector<platform::AxAction> actions(platform::Accessibility& ax, const platform::AxElement& element);
std::vector<platform::AxElement> children(platform::Accessibility& ax, const platform::AxElement& element);
// A list of elements from a single attribute read; empty on any failure.
std::vector<platform::AxElement> elements(platform::Accessibility& ax, const platform::AxElement& element,
                                          platform::AxAttribute attribute);
// Whether the actions hold one of that kind.
bool offers(const std::vector<platform::AxAction>& actions, platform::AxActionKind kind);

// A value as text: text (empty counts as absent), numbers, Booleans,
// points "{x},{y}", sizes "{w}x{h}", ranges "{loc}+{len}"; else absent.
std::optional<std::string> string(const platform::AxValue& value);
std::optional<std::string> string(const AttributeMap& map, platform::AxAttribute attribute);

// The role the map's role attribute holds; null when it holds none (the
// read failed, or the element says it has no role).
const platform::AxRole* role(const AttributeMap& map);

// Title, else description, else (static text only) the value.
std::optional<std::string> label(const platform::AxValue& title, const platform::AxValue& description,
                                 const platform::AxValue& value, const platform::AxRole& role);
std::optional<std::string> label(const AttributeMap& map, const platform::AxRole& role);

// The frame from a position and a size value, both of the right kinds.
std::optional<Rect> rect(const platform::AxValue* position, const platform::AxValue* size);
std::optional<Rect> rect(const AttributeMap& map);  // position and size

// Text an element shows, as the agent reads it: valid UTF-8, without the
// placeholders that stand for embedded elements (each is a node of its
// own), trimmed; absent when nothing is left.
std::optional<std::string> shownText(const std::string& raw);

// Shortest text that reads back as the same double; integral values keep
// a trailing ".0" ("12.0", "40.5").
std::string decimal(double value);

// ---- names (ax_names.cpp) ----
// The host's names of the seam's words, made here and nowhere else.

// As messages and logs give them: "AXButton", "AXPress", "AXFocused". A
// role or action outside the lists keeps a name the platform already
// gives in this form ("AXSheet"); a toolkit's words become "AX" and the
// words in upper camel case ("tree item" -> "AXTreeItem").
std::string name(const platform::AxRole& role);
std::string name(const platform::AxAction& action);
std::string_view name(platform::AxAttribute attribute);

// As a tree's nodes give them: the name above, normalized ("staticText",
// "showMenu").
std::string wireName(const platform::AxRole& role);
std::string wireName(const platform::AxAction& action);

// "AXStaticText" -> "staticText", "AXURL" -> "url", "AXHTMLContent" -> "htmlContent".
std::string normalizeName(std::string_view name);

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
