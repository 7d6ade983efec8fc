// The tools as tools/list shows them: each one's name, title, the
// description a model reads, and the schemas its arguments are checked
// against and its structured result follows. What the tools do is in
// mcp_tools.cpp.

#include "front/mcp/mcp_tools.h"

#include <algorithm>

#include <string>
#include <utility>

#include "front/mcp/wire_schema.h"

namespace tessel::front {

using Json = nlohmann::json;

namespace {

// A fragment of properties, without braces or a leading comma, that is spliced into object() with
// more members appended after a comma. None of its members is listed as required.
const char* kTargetProperties = R"(
  "ref": {"type": "string", "description": "A ref from the latest snapshot, such as e1.5. Preferred over a point."},
  "x": {"type": "number", "description": "Horizontal position in pixels of the latest screenshot (with y, instead of ref)."},
  "y": {"type": "number", "description": "Vertical position in pixels of the latest screenshot (with x, instead of ref)."},
  "element": {"type": "string", "description": "What the target is, in a few words (for example \"Save button\"); shown to the user."})";

// What an action answers: the host protocol's action result.
Json actionOutput() {
  // The schema is generated from the host result type; operator[] sets the description on its
  // effect property, creating that member if the generated schema lacks it.
  Json out = wireSchema<ActionResult>();
  out["properties"]["effect"]["description"] =
      "What was seen to change in the application between just before the action and a short settle after it.";
  return out;
}

// A snapshot answers a tree read, or with since the changes after an
// earlier one: the members of both, those of both always there required.
Json treeOutput() {
  // A snapshot may answer in either shape, so the output schema holds the members of both.
  Json out = wireSchema<AxTreeResult>();
  Json diff = wireSchema<AxTreeDiffResult>();
  // Members with the same name take the diff's schema.
  for (auto& [name, property] : diff["properties"].items()) out["properties"][name] = property;
  // required becomes the names both require: with tree {a, b} and diff {b, c}, only b stays
  // required.
  Json required = Json::array();
  for (const auto& name : out["required"])
    if (std::find(diff["required"].begin(), diff["required"].end(), name) != diff["required"].end())
      required.push_back(name);
  out["required"] = required;
  return out;
}

// A screenshot answers the capture result without its image (the image is
// the tool's content).
Json screenshotOutput() {
  Json out = wireSchema<CaptureResult>();
  // The image travels as an image content item, so it is dropped from both properties and
  // required.
  out["properties"].erase("dataBase64");
  auto& required = out["required"];
  // Erase-remove on the JSON array; each element is compared with the string dataBase64.
  required.erase(std::remove(required.begin(), required.end(), "dataBase64"), required.end());
  return out;
}

// The pointer in screen pixels and, after a screenshot, in its pixels.
Json pointerOutput() {
  Json out = wireSchema<CursorResult>();
  // Added as optional numbers, not required, since they exist only after a screenshot.
  out["properties"]["imageX"] = {{"type", "number"}};
  out["properties"]["imageY"] = {{"type", "number"}};
  return out;
}

}  // namespace

// Builds the whole catalogue once: every tool goes into tools_ in the order it is added, then
// list_ is derived from tools_.
McpTools::McpTools(Context& context) : context_(context) {
  // Wraps a properties fragment in a closed object schema. required is itself a fragment of quoted
  // names: "text" becomes "required": ["text"], and an empty one leaves the key out. Json::parse
  // throws on a malformed fragment, so a bad one fails here at construction.
  auto object = [](const std::string& properties, const std::string& required = "") {
    return Json::parse(R"({"type": "object", "properties": {)" + properties + "}" +
                       (required.empty() ? "" : R"(, "required": [)" + required + "]") +
                       R"(, "additionalProperties": false})");
  };
  // Shared by the tools that target one application. It has no leading or trailing comma, so
  // callers append a fragment that starts with a comma.
  const std::string pid =
      R"("pid": {"type": "integer", "minimum": 1, "description": "The application's process id (list_apps); the frontmost application when left out."})";
  // A tool is its texts, the readOnly flag shown as readOnlyHint, both schemas and the member
  // handler to call.
  auto add = [&](std::string name, std::string title, std::string description, bool readOnly, Json input, Json output,
                 Handler handler) {
    // The strings and schemas are moved in; the handler pointer is copied.
    tools_.push_back(Tool{std::move(name), std::move(title), std::move(description), readOnly, std::move(input),
                          std::move(output), handler});
  };

  // No arguments: object("") accepts only an empty object.
  add("status", "Desktop status",
      "Whether the helper can work on this desktop: accessibility (reading and operating applications), screen "
      "capture, the displays, and which desktop it is (the real one or a scripted scene). Call it first when "
      "something fails for no clear reason.",
      true, object(""),
      Json::parse(
          R"({"type": "object", "properties": {"installed": {"type": "boolean"}, "protocolVersion": {"type": "integer"},
        "accessibilityTrusted": {"type": "boolean"}, "screenRecordingGranted": {"type": "boolean"},
        "desktop": {"type": "string"}, "displays": {"type": "array", "items": {"type": "object"}}},
        "required": ["accessibilityTrusted", "screenRecordingGranted", "desktop"]})"),
      &McpTools::status);
  // The output schema is written inline here rather than generated from a host result type.
  add("list_apps", "List applications",
      "The running applications with a window: process id (pid), id, name, and which one is frontmost. Use a pid "
      "to snapshot or wait on an application that is not frontmost.",
      true, object(""),
      Json::parse(R"({"type": "object", "properties": {"apps": {"type": "array", "items": {"type": "object",
        "properties": {"id": {"type": "string"}, "name": {"type": "string"}, "pid": {"type": "integer"},
        "frontmost": {"type": "boolean"}}, "required": ["id", "name", "pid", "frontmost"]}}}, "required": ["apps"]})"),
      &McpTools::listApps);
  // The input joins the pid fragment with the reading options; treeOutput covers both a full read
  // and a diff since an earlier generation.
  add("snapshot", "Snapshot an application",
      "The application's interface as an indented outline of what is on screen, one element a line: role, "
      "\"name\", = value, [ref=...], states (focused, disabled) and, after a colon, text it shows. Act on elements "
      "by their ref. A field without a name of its own shows its label's. What is not on screen is left out and "
      "said in one line: a closed combo box lists its options (choose one with click's option), a page not shown "
      "says (not shown). Rows read as one line of cells; long runs of alike rows show their first ones and how to "
      "list all. Containers without text or action are folded away. full: true shows every element as read, hidden "
      "ones too, with its frame in screen pixels. Pass since "
      "(the generation of an earlier snapshot) to get only what changed: lines added (+), removed (-) or changed "
      "(~), or one line when nothing changed. Where the read stopped (depth, or the size limit), a line under the "
      "element says how many of its children were not read; pass that element's ref to read from it.",
      true,
      object(
          pid +
          R"(, "since": {"type": "integer", "minimum": 1, "description": "The generation of an earlier snapshot of the same application."},
        "ref": {"type": "string", "description": "Read only the part under this element (a ref of an earlier snapshot), for example where a line says children were not read."},
        "depth": {"type": "integer", "minimum": 1, "maximum": 64, "description": "Levels of elements read, the first (the windows, or the element of ref) included; default 12."},
        "full": {"type": "boolean", "description": "Every element with its frame; default false."},
        "maxNodes": {"type": "integer", "minimum": 1, "description": "At most this many lines of elements; the rest are counted at the end."})"),
      treeOutput(), &McpTools::snapshot);
  // There is no pid, since a screenshot is of a display. Its output leaves out the image, which
  // goes in the content.
  add("screenshot", "Take a screenshot",
      "A PNG (or with format \"jpeg\", a smaller JPEG) of one display, with the host's own windows left out. The "
      "long edge is at most 1280 pixels unless maxLongEdge says otherwise. x and y given to click, scroll, drag and "
      "move_pointer are pixels of the latest screenshot; the text says how they map to the screen.",
      true,
      object(
          R"("displayId": {"type": "integer", "minimum": 0, "description": "The display; the main display when left out."},
        "maxLongEdge": {"type": "integer", "minimum": 64, "maximum": 8192, "description": "The longest side of the image in pixels; default 1280."},
        "excludePids": {"type": "array", "items": {"type": "integer"}, "description": "Applications whose windows are left out."},
        "format": {"type": "string", "enum": ["png", "jpeg"], "description": "png (default; exact pixels) or jpeg (a fraction of the bytes, slightly blurred edges)."},
        "quality": {"type": "integer", "minimum": 1, "maximum": 100, "description": "JPEG quality, 1 (smallest) to 100 (sharpest); default 80. Only with format jpeg."})"),
      screenshotOutput(), &McpTools::screenshot);
  // No argument is required: a target comes from ref or from x and y, and the schema does not say
  // which.
  add("click", "Click",
      "Clicks an element by ref (pressed through accessibility when it can be) or a point of the latest screenshot. "
      "count 2 double-clicks; modifiers hold keys down during the click. With option and the ref of a combo box "
      "(or a list or menu), chooses the option of that name without opening it first.",
      false, object(std::string(kTargetProperties) + R"(,
        "option": {"type": "string", "description": "The name of an option to choose, as the snapshot lists it after options:."},
        "button": {"type": "string", "enum": ["left", "right", "middle"]},
        "count": {"type": "integer", "minimum": 1, "maximum": 3},
        "modifiers": {"type": "array", "items": {"type": "string", "enum": ["shift", "control", "alt", "meta"]}})"),
      actionOutput(), &McpTools::click);
  // text is the only required argument; without ref, the focused element takes the text.
  add("type", "Type text",
      "Types text into the element with the ref (focusing it first; the text goes after what it holds), or into "
      "whatever has the keyboard focus (at its caret, replacing its selection). In a one-line field a line feed "
      "presses Return and a tab Tab. Inserted through accessibility when the element allows it, else typed key by "
      "key; answered once the field shows the text.",
      false,
      object(R"("text": {"type": "string", "description": "The text to type."},
        "ref": {"type": "string", "description": "A ref from the latest snapshot; the focused element when left out."},
        "element": {"type": "string", "description": "What the target is, in a few words; shown to the user."})",
             R"("text")"),
      actionOutput(), &McpTools::type);
  // minLength 1 refuses an empty chord; ref is optional.
  add("key", "Press a key",
      "Presses a key or a chord in the frontmost application, for example \"Return\", \"Escape\", \"cmd+a\" or "
      "\"ctrl+shift+t\". With the ref of a text field, that field takes the focus first.",
      false,
      object(R"("chord": {"type": "string", "minLength": 1, "description": "Key names joined by +."},
        "ref": {"type": "string", "description": "A text field to focus first."},
        "element": {"type": "string", "description": "What the target is, in a few words; shown to the user."})",
             R"("chord")"),
      actionOutput(), &McpTools::key);
  // Reuses the target fragment; dx and dy are plain numbers with no bounds.
  add("scroll", "Scroll",
      "Scrolls the element with the ref, or at a point of the latest screenshot, by dy lines down (negative: up) "
      "and dx lines right (negative: left).",
      false, object(std::string(kTargetProperties) + R"(,
        "dx": {"type": "number", "description": "Lines to the right (negative: left)."},
        "dy": {"type": "number", "description": "Lines down (negative: up)."})"),
      actionOutput(), &McpTools::scroll);
  // A closed nested schema for one end of a drag, used for both from and to. By json_schema's
  // rules, an unknown member of it is reported with its dotted path, such as from.z.
  const std::string end =
      R"({"type": "object", "properties": {"ref": {"type": "string"}, "x": {"type": "number"}, "y": {"type": "number"}}, "additionalProperties": false})";
  // from and to are both required; inside each, ref, x and y are all optional.
  add("drag", "Drag",
      "Presses at from, moves to to and releases; each is {ref} or {x, y} in pixels of the latest screenshot.", false,
      object(
          R"("from": )" + end + R"(, "to": )" + end +
              R"(, "element": {"type": "string", "description": "What is dragged, in a few words; shown to the user."})",
          R"("from", "to")"),
      actionOutput(), &McpTools::drag);
  // Takes only a point, with both coordinates required; no ref is accepted.
  add("move_pointer", "Move the pointer",
      "Moves the pointer to a point of the latest screenshot (hover menus and tooltips open this way).", false,
      object(R"("x": {"type": "number"}, "y": {"type": "number"})", R"("x", "y")"), actionOutput(),
      &McpTools::movePointer);
  // pointerOutput adds the screenshot coordinates to the cursor result.
  add("pointer_position", "Pointer position",
      "Where the pointer is, in screen pixels and, after a screenshot, in that screenshot's pixels.", true, object(""),
      pointerOutput(), &McpTools::pointerPosition);
  // Bounds are in milliseconds: a quiet period up to 60000 and a wait up to 300000.
  add("settle", "Wait for the application to settle",
      "Waits until the application has stopped changing (no accessibility events for quietPeriodMs), at most "
      "maxWaitMs. Use it after an action that starts loading or animating.",
      true, object(pid + R"(, "quietPeriodMs": {"type": "integer", "minimum": 0, "maximum": 60000},
        "maxWaitMs": {"type": "integer", "minimum": 0, "maximum": 300000})"),
      wireSchema<SettleResult>(), &McpTools::settle);
  // No argument is required here, not even text. The output schema is inline, with node left as
  // any object.
  add("wait_for", "Wait for an element",
      "Waits until an element whose label or value contains text (and whose role is role, if given) appears, or "
      "with gone: true until none is left. Answers the element's outline line; fails at timeoutMs (default "
      "10000).",
      true,
      object(
          pid +
          R"(, "text": {"type": "string"}, "role": {"type": "string", "description": "A role as the outline shows it, such as button."},
        "gone": {"type": "boolean"}, "timeoutMs": {"type": "integer", "minimum": 0, "maximum": 300000})"),
      Json::parse(R"({"type": "object", "properties": {"found": {"type": "boolean"}, "gone": {"type": "boolean"},
        "generation": {"type": "integer"}, "waitedMs": {"type": "integer"}, "node": {"type": "object"}},
        "required": ["found", "generation", "waitedMs"]})"),
      &McpTools::waitFor);
  // Takes no arguments; the output is the host result type's schema.
  add("clipboard_read", "Read the clipboard", "The clipboard's text.", true, object(""),
      wireSchema<ClipboardReadResult>(), &McpTools::clipboardRead);
  // Answers like an action, with the action result schema.
  add("clipboard_write", "Write the clipboard", "Puts text on the clipboard (to paste it with a key chord).", false,
      object(R"("text": {"type": "string"})", R"("text")"), actionOutput(), &McpTools::clipboardWrite);
  // minLength 1 on app refuses an empty name.
  add("open_app", "Open an application",
      "Starts an application (or brings it to the front when it runs): a desktop file id, an executable name or a "
      "path. Answers its pid.",
      false, object(R"("app": {"type": "string", "minLength": 1})", R"("app")"), wireSchema<OpenApplicationResult>(),
      &McpTools::openApp);
  // Unlike the other tools that take pid, this one requires it.
  add("enable_accessibility", "Switch on accessibility for an application",
      "Asks an application that builds its accessibility tree only on demand (Chromium, Electron) to build it, "
      "and waits for it. Use it when a snapshot of such an application is nearly empty.",
      false, object(pid, R"("pid")"), wireSchema<ForceAccessibilityResult>(), &McpTools::enableAccessibility);

  // Each entry carries the title twice, at the top and in annotations, and readOnlyHint comes from
  // the flag given to add.
  list_ = Json::array();
  for (const auto& t : tools_) {
    list_.push_back({{"name", t.name},
                     {"title", t.title},
                     {"description", t.description},
                     {"inputSchema", t.input},
                     {"outputSchema", t.output},
                     {"annotations", {{"title", t.title}, {"readOnlyHint", t.readOnly}}}});
  }
}

}  // namespace tessel::front
