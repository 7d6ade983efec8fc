// The schemas made from the wire descriptions hold every result as the
// encoder writes it: objects closed (no member the schema does not name),
// required members there, types and enumeration names right, down through
// nested and recursive objects.

#include "front/mcp/wire_schema.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/json_encode.h"
#include "front/mcp/json_schema.h"

namespace tessel::front {
namespace {

using Json = nlohmann::json;

// Every object schema, definitions included, refuses members it does not name.
void close(Json& schema) {
  // Non-object nodes such as booleans or arrays are left as they are.
  if (!schema.is_object()) return;
  // Only schemas typed "object" are closed; the recursion reaches nested ones through properties,
  // $defs and items.
  if (schema.value("type", "") == "object") schema["additionalProperties"] = false;
  for (auto& [key, value] : schema.items()) {
    if (key == "properties" || key == "$defs") {
      for (auto& [name, sub] : value.items()) close(sub);
    } else if (key == "items") {
      close(value);
    }
  }
}

// Runs the real encoder and parses its text, so the schema check sees exactly what would go out; a
// failed encode is reported as a test failure.
template <class T>
Json encoded(const T& value) {
  wire::JsonOut out;
  wire::encode(out, value);
  EXPECT_TRUE(out.ok());
  return Json::parse(out.take());
}

// Uses a closed copy of the type's schema, so any member the encoder writes without a schema entry
// counts as a violation; nullopt means the value conforms.
template <class T>
std::optional<std::string> violation(const T& value) {
  Json schema = wireSchema<T>();
  close(schema);
  return schemaViolation(encoded(value), schema);
}

// Fills every optional member and nests children two levels deep, so the recursive node definition
// is checked at depth.
AxNode fullNode() {
  AxNode n;
  n.ref = "e1.2";
  n.role = "textField";
  n.label = "Name";
  n.value = "Ada";
  n.frame = Rect{1, 2, 3, 4};
  n.actions = {"press"};
  n.truncated = true;
  n.childrenNotRead = 4;
  n.childrenNotOnScreen = 90;
  n.showing = false;
  n.text = "Ada";
  n.textLength = 3;
  n.name = "Name";
  n.nameFrom = NameSource::labelledBy;
  AxNode child = n;
  n.children = {child, child};
  n.children[0].children = {child};
  return n;
}

// One case per result type, filled with optional members wherever possible so that each member's
// schema entry is exercised.
TEST(WireSchema, EncodedResultsFollowTheirSchemas) {
  ActionEffect effect;
  effect.settledMs = 40;
  effect.observed = true;
  effect.focus = FocusChange{std::nullopt, fullNode()};
  effect.target = TargetChange{fullNode(), fullNode()};
  effect.windowsOpened = {fullNode()};
  effect.windowsClosed = {fullNode()};
  effect.windowsRetitled = {fullNode()};
  effect.notifications = 2;
  effect.warning = "no change observed";
  // Aggregate initialisation: each value goes to the members in their declaration order in
  // AxTreeDiffResult.
  AxTreeDiffResult diff{{"org.x", "X", 4}, {fullNode()}, 5, 3, true, false, "notice", true, 2};
  struct Case {
    const char* what;
    std::function<std::optional<std::string>()> check;
  };
  const Case cases[] = {
      {"bare action", [] { return violation(ActionResult{}); }},
      {"action with every effect",
       [&] {
         return violation(ActionResult{true, DispatchMethod::synthesized, effect});
       }},
      {"tree",
       [] {
         return violation(AxTreeResult{{"org.x", "X", 4}, {fullNode()}, 5, "n", true, 1});
       }},
      {"diff", [&] { return violation(diff); }},
      {"capture",
       [] {
         return violation(CaptureResult{10, 20, 0.5, "png", "AAAA", {3}, {1, {0, 0, 10, 20}}, std::vector<Pid>{4}});
       }},
      {"settle",
       [] {
         return violation(SettleResult{false, 10, SettleReason::budgetExceeded, 4, 2});
       }},
      {"clipboard",
       [] {
         return violation(ClipboardReadResult{"x", 1, true});
       }},
      {"open",
       [] {
         return violation(OpenApplicationResult{{"a", "A", 1}, true, false});
       }},
      {"force",
       [] {
         return violation(ForceAccessibilityResult{true, true, 5, 7});
       }},
      {"cursor",
       [] {
         return violation(CursorResult{1.5, 2});
       }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.check(), std::nullopt) << c.what;
}

// Pins the required members of a node and the reason names exactly, in order.
TEST(WireSchema, SchemasRequireWhatIsAlwaysWrittenAndRefuseWrongValues) {
  Json node = wireSchema<AxTreeResult>()["$defs"]["node"];
  EXPECT_EQ(node["required"], Json({"ref", "role", "enabled", "focused"}));
  EXPECT_EQ(wireSchema<SettleResult>()["properties"]["reason"]["enum"],
            Json({"quiescent", "frameStable", "budgetExceeded", "notificationsUnavailable"}));

  Json schema = wireSchema<ActionResult>();
  // Hand-built objects unlike the encoder's output must be refused, even by an unclosed schema.
  EXPECT_NE(schemaViolation(Json{{"ok", true}, {"method", "typed"}}, schema), std::nullopt);
  EXPECT_NE(schemaViolation(Json{{"ok", true}}, schema), std::nullopt);
  // A node deep in a tree is checked through the definition it refers to.
  Json tree = encoded(AxTreeResult{{"org.x", "X", 4}, {fullNode()}, 5, std::nullopt, false, 0});
  // A wrong type three levels down must still be caught through the node definition.
  tree["nodes"][0]["children"][0]["children"][0]["enabled"] = "yes";
  EXPECT_NE(schemaViolation(tree, wireSchema<AxTreeResult>()), std::nullopt);
}

}  // namespace
}  // namespace tessel::front
