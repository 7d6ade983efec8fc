// Request lines on the scripted desktop: the input is what a host could
// write to standard input. It goes through the real line reader and
// dispatcher, responses go to a file, and every line with a readable header
// must be answered exactly once, with its id, by a response that is itself
// one JSON object.
//
// What a line's header means is decided here on its own terms (a JSON object,
// an integer "id" within 64 bits, a string "method", a "protocolVersion" that
// is absent, null or such an integer), not by calling the dispatcher's
// decoder, so a decoder that drops or doubles a request is caught.
//
// Inputs whose requests would together spend more than 300 ms in the
// helper's own pacing and waits are rejected before they run (estimatedMs):
// synthesized events are paced at 8 ms each, "settle", "openApplication"
// and "forceElectronAccessibility" wait out their budgets (seconds by
// default), and "mouseMove" sleeps its settleMs. So a click or a short "type"
// runs, "settle" only with a small timeoutMs, "openApplication" only with a
// small waitMs. Inputs are rejected, not rewritten, so a finding replays
// exactly as the helper would read it.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "core/line_reader.h"
#include "core/main_loop.h"
#include "front/host/dispatcher.h"
#include "front/host/response_writer.h"
#include "platform/sim/scene.h"
#include "platform/sim/sim_desktop.h"

namespace {

using Json = nlohmann::json;

// Small on purpose: captures of these displays encode in milliseconds, and
// nothing in it waits (no launch delay, no screenshot service delay, no hung
// application). It still has what the handlers branch on: two displays at
// different scales, a frontmost application with pressable, focusable,
// editable, adjustable and failing elements, an application that fills its
// tree only once accessibility is forced, one that refuses it, an accessory
// application, applications to launch, and a clipboard.
const char* const kScene = R"({
  "displays": [
    {"id": 1, "bounds": {"x": 0, "y": 0, "width": 320, "height": 200}, "scale": 2, "main": true},
    {"id": 2, "bounds": {"x": 320, "y": 0, "width": 160, "height": 120}}
  ],
  "applications": [
    {"pid": 501, "bundleId": "com.example.TextPad", "name": "TextPad", "frontmost": true,
     "windows": [
      {"id": "doc", "title": "Untitled", "frame": {"x": 10, "y": 10, "width": 280, "height": 170},
       "fill": {"gradient": ["#f4f4f8", "#d8e2f0"]}, "actions": ["AXRaise"],
       "children": [
        {"id": "save", "role": "AXButton", "title": "Save", "actions": ["AXPress", "AXShowMenu"],
         "frame": {"x": 20, "y": 20, "width": 40, "height": 16},
         "onPress": [{"set": "AXValue", "of": "status", "to": "Saved"}],
         "onShowMenu": [{"set": "AXValue", "of": "status", "to": "menu"}]},
        {"id": "bold", "role": "AXCheckBox", "description": "Bold", "value": 0, "actions": ["AXPress"],
         "frame": {"x": 70, "y": 20, "width": 16, "height": 16}, "onPress": [{"toggle": "AXValue"}]},
        {"id": "zoom", "role": "AXSlider", "description": "Zoom", "value": 100,
         "actions": ["AXIncrement", "AXDecrement"], "settable": ["AXValue"],
         "actionErrors": {"AXDecrement": {"code": -25200, "after": 2}},
         "frame": {"x": 90, "y": 20, "width": 60, "height": 16}},
        {"id": "row", "role": "AXRow", "description": "Row {n}", "repeat": 3,
         "attributes": {"AXSelected": false}, "settable": ["AXSelected", "AXFocused"],
         "frame": {"x": 160, "y": 20, "width": 60, "height": 12}},
        {"id": "body", "role": "AXTextArea", "description": "Body", "value": "", "focused": true,
         "settable": ["AXValue", "AXSelectedText", "AXFocused"],
         "frame": {"x": 20, "y": 40, "width": 260, "height": 100}},
        {"id": "notes", "role": "AXTextField", "description": "Notes", "value": "old text",
         "settable": ["AXValue", "AXSelectedText", "AXFocused"], "ignoredWrites": ["AXSelectedText"],
         "frame": {"x": 20, "y": 145, "width": 100, "height": 12}},
        {"id": "odd", "role": "AXGroup", "title": "Odd", "value": {"rect": [1, 2, 3, 4]},
         "enabled": {"point": [1, 2]}, "failing": ["AXDescription"], "batch": "short",
         "frame": {"x": 130, "y": 145, "width": 40, "height": 12}},
        {"id": "flaky", "role": "AXButton", "title": "Flaky", "actions": ["AXPress"], "batch": "fails",
         "actionErrors": {"AXPress": -25205}, "frame": {"x": 180, "y": 145, "width": 40, "height": 12}},
        {"role": "AXButton", "title": "Nowhere", "actions": ["AXPress"]},
        {"id": "status", "role": "AXStaticText", "value": "0 words",
         "frame": {"x": 20, "y": 165, "width": 100, "height": 10}}
       ]},
      {"title": "Hidden", "onScreen": false, "frame": {"x": 0, "y": 0, "width": 50, "height": 50}}
     ]},
    {"pid": 502, "bundleId": "com.example.Calculator", "name": "Calculator", "acceptsNotifications": false,
     "windows": [
      {"title": "Calculator", "frame": {"x": 330, "y": 10, "width": 100, "height": 100}, "fill": "#30343c",
       "children": [
        {"role": "AXStaticText", "value": "0", "frame": {"x": 335, "y": 15, "width": 90, "height": 20}},
        {"role": "AXButton", "title": "{n}", "actions": ["AXPress"], "repeat": 4,
         "frame": {"x": 335, "y": 40, "width": 20, "height": 20}}
       ]}
     ]},
    {"pid": 503, "bundleId": "com.example.Electron", "name": "Chat", "manualAccessibility": "populate",
     "windows": [
      {"title": "Chat", "frame": {"x": 200, "y": 100, "width": 100, "height": 80},
       "children": [{"role": "AXButton", "title": "Send", "actions": ["AXPress"],
                     "frame": {"x": 210, "y": 150, "width": 30, "height": 15}}]}
     ]},
    {"pid": 504, "bundleId": "com.example.Stubborn", "name": "Stubborn", "manualAccessibility": "refuse"},
    {"pid": 505, "bundleId": "com.example.ClockHelper", "name": "Clock Helper", "activationPolicy": "accessory"}
  ],
  "installed": [
    {"path": "/Applications/Notes.app", "bundleId": "com.example.Notes", "name": "Notes", "pid": 700,
     "windows": [{"title": "Notes", "frame": {"x": 40, "y": 30, "width": 80, "height": 60}, "fill": "#fff6b0"}]},
    {"path": "/Applications/Broken.app", "bundleId": "com.example.Broken", "name": "Broken", "pid": 701,
     "launchError": "the application is damaged"},
    {"path": "/Applications/Quiet.app", "bundleId": "com.example.Quiet", "name": "Quiet", "pid": 702,
     "reportsNoProcess": true, "comesToFront": false}
  ],
  "pasteboard": {"text": "copied earlier", "types": ["public.png"]}
})";

// A line's header as the protocol defines it, or nothing.
struct Header {
  std::int64_t id = 0;
  std::string method;
};

std::optional<std::int64_t> int64Of(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return std::nullopt;
}

std::optional<Header> readableHeader(std::string_view line, Json& doc) {
  doc = Json::parse(line.begin(), line.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto id = doc.find("id");
  auto method = doc.find("method");
  if (id == doc.end() || method == doc.end() || !method->is_string()) return std::nullopt;
  auto idValue = int64Of(*id);
  if (!idValue) return std::nullopt;
  auto version = doc.find("protocolVersion");
  if (version != doc.end() && !version->is_null() && !int64Of(*version)) return std::nullopt;
  return Header{*idValue, method->get<std::string>()};
}

// A number member of "params" as a double, or the fallback when absent or
// not a number (the helper then refuses the params at once).
double paramOr(const Json& doc, const char* name, double fallback) {
  auto params = doc.find("params");
  if (params == doc.end() || !params->is_object()) return fallback;
  auto v = params->find(name);
  if (v == params->end() || !v->is_number()) return fallback;
  double d = v->get<double>();
  return std::isfinite(d) ? d : 1e18;
}

// Synthesized key presses "type" makes: one per 16 UTF-16 units, one per
// line break (counted from bytes, which is never fewer).
double typedPresses(const Json& doc) {
  auto params = doc.find("params");
  if (params == doc.end() || !params->is_object()) return 0;
  auto t = params->find("text");
  if (t == params->end() || !t->is_string()) return 0;
  const auto& text = t->get_ref<const std::string&>();
  double breaks =
      static_cast<double>(std::count(text.begin(), text.end(), '\n') + std::count(text.begin(), text.end(), '\r'));
  return 1 + breaks + static_cast<double>(text.size()) / 16;
}

// An upper bound of the milliseconds a request spends in pacing and
// deliberate waits, from the helper's own rules.
double estimatedMs(const std::string& method, const Json& doc) {
  constexpr double kEvent = 8;  // the synthesizer's pacing
  if (method == "click") return kEvent * (1 + 2 * std::max(1.0, paramOr(doc, "clickCount", 1)));
  if (method == "type") return kEvent * (3 + 2 * typedPresses(doc));
  if (method == "key") return kEvent * 2 * std::max(1.0, paramOr(doc, "repeatCount", 1));
  if (method == "scroll") return kEvent * (1 + std::max(1.0, std::fabs(paramOr(doc, "amount", 1)) + 1));
  if (method == "drag") return kEvent * (4 + std::clamp(paramOr(doc, "durationMs", 250) / 8, 8.0, 120.0));
  if (method == "mouseMove") return std::max(0.0, paramOr(doc, "settleMs", 0)) + kEvent;
  if (method == "settle") return std::max(0.0, paramOr(doc, "timeoutMs", 1500));
  if (method == "forceElectronAccessibility") return std::max(0.0, paramOr(doc, "timeoutMs", 1000)) + 50;
  if (method == "openApplication") return std::max(0.0, paramOr(doc, "waitMs", 5000)) + 50;
  return 0;
}

constexpr double kBudgetMs = 300;

// Chunks of the input the line reader gets per read, so lines arrive split
// across reads and several to one read.
constexpr std::size_t kChunks[] = {1, 7, 64, 4096};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Thousands of warn and error lines a second would only slow the run.
  tessel::Log::setSinkForTesting([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // What the host's lines ask for, as the protocol reads them: only lines
  // ended by a line feed count, and one trailing carriage return is dropped.
  std::map<std::int64_t, int> expected;
  int readable = 0;
  double costMs = 0;
  for (std::size_t at = 0; at < input.size();) {
    std::size_t end = input.find('\n', at);
    if (end == std::string_view::npos) break;
    std::string_view line = input.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Json doc;
    if (auto h = readableHeader(line, doc)) {
      ++expected[h->id];
      ++readable;
      costMs += estimatedMs(h->method, doc);
    }
  }
  if (costMs > kBudgetMs) return -1;

  static const sim::Scene scene = sim::parseScene(kScene);
  const int out = ::memfd_create("responses", MFD_CLOEXEC);
  if (out < 0) std::abort();
  {
    sim::SimDesktop desktop(scene);
    ResponseWriter writer(out);
    MainLoop loop;
    std::thread mainThread;
    {
      Dispatcher dispatcher(writer, desktop, loop);
      mainThread = std::thread([&loop] { loop.run(); });
      std::size_t offset = 0, reads = 0;
      LineReader reader([&](char* buffer, std::size_t capacity) -> ssize_t {
        std::size_t n = std::min({capacity, input.size() - offset, kChunks[reads++ % std::size(kChunks)]});
        std::memcpy(buffer, input.data() + offset, n);
        offset += n;
        return static_cast<ssize_t>(n);
      });
      while (auto line = reader.next()) dispatcher.handle(*line);
      // The end of input, as the helper meets it. The helper ends there;
      // here the dispatcher is destroyed, so nothing may still need the
      // main loop. A session that an "observeStart" still queued at the end
      // started while the queue drained (the drain stops sessions first)
      // may be sampling: a second drain stops it and waits out its last
      // sample while the main loop still serves its hops.
      for (int pass = 0; pass < 2; ++pass) {
        if (!dispatcher.drain(60)) {
          std::fprintf(stderr, "fuzz_requests: queued work did not finish within 60 s\n");
          std::abort();
        }
      }
      loop.stop();
      mainThread.join();
    }
  }

  // Every response is one JSON object naming a request's id; together they
  // answer each readable line once.
  std::string written;
  ::lseek(out, 0, SEEK_SET);
  char buffer[65536];
  for (ssize_t n; (n = ::read(out, buffer, sizeof buffer)) > 0;) written.append(buffer, static_cast<std::size_t>(n));
  ::close(out);

  std::map<std::int64_t, int> answered;
  int responses = 0;
  for (std::size_t at = 0; at < written.size();) {
    std::size_t end = written.find('\n', at);
    if (end == std::string::npos) {
      std::fprintf(stderr, "fuzz_requests: a response without its line feed\n");
      std::abort();
    }
    const std::string line = written.substr(at, end - at);
    at = end + 1;
    Json r = Json::parse(line, nullptr, false);
    auto id = r.is_object() ? r.find("id") : r.end();
    auto ok = r.is_object() ? r.find("ok") : r.end();
    if (!r.is_object() || id == r.end() || !int64Of(*id) || ok == r.end() || !ok->is_boolean()) {
      std::fprintf(stderr, "fuzz_requests: response line %d is not a response: %.300s\n", responses + 1, line.c_str());
      std::abort();
    }
    ++answered[*int64Of(*id)];
    ++responses;
  }
  if (responses != readable || answered != expected) {
    std::fprintf(stderr, "fuzz_requests: %d readable request lines, %d responses\n", readable, responses);
    for (auto& [id, n] : expected)
      if (answered[id] != n)
        std::fprintf(stderr, "  id %lld: asked %d times, answered %d times\n", static_cast<long long>(id), n,
                     answered[id]);
    for (auto& [id, n] : answered)
      if (!expected.count(id))
        std::fprintf(stderr, "  id %lld: answered %d times, never asked\n", static_cast<long long>(id), n);
    std::abort();
  }
  return 0;
}
