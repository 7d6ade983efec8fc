/*
 * Turns each MCP tool call into one or more host protocol methods and the host's typed results
 * back into tool output. `call` finds the tool by name, checks the arguments against its input
 * schema, names the element on the overlay and dispatches to the tool's member handler, turning a
 * HelperError into an error output with advice. Handlers build host params from the model's
 * arguments and go through `run`, which decodes a host request from them, lets an Adjust change
 * the decoded params and waits for the answer; `answer` and `act` then encode the result as
 * structured JSON and describe it in text. `screenshot` stores the latest capture in `lastShot_`,
 * which `targetOf` and `pointerPosition` need to convert between image and screen pixels.
 */
#include "front/mcp/mcp_tools.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/version.h"
#include "core/apps.h"
#include "core/image_codec.h"
#include "core/json_decode.h"
#include "core/json_encode.h"
#include "core/method_table.h"
#include "front/mcp/json_schema.h"

namespace tessel::front {

using Json = nlohmann::json;

// A pid argument as host params want it.
void putPid(Json& params, const Json& a) {
  // Copied as given and only when present, so a missing pid leaves the key out of the params
  // instead of setting it to null.
  if (a.contains("pid")) params["pid"] = a["pid"];
}

namespace {

// What a model should do after each kind of failure.
std::string adviceFor(ErrorCode code) {
  // Codes not listed get an empty string, and `failure` then adds no parenthesised advice.
  switch (code) {
    case ErrorCode::refStale:
      return "take a new snapshot and use its refs";
    case ErrorCode::targetNotFound:
      return "check the application is running (list_apps) or take a new snapshot";
    case ErrorCode::timeout:
      return "try again; settle first when the application is busy";
    case ErrorCode::cancelled:
      return "the call was cancelled";
    case ErrorCode::accessibilityNotTrusted:
      return "the desktop does not let the helper read applications: run `tessel-computer-use-helper doctor`";
    case ErrorCode::screenRecordingNotGranted:
      return "the desktop does not let the helper capture the screen: run `tessel-computer-use-helper doctor`";
    case ErrorCode::permissionDenied:
    case ErrorCode::appNotApproved:
    case ErrorCode::appTierForbidsAction:
      return "the user has not allowed this for that application";
    default:
      return "";
  }
}

// The text reads as "<wire code>: <message> (<advice>)"; the structured form carries the same code
// and message, plus `retryable` only when the error sets it.
ToolOutput failure(const HelperError& e) {
  ToolOutput out;
  out.isError = true;
  std::string advice = adviceFor(e.code);
  out.text = std::string(wireString(e.code)) + ": " + e.message + (advice.empty() ? "" : " (" + advice + ")");
  out.structured = {{"code", std::string(wireString(e.code))}, {"message", e.message}};
  if (e.retryable) out.structured["retryable"] = *e.retryable;
  return out;
}

// An element of an effect as an outline line; one that is gone has no ref.
std::string effectLine(const AxNode& node) {
  std::string line = Outline::lineOf(node, false);
  // An element that is gone has an empty ref; its line then holds " [ref=]", and those seven
  // characters are cut so no empty ref reaches the model.
  if (node.ref.empty()) {
    if (auto at = line.find(" [ref=]"); at != std::string::npos) line.erase(at, 7);
  }
  return line;
}

// What the action was seen to do, in the outline's change form: the
// target changed (~), windows opened (+) or closed (-), the focus moved.
std::string effectText(const ActionEffect& e) {
  // Each part begins with a line feed, so the text can follow the one-line action summary
  // directly.
  std::string text;
  // The target's state after the action is preferred; a target with only a before state is
  // reported as gone.
  if (e.target && e.target->after)
    text += "\n~ " + effectLine(*e.target->after);
  else if (e.target && e.target->before)
    text += "\n- " + effectLine(*e.target->before) + " (gone)";
  for (const auto& w : e.windowsOpened) text += "\n+ " + effectLine(w);
  for (const auto& w : e.windowsClosed) text += "\n- " + effectLine(w);
  for (const auto& w : e.windowsRetitled) text += "\n~ " + effectLine(w);
  // A missing side of the focus move is written as "nothing", e.g. "focus: nothing -> <line of the
  // new element>".
  if (e.focus) {
    text += "\nfocus: " + (e.focus->from ? effectLine(*e.focus->from) : std::string("nothing")) + " -> " +
            (e.focus->to ? effectLine(*e.focus->to) : std::string("nothing"));
  }
  // A warning replaces the settle line. Otherwise the count picks the plural: 1 gives "1 change
  // announced", 3 gives "3 changes announced".
  if (e.warning) {
    text += "\nwarning: " + *e.warning + " within " + std::to_string(e.settledMs) +
            " ms; take a snapshot before acting again";
  } else if (e.notifications > 0) {
    text += "\n" + std::to_string(e.notifications) + " change" + (e.notifications == 1 ? "" : "s") +
            " announced by the application; settled after " + std::to_string(e.settledMs) + " ms";
  } else {
    text += "\nsettled after " + std::to_string(e.settledMs) + " ms";
  }
  return text;
}

// For what "Clicked", element "OK" and an accessibility dispatch, the summary is "Clicked (OK),
// through accessibility." and any effect lines follow it.
std::string actionText(const std::string& what, const ActionResult& r, const Json& a) {
  std::string text = what;
  if (auto e = a.find("element"); e != a.end() && e->is_string()) text += " (" + e->get<std::string>() + ")";
  // Every dispatch method other than accessibility is described as synthesized input.
  text += r.method == DispatchMethod::accessibility ? ", through accessibility" : ", with synthesized input";
  text += ".";
  if (r.effect) text += effectText(*r.effect);
  return text;
}

}  // namespace

bool McpTools::has(const std::string& name) const {
  return std::any_of(tools_.begin(), tools_.end(), [&](const Tool& t) { return t.name == name; });
}

// Tool names are matched by a linear scan over `tools_`, as in `has`.
ToolOutput McpTools::call(const std::string& name, const Json& arguments, ToolCall& call) {
  auto tool = std::find_if(tools_.begin(), tools_.end(), [&](const Tool& t) { return t.name == name; });
  // An unknown name is thrown as an ArgumentError, outside the try below, so it reaches the caller
  // as an exception.
  if (tool == tools_.end()) throw ArgumentError("unknown tool '" + name + "'");
  // Null arguments count as an empty object, so the schema check and the lookups below see an
  // object.
  const Json& a = arguments.is_null() ? Json::object() : arguments;
  if (auto bad = schemaViolation(a, tool->input)) throw ArgumentError(*bad);
  // A string `element` argument is logged and handed to the overlay as the name of the next
  // target.
  if (auto e = a.find("element"); e != a.end() && e->is_string()) {
    Log::info("mcp: " + name + " on \"" + e->get<std::string>() + "\"");
    context_.overlay.nameNextTarget(e->get<std::string>());
  }
  // Clears the overlay's target name when `call` leaves, by return or by throw, so the name never
  // carries over to a later call.
  struct Unname {
    Overlay& overlay;
    ~Unname() { overlay.nameNextTarget(""); }
  } unname{context_.overlay};
  try {
    // A call cancelled while queued stops here, before its handler runs.
    call.token.check();
    return (this->*(tool->handler))(a, call);
  } catch (const HelperError& e) {
    return failure(e);
  } catch (const wire::DecodeError& e) {
    throw ArgumentError(e.what());
  }
}

std::any McpTools::run(std::string_view method, Json params, const Cancellation::Token& token, const Adjust& adjust) {
  const MethodRow* row = findMethod(method);
  // The tool code, not the model, chose the method name, so a missing method is an internal error.
  if (!row) throw HelperError(ErrorCode::internalError, "no method '" + std::string(method) + "'");
  // Params are wrapped as a host request's "params" member; null params leave the member out.
  Json request = Json::object();
  if (!params.is_null()) request["params"] = std::move(params);
  std::any decoded = row->decode(request, method);
  // Runs on the decoded params, after decoding, so a tool can set fields the host request cannot
  // carry (see the JPEG settings in `screenshot`).
  if (adjust) adjust(decoded);
  // A method that does not answer later must call its completion before `start` returns; otherwise
  // `result` stays an empty std::any.
  if (!row->answersLater) {
    std::any result;
    row->start(context_, decoded, token, [&](const std::any& r) { result = r; });
    return result;
  }
  // Answered on another thread, within the method's own deadline.
  auto answered = std::make_shared<std::promise<std::any>>();
  auto result = answered->get_future();
  row->start(context_, decoded, token, [answered](const std::any& r) { answered->set_value(r); });
  return result.get();
}

std::string McpTools::encoded(std::string_view method, const std::any& result) {
  wire::JsonOut out;
  findMethod(method)->encode(out, result);
  // An encoding failure is an internal error, as the result came from the host method itself.
  if (!out.ok()) throw HelperError(ErrorCode::internalError, "could not encode the result: " + out.failure());
  return out.take();
}

Json McpTools::structured(std::string_view method, const std::any& result) {
  // The structured form is the host's own JSON encoding, parsed back into a document.
  return Json::parse(encoded(method, result));
}

template <class T, class Describe>
ToolOutput McpTools::answer(std::string_view method, Json params, const Cancellation::Token& token, Describe describe) {
  auto r = runAs<T>(method, std::move(params), token);
  ToolOutput out;
  out.structured = structured(method, std::any(r));
  out.text = describe(r);
  return out;
}

ToolOutput McpTools::act(std::string_view method, Json params, const std::string& what, const Json& a,
                         const Cancellation::Token& token) {
  return answer<ActionResult>(method, std::move(params), token,
                              [&](const ActionResult& r) { return actionText(what, r, a); });
}

// Resolves a target from either a ref or an image point, never both. A lone x or y names the
// missing one; neither gives "give ref, or x and y" when required.
Json McpTools::targetOf(const Json& a, bool required) {
  bool hasRef = a.contains("ref"), hasX = a.contains("x"), hasY = a.contains("y");
  if (hasRef && (hasX || hasY)) throw ArgumentError("give either ref or x and y, not both");
  if (hasRef) return {{"kind", "ref"}, {"ref", a["ref"]}};
  if (hasX != hasY)
    throw ArgumentError(std::string("argument '") + (hasX ? "y" : "x") + "' is required with '" + (hasX ? "x" : "y") +
                        "'");
  if (!hasX) throw ArgumentError(required ? "give ref, or x and y" : "no target");
  // Points are measured in the latest screenshot's pixels, so none can be resolved before a
  // screenshot.
  if (!lastShot_) {
    throw HelperError(ErrorCode::targetNotFound,
                      "a point needs a screenshot to be measured in: take a screenshot first, or use a ref");
  }
  const Shot& s = *lastShot_;
  // Image pixels map to screen pixels by dividing by the scale: with bounds x 1920 and scale 0.5,
  // x 100 gives 1920 + 100 / 0.5 = 2120.
  return {{"kind", "point"},
          {"x", s.bounds.x + a["x"].get<double>() / s.scale},
          {"y", s.bounds.y + a["y"].get<double>() / s.scale}};
}

// Keeps the newest eight outlines per process; a ninth drops the oldest, at the front.
void McpTools::remember(Pid pid, std::int64_t generation, bool full, Outline outline) {
  constexpr std::size_t kPerProcess = 8;
  auto& kept = outlines_[pid];
  kept.push_back(Kept{generation, full, std::move(outline)});
  if (kept.size() > kPerProcess) kept.erase(kept.begin());
}

// ---------------------------------------------------------------- tools ---

ToolOutput McpTools::status(const Json&, ToolCall& c) {
  platform::Platform& platform = context_.platform;
  auto probed = runAs<StatusResult>("status", nullptr, c.token);
  const bool trusted = probed.accessibilityTrusted, recording = probed.screenRecordingGranted;
  // Without its display (the probe says why) nothing can be used.
  Json displays = Json::array();
  std::string list;
  // Displays are only listed when the probe reports no problem; otherwise, or when the query gives
  // nothing, `displays` stays empty and the text says "none".
  if (auto ds = probed.message ? std::nullopt : platform.windowServer().activeDisplays()) {
    for (const auto& d : *ds) {
      displays.push_back(
          {{"id", d.id}, {"x", d.bounds.x}, {"y", d.bounds.y}, {"width", d.bounds.width}, {"height", d.bounds.height}});
      // Each entry reads like "1 (1920x1080)", with sizes truncated to whole numbers.
      list += (list.empty() ? "" : ", ") + std::to_string(d.id) + " (" +
              std::to_string(static_cast<long>(d.bounds.width)) + "x" +
              std::to_string(static_cast<long>(d.bounds.height)) + ")";
    }
  }
  ToolOutput out;
  const bool scripted = platform.kind() == platform::DesktopKind::scene;
  std::string desktop = scripted ? "scene" : "linux";
  out.structured = {{"installed", true},
                    {"protocolVersion", kProtocolVersion},
                    {"accessibilityTrusted", trusted},
                    {"screenRecordingGranted", recording},
                    {"desktop", desktop},
                    {"displays", displays}};
  std::string described = platform.description();
  // The platform's description and the probe's message are capitalised only in the text; the
  // structured message keeps its own case.
  described[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(described[0])));
  out.text = described + ". Accessibility: " + (trusted ? "yes" : "NO") +
             ". Screen capture: " + (recording ? "yes" : "NO") + ". Displays: " + (list.empty() ? "none" : list) + ".";
  if (probed.message) {
    std::string message = *probed.message;
    out.structured["message"] = message;
    message[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(message[0])));
    out.text += " " + message + ".";
  }
  return out;
}

ToolOutput McpTools::listApps(const Json&, ToolCall& c) {
  auto apps = runAs<ListAppsResult>("listApps", nullptr, c.token);
  std::optional<Pid> front;
  // A failure to find the frontmost app leaves `front` empty, which compares unequal to every pid,
  // so no app is marked frontmost.
  try {
    front = runAs<FrontmostAppResult>("frontmostApp", nullptr, c.token).pid;
  } catch (const HelperError&) {
    // nothing is frontmost
  }
  ToolOutput out;
  out.structured["apps"] = Json::array();
  for (const auto& app : apps) {
    bool isFront = front == app.pid;
    out.structured["apps"].push_back({{"id", app.id}, {"name", app.name}, {"pid", app.pid}, {"frontmost", isFront}});
    out.text += "- \"" + app.name + "\" pid " + std::to_string(app.pid) + (app.id.empty() ? "" : " (" + app.id + ")") +
                (isFront ? " frontmost" : "") + "\n";
  }
  // With no apps, the empty list is replaced by one sentence.
  if (apps.empty()) out.text = "No applications with a window are running.\n";
  return out;
}

ToolOutput McpTools::screenshot(const Json& a, ToolCall& c) {
  Json params = Json::object();
  if (a.contains("displayId")) params["displayId"] = a["displayId"];
  if (a.contains("excludePids")) params["excludePids"] = a["excludePids"];
  // The long edge defaults to 1280 pixels and is always sent, so the retry loop below can lower
  // it.
  std::int64_t longEdge = a.value("maxLongEdge", static_cast<std::int64_t>(1280));
  params["maxLongEdge"] = longEdge;
  // The encoding is the MCP tool's alone: the host protocol's capture is
  // always a PNG, so it is set on the decoded params, not sent as one.
  const bool jpeg = a.value("format", std::string("png")) == "jpeg";
  // Quality is rejected for PNG instead of being ignored.
  if (!jpeg && a.contains("quality"))
    throw ArgumentError("argument 'quality' is for format \"jpeg\" only: a PNG is lossless");
  Adjust encoding;
  if (jpeg) {
    const int quality = a.value("quality", ImageCodec::kJpegQualityDefault);
    encoding = [quality](std::any& decoded) {
      // The decoded capture params are an optional; when absent they are created so the format can
      // be set on them.
      auto& p = std::any_cast<std::optional<CaptureParams>&>(decoded);
      if (!p) p.emplace();
      p->format = PictureFormat::jpeg;
      p->jpegQuality = quality;
    };
  }
  // Models read images of at most about a megabyte: a busy screen that
  // encodes larger is taken again smaller.
  constexpr std::size_t kMaxBase64 = 1000 * 1000;
  auto r = runAs<CaptureResult>("capture", params, c.token, encoding);
  // At most four retakes, each with a long edge 3/4 of the last image's and never below 64: a
  // 1280-wide image over the limit is retaken at 960, then 720, 540, 405; after the fourth, the
  // image is returned whatever its size.
  for (int tries = 0; r.dataBase64.size() > kMaxBase64 && tries < 4; ++tries) {
    params["maxLongEdge"] = std::max<std::int64_t>(64, std::max(r.width, r.height) * 3 / 4);
    r = runAs<CaptureResult>("capture", params, c.token, encoding);
  }
  // A non-positive scale is stored as 1, so `targetOf` never divides by zero.
  lastShot_ = Shot{r.display.displayId, r.display.bounds, r.scale > 0 ? r.scale : 1};
  ToolOutput out;
  // The image goes out as its own content; the base64 member is cleared and erased so the
  // structured result does not repeat it.
  out.imageBase64 = std::move(r.dataBase64);
  out.imageMimeType = jpeg ? "image/jpeg" : "image/png";
  r.dataBase64.clear();
  out.structured = structured("capture", std::any(r));
  out.structured.erase("dataBase64");
  const Rect& b = r.display.bounds;
  // Rounds to three decimals and trims trailing zeros and a bare point: 1.5 gives "1.5" and 2
  // gives "2".
  auto num = [](double v) {
    std::string s = std::to_string(std::round(v * 1000) / 1000);
    s.erase(s.find_last_not_of('0') + 1);
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  };
  // Tells the model the mapping `targetOf` uses, with 1/scale as the screen pixels per image
  // pixel.
  out.text = "Display " + std::to_string(r.display.displayId) + ": a " + std::to_string(r.width) + "x" +
             std::to_string(r.height) + " image of the " + num(b.width) + "x" + num(b.height) + " screen at (" +
             num(b.x) + ", " + num(b.y) + "). Image pixel (x, y) is screen pixel (" + num(b.x) + " + x * " +
             num(1 / lastShot_->scale) + ", " + num(b.y) + " + y * " + num(1 / lastShot_->scale) +
             "). Give x and y in this image's pixels to click, scroll, drag and move_pointer.";
  return out;
}

ToolOutput McpTools::click(const Json& a, ToolCall& c) {
  Json params{{"target", targetOf(a, true)}};
  if (a.contains("button")) params["button"] = a["button"];
  // The tool's `count` is the host's `clickCount`.
  if (a.contains("count")) params["clickCount"] = a["count"];
  if (a.contains("modifiers")) params["modifiers"] = a["modifiers"];
  if (a.contains("option")) params["option"] = a["option"];
  return act("click", std::move(params), "Clicked", a, c.token);
}

ToolOutput McpTools::type(const Json& a, ToolCall& c) {
  const std::string text = a["text"].get<std::string>();
  Json params{{"text", text}};
  // Typing takes only a ref as its target, never a point.
  if (a.contains("ref")) params["target"] = {{"kind", "ref"}, {"ref", a["ref"]}};
  // One call, as the host protocol types: in pieces, each piece would
  // focus the element again, and a field that selects its text when
  // focused would lose the pieces before. While a long text is typed key by
  // key, a ticker reports that the call is still at work; the typing
  // itself stops at the next key when the call is cancelled.
  constexpr std::size_t kLong = 256;
  std::mutex lock;
  std::condition_variable wake;
  bool finished = false;
  std::thread ticker;
  // The ticker runs only for texts over 256 bytes; shorter ones send no progress.
  if (text.size() > kLong) {
    ticker = std::thread([&] {
      std::unique_lock<std::mutex> g(lock);
      // Every 250 ms without `finished` sends a progress tick numbered 1, 2, 3 and so on; the
      // predicate ends the loop as soon as `finished` is set.
      for (int tick = 1; !wake.wait_for(g, std::chrono::milliseconds(250), [&] { return finished; }); ++tick)
        c.progress(tick, std::nullopt, "typing");
    });
  }
  // Declared after everything it refers to, so it is destroyed first: on return or throw it sets
  // `finished` under the lock, wakes the ticker and joins it, so no joinable thread is ever
  // destroyed.
  struct Stop {
    std::mutex& lock;
    std::condition_variable& wake;
    bool& finished;
    std::thread& ticker;
    ~Stop() {
      {
        std::lock_guard<std::mutex> g(lock);
        finished = true;
      }
      wake.notify_all();
      if (ticker.joinable()) ticker.join();
    }
  } stop{lock, wake, finished, ticker};
  // The size counts bytes of the text, not characters.
  return act("type", std::move(params), "Typed " + std::to_string(text.size()) + " bytes", a, c.token);
}

ToolOutput McpTools::key(const Json& a, ToolCall& c) {
  if (a.contains("ref")) {
    std::string ref = a["ref"].get<std::string>();
    // A ref absent from `roles_` is rejected just like one whose role is not editable text.
    auto role = roles_.find(ref);
    static const char* editable[] = {"textField", "textArea", "comboBox", "searchField"};
    bool isText = role != roles_.end() && std::any_of(std::begin(editable), std::end(editable),
                                                      [&](const char* r) { return role->second == r; });
    if (!isText) {
      throw HelperError(ErrorCode::targetNotFound,
                        "key takes the ref of a text field (to focus it first); click other elements first, then "
                        "press the key without a ref");
    }
    // A plain click on editable text gives it the focus.
    run("click", Json{{"target", {{"kind", "ref"}, {"ref", ref}}}}, c.token);
  }
  return act("key", Json{{"chord", a["chord"]}}, "Pressed " + a["chord"].get<std::string>(), a, c.token);
}

ToolOutput McpTools::scroll(const Json& a, ToolCall& c) {
  Json target = targetOf(a, true);
  double dx = a.value("dx", 0.0), dy = a.value("dy", 0.0);
  // Both deltas zero is rejected; either one alone is enough.
  if (dx == 0 && dy == 0) throw ArgumentError("argument 'dy' (or 'dx') must not be 0");
  ActionResult r{true, DispatchMethod::accessibility, std::nullopt};
  // Each axis becomes its own host scroll: the sign picks the direction (positive dy is down,
  // positive dx is right) and the magnitude is the amount.
  if (dy != 0)
    r = runAs<ActionResult>(
        "scroll", Json{{"target", target}, {"direction", dy > 0 ? "down" : "up"}, {"amount", std::fabs(dy)}}, c.token);
  if (dx != 0) {
    auto h = runAs<ActionResult>(
        "scroll", Json{{"target", target}, {"direction", dx > 0 ? "right" : "left"}, {"amount", std::fabs(dx)}},
        c.token);
    auto vertical = r.effect;
    // The horizontal result is reported when there was no vertical scroll or when it fell back to
    // synthesized input.
    if (h.method == DispatchMethod::synthesized || dy == 0) r = h;
    // The later look saw both scrolls' outcome, unless the first one saw
    // something that the second did not.
    if (dy != 0 && vertical && vertical->observed && !(h.effect && h.effect->observed)) r.effect = vertical;
  }
  ToolOutput out;
  out.structured = structured("scroll", std::any(r));
  out.text = actionText("Scrolled", r, a);
  return out;
}

ToolOutput McpTools::drag(const Json& a, ToolCall& c) {
  Json params;
  for (const char* end : {"from", "to"}) {
    try {
      // Each end is an object of its own, with a ref or x and y; an error names its end, e.g.
      // "argument 'from': give ref, or x and y".
      params[end] = targetOf(a[end], true);
    } catch (const ArgumentError& e) {
      throw ArgumentError(std::string("argument '") + end + "': " + e.what());
    }
  }
  return act("drag", std::move(params), "Dragged", a, c.token);
}

ToolOutput McpTools::movePointer(const Json& a, ToolCall& c) {
  return act("mouseMove", Json{{"target", targetOf(a, true)}}, "Moved the pointer", a, c.token);
}

ToolOutput McpTools::pointerPosition(const Json&, ToolCall& c) {
  auto r = runAs<CursorResult>("cursorPosition", nullptr, c.token);
  ToolOutput out;
  out.structured = structured("cursorPosition", std::any(r));
  out.text = "The pointer is at screen pixel (" + std::to_string(static_cast<long>(std::lround(r.x))) + ", " +
             std::to_string(static_cast<long>(std::lround(r.y))) + ")";
  if (lastShot_) {
    // The inverse of `targetOf`: with bounds x 1920 and scale 0.5, screen x 2120 gives image x
    // (2120 - 1920) * 0.5 = 100.
    double ix = (r.x - lastShot_->bounds.x) * lastShot_->scale, iy = (r.y - lastShot_->bounds.y) * lastShot_->scale;
    out.structured["imageX"] = ix;
    out.structured["imageY"] = iy;
    out.text += ", image pixel (" + std::to_string(static_cast<long>(std::lround(ix))) + ", " +
                std::to_string(static_cast<long>(std::lround(iy))) + ") of the latest screenshot";
  }
  out.text += ".";
  return out;
}

ToolOutput McpTools::settle(const Json& a, ToolCall& c) {
  Json params = Json::object();
  putPid(params, a);
  if (a.contains("quietPeriodMs")) params["quietPeriodMs"] = a["quietPeriodMs"];
  // The tool's `maxWaitMs` is the host's `timeoutMs`.
  if (a.contains("maxWaitMs")) params["timeoutMs"] = a["maxWaitMs"];
  // A progress notice is sent before the wait, which can last until the deadline.
  c.progress(0, std::nullopt, "waiting for the application to settle");
  return answer<SettleResult>("settle", std::move(params), c.token, [](const SettleResult& r) {
    return std::string(r.settled ? "Settled" : "Did not settle") + " after " + std::to_string(r.waitedMs) + " ms (" +
           std::string(wireName(r.reason)) + ").";
  });
}

ToolOutput McpTools::clipboardRead(const Json&, ToolCall& c) {
  return answer<ClipboardReadResult>("clipboardRead", nullptr, c.token, [](const ClipboardReadResult& r) {
    // An empty clipboard is described in a sentence; any other text is returned as it is.
    return r.text.empty() ? std::string("The clipboard holds no text.") : r.text;
  });
}

ToolOutput McpTools::clipboardWrite(const Json& a, ToolCall& c) {
  return answer<ActionResult>("clipboardWrite", Json{{"text", a["text"]}}, c.token,
                              [](const ActionResult&) { return std::string("The clipboard holds the text."); });
}

ToolOutput McpTools::openApp(const Json& a, ToolCall& c) {
  c.progress(0, std::nullopt, "opening");
  return answer<OpenApplicationResult>(
      "openApplication", Json{{"app", a["app"]}}, c.token, [](const OpenApplicationResult& r) {
        // Says whether the app was launched or already running, and adds ", frontmost" when it is.
        return std::string(r.launched ? "Opened" : "Found running") + " \"" + r.app.name + "\", pid " +
               std::to_string(r.app.pid) + (r.frontmost ? ", frontmost." : ".");
      });
}

ToolOutput McpTools::enableAccessibility(const Json& a, ToolCall& c) {
  return answer<ForceAccessibilityResult>(
      "forceElectronAccessibility", Json{{"pid", a["pid"]}}, c.token, [](const ForceAccessibilityResult& r) {
        // The text reports the switch and the tree separately, so a switch that was taken can
        // still leave an empty tree.
        return std::string(r.applied ? "Accessibility switched on" : "The application did not take the switch") +
               (r.treePopulated ? "; its tree has " + std::to_string(r.rootNodeCount) + " elements."
                                : "; its tree is still empty.");
      });
}

}  // namespace tessel::front
