/*
 * Turns the helper's arguments into either a way of serving or one command run to completion.
 * serveOptions accepts only an optional leading "mcp" followed by trace options. runCommandLine
 * handles help, version, doctor and trace summaries. It also handles apps, tree and screenshot,
 * which build tool arguments with options() and run one MCP tool through oneShot. oneShot builds a
 * backend, a context and the tools, then runs the tool on a detached thread while the main loop
 * runs on the calling thread, and that thread ends the process with the tool's status. Results go
 * to standard output through print and complaints go to standard error, with status 0 for success,
 * 1 for failure and 2 for wrong usage.
 */
#include "front/cli/command_line.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/log.h"
#include "base/threads.h"
#include "base/version.h"
#include "core/context.h"
#include "core/json_encode.h"
#include "core/main_loop.h"
#include "front/mcp/mcp_tools.h"
#include "platform/backend.h"

namespace tessel::front {
namespace {

using platform::Check;

// What a person reads of a screenshot written to a file: its size, the
// display and screen it shows, and how its pixels map to the screen's.
// (The tool's own text speaks to a model about what to do next.)
std::string pictureLine(const nlohmann::json& shot) {
  // Rounds to three decimals for display, so 1.23456 becomes 1.235, and 2.0 prints as 2 because
  // the stream drops trailing zeros.
  auto num = [](double v) {
    std::ostringstream s;
    s << std::round(v * 1000) / 1000;
    return s.str();
  };
  const nlohmann::json& display = shot.value("display", nlohmann::json::object());
  const nlohmann::json& b = display.value("bounds", nlohmann::json::object());
  // Missing fields fall back to 0 and a missing scale to 1. With width 1280, height 800, display
  // 1, bounds 2560x1600 at (0, 0) and scale 0.5, the line reads "a 1280x800 image of display 1,
  // the 2560x1600 screen at (0, 0); one image pixel is 2 screen pixels." A scale of zero or below
  // is shown as 1.
  const double scale = shot.value("scale", 1.0);
  return "a " + std::to_string(shot.value("width", 0)) + "x" + std::to_string(shot.value("height", 0)) +
         " image of display " + std::to_string(display.value("displayId", 0)) + ", the " + num(b.value("width", 0.0)) +
         "x" + num(b.value("height", 0.0)) + " screen at (" + num(b.value("x", 0.0)) + ", " + num(b.value("y", 0.0)) +
         "); one image pixel is " + num(scale > 0 ? 1 / scale : 1) + " screen pixels.";
}

// The name of a verdict in the JSON report. A value outside the three enumerators leaves the
// switch and is reported as failure.
const char* verdictName(Check::Verdict v) {
  switch (v) {
    case Check::Verdict::ok:
      return "ok";
    case Check::Verdict::warning:
      return "warning";
    case Check::Verdict::failure:
      return "failure";
  }
  return "failure";
}

// Writes the text as raw bytes and flushes at once, so the output is out before a later _exit or a
// message on standard error.
void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Runs the backend's own diagnosis and reports it as text or, with json, as one JSON object on one
// line. Returns the exit status: 0 when no check failed and 1 otherwise.
int doctor(bool json) {
  std::vector<Check> checks;
  std::string desktop;
  bool scripted = true;
  try {
    // The backend is never torn down: its threads may still run at exit.
    platform::Platform* backend = platform::makeBackend().release();
    desktop = backend->description();
    // Only the scene kind counts as scripted. scripted starts true, so the failure path below
    // reports the desktop as "scene".
    scripted = backend->kind() == platform::DesktopKind::scene;
    checks = backend->diagnose();
  } catch (const platform::BackendError& e) {
    // Only a scene fails to load.
    desktop = "the scripted desktop";
    // A backend that cannot be built becomes a single failed check, so a report and a status still
    // come out instead of the exception.
    checks.push_back(
        {"scene", Check::Verdict::failure, e.what(), "fix the scene file (see scenes.md among the documentation)"});
  }
  bool ready = true;
  // Warnings do not block. ready is false only if some check failed, and an empty list of checks
  // counts as ready.
  for (const auto& c : checks) ready = ready && c.verdict != Check::Verdict::failure;

  if (json) {
    wire::JsonOut out;
    out.beginObject();
    out.key("ready");
    out.boolean(ready);
    out.key("desktop");
    out.string(scripted ? "scene" : "linux");
    out.key("checks");
    out.beginArray();
    for (const auto& c : checks) {
      out.beginObject();
      out.key("name");
      out.string(c.name);
      out.key("verdict");
      out.string(verdictName(c.verdict));
      out.key("detail");
      out.string(c.detail);
      // The remedy key is left out when it is empty, whatever the verdict.
      if (!c.remedy.empty()) {
        out.key("remedy");
        out.string(c.remedy);
      }
      out.endObject();
    }
    out.endArray();
    out.endObject();
    print(out.take() + "\n");
  } else {
    std::string text = "Checking " + desktop + "\n";
    for (const auto& c : checks) {
      // Every mark is four characters wide so the check names line up.
      const char* mark = c.verdict == Check::Verdict::ok        ? "ok  "
                         : c.verdict == Check::Verdict::warning ? "warn"
                                                                : "FAIL";
      text += std::string("  ") + mark + "  " + c.name + ": " + c.detail + "\n";
      // Unlike the JSON, the text shows a remedy only for checks that are not ok.
      if (!c.remedy.empty() && c.verdict != Check::Verdict::ok) text += "        to do: " + c.remedy + "\n";
    }
    text += ready ? "Ready.\n" : "Not ready: fix the failures above.\n";
    print(text);
  }
  return ready ? 0 : 1;
}

// Decodes standard base64 text to bytes. Each character adds six bits to acc, which is kept to its
// low 24 bits so the shifts cannot overflow int, and whenever eight or more bits are pending the
// top eight are emitted. Four characters give 24 bits and three bytes. Two characters give 12
// bits, one byte and four leftover bits that are dropped. The first character outside the
// alphabet, such as '=' padding or a newline, ends decoding.
std::string fromBase64(const std::string& text) {
  std::string out;
  int bits = 0, acc = 0;
  for (char c : text) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    if (v < 0) break;
    acc = ((acc << 6) | v) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// One tool of the MCP front, run once for a person: the same outline and
// the same capture an agent gets. The desktop's main loop runs on this
// thread while the tool runs on another, as in the server.
int oneShot(const std::string& tool, const nlohmann::json& arguments, const std::string& pngFile) {
  // The main loop, context and tools live for the rest of the process, because the detached thread
  // uses them until it calls _exit.
  auto* mainLoop = new MainLoop();
  std::unique_ptr<platform::Platform> backend;
  try {
    backend = platform::makeBackend();
  } catch (const platform::BackendError& e) {
    std::fprintf(stderr, "tessel-computer-use-helper: %s\n", e.what());
    return 2;
  }
  // Released so it is not destroyed when this function's scope ends, since the context is built on
  // it and the thread uses it until _exit.
  auto* desktop = backend.release();
  auto* context = new Context(*desktop, *mainLoop);
  auto* tools = new McpTools(*context);
  bool started = startDetachedThread(label(".computerUse.command"), 8u << 20, [=] {
    // The callback ignores whatever it is passed, so nothing is shown while the tool runs. The
    // cancellation token comes from the context.
    ToolCall call{context->cancellation.token(), [](double, std::optional<double>, const std::string&) {}};
    int status = 0;
    try {
      // The status is 1 for a tool error or a PNG that could not be written, 2 for an
      // ArgumentError and 0 otherwise. No other exception is caught here.
      ToolOutput out = tools->call(tool, arguments, call);
      if (out.isError) {
        std::fprintf(stderr, "%s\n", out.text.c_str());
        status = 1;
      } else if (out.imageBase64 && !pngFile.empty()) {
        std::ofstream file(pngFile, std::ios::binary | std::ios::trunc);
        // The decoded bytes are written as they are, into a file truncated first, so an existing
        // file of that name is replaced.
        std::string bytes = fromBase64(*out.imageBase64);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!file.good()) {
          std::fprintf(stderr, "tessel-computer-use-helper: could not write %s\n", pngFile.c_str());
          status = 1;
        } else {
          print("Wrote " + pngFile + ": " + pictureLine(out.structured) + "\n");
        }
      } else {
        // Adds a final newline only when the text lacks one; empty text prints nothing.
        print(out.text.empty() || out.text.back() == '\n' ? out.text : out.text + "\n");
      }
    } catch (const ArgumentError& e) {
      std::fprintf(stderr, "tessel-computer-use-helper: %s\n", e.what());
      status = 2;
    }
    // _exit ends the process at once, without flushing stdio buffers or running destructors and
    // atexit handlers, so standard output and the log are flushed first. It also stops the main
    // loop running on the other thread.
    std::fflush(stdout);
    Log::flush();
    _exit(status);
  });
  // If the thread could not start, the main loop never runs and the status is 1.
  if (!started) return 1;
  // Runs on the calling thread until the worker's _exit ends the process, so the return below is
  // reached only if the loop stops on its own.
  mainLoop->run();
  return 1;
}

// "--name VALUE" options of a one-shot command into tool arguments; false
// on anything it does not take.
bool options(const std::vector<std::string>& rest, std::size_t from,
             const std::vector<std::pair<std::string, std::string>>& known, nlohmann::json& arguments) {
  // Each token from index from on must be a known option. A "flag" option sets its name, without
  // the leading dashes, to true. Any other option takes the next token, which must be a
  // non-negative decimal integer, and stores it under the mapped name. So "--pid 12" gives {"pid":
  // 12}, while "--pid" at the end, "--pid 12x" or "--pid -3" return false. A repeated option keeps
  // its last value.
  for (std::size_t i = from; i < rest.size(); ++i) {
    auto it = std::find_if(known.begin(), known.end(), [&](const auto& k) { return k.first == rest[i]; });
    if (it == known.end()) return false;
    if (it->second == "flag") {
      arguments[it->first.substr(2)] = true;
      continue;
    }
    if (i + 1 >= rest.size()) return false;
    const std::string& v = rest[++i];
    char* end = nullptr;
    long long n = std::strtoll(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || n < 0) return false;
    arguments[it->second] = n;
  }
  return true;
}

}  // namespace

// Accepts an optional leading "mcp" and then the trace options in any order, each at most once.
// Any other token, a repeat, --trace without a non-empty directory, or --trace-text or
// --trace-limit without --trace gives nullopt. No arguments give the host protocol with no trace.
std::optional<ServeOptions> serveOptions(const std::vector<std::string>& arguments) {
  ServeOptions serve;
  std::size_t i = 0;
  if (!arguments.empty() && arguments[0] == "mcp") {
    serve.mcp = true;
    i = 1;
  }
  std::optional<bool> keepText;
  std::optional<std::uint64_t> limit;
  for (; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "--trace" && i + 1 < arguments.size() && !arguments[i + 1].empty() && !serve.trace) {
      serve.trace = TraceOptions{};
      serve.trace->directory = arguments[++i];
    } else if (a == "--trace-text" && !keepText) {
      keepText = true;
    } else if (a == "--trace-limit" && i + 1 < arguments.size() && !limit) {
      const std::string& v = arguments[++i];
      char* end = nullptr;
      unsigned long long mb = std::strtoull(v.c_str(), &end, 10);
      // The limit is in whole megabytes from 1 to 1048576 (1 << 20), so shifting by 20 stays
      // within 2^40 bytes; 512 becomes 536870912. strtoull would accept a minus sign and wrap it,
      // hence the explicit check for one.
      if (v.empty() || v[0] == '-' || *end != '\0' || mb == 0 || mb > (1ull << 20)) return std::nullopt;
      limit = mb << 20;
    } else {
      return std::nullopt;
    }
  }
  if ((keepText || limit) && !serve.trace) return std::nullopt;
  if (serve.trace) {
    // Only the options given are written, so TraceOptions keeps its own values for the rest.
    if (keepText) serve.trace->keepText = true;
    if (limit) serve.trace->limitBytes = *limit;
  }
  return serve;
}

// Returned rather than printed: --help sends it to standard output, and wrong usage appends it to
// a complaint on standard error.
std::string usage() {
  return std::string("tessel-computer-use-helper ") + std::string(kHelperVersion) +
         ": sees and operates the applications of a desktop for an agent.\n"
         "\n"
         "Usage:\n"
         "  tessel-computer-use-helper            speak the host protocol: one JSON request a line on\n"
         "                                        standard input, one JSON answer a line on standard output\n"
         "  tessel-computer-use-helper doctor [--json]\n"
         "                                        check what the desktop needs, with what to do for each\n"
         "                                        problem; exit status 1 when something blocks use\n"
         "  tessel-computer-use-helper mcp        be an MCP server on standard input/output (mcp.md)\n"
         "  ... [mcp] --trace DIR [--trace-text] [--trace-limit MB]\n"
         "                                        also record every call in DIR: requests, answers, times\n"
         "                                        and pictures before and after each action, with a page,\n"
         "                                        DIR/index.html, that steps through them; typed and\n"
         "                                        clipboard text are kept only as their length unless\n"
         "                                        --trace-text; oldest pictures go first past the limit\n"
         "                                        (default 512 MB)\n"
         "  tessel-computer-use-helper trace DIR  what a recorded trace holds, in short\n"
         "  tessel-computer-use-helper apps       the running applications\n"
         "  tessel-computer-use-helper tree [--pid N | --frontmost] [--full]\n"
         "                                        an application's interface as an outline with refs\n"
         "  tessel-computer-use-helper screenshot FILE.png [--display ID] [--max-long-edge N]\n"
         "                                        a display as PNG\n"
         "  tessel-computer-use-helper --version  the helper's version and protocol version\n"
         "  tessel-computer-use-helper --help     this text\n"
         "\n"
         "Environment:\n"
         "  TESSEL_COMPUTER_USE_SCENE=FILE        use the scripted desktop from that scene instead of the\n"
         "                                        real one (see scenes.md)\n"
         "  TESSEL_COMPUTER_USE_DESKTOP=x11|wayland|scene\n"
         "                                        choose the desktop outright\n"
         "  TESSEL_COMPUTER_USE_DEBUG=1           log debug lines on standard error\n"
         "  DISPLAY, DBUS_SESSION_BUS_ADDRESS     the X display and the session bus of the desktop\n"
         "  WAYLAND_DISPLAY, SWAYSOCK             a Wayland session's compositor and sway's IPC socket\n"
         "\n"
         "Documentation (README.md, mcp.md, scenes.md, deploy.md): /usr/share/doc/tessel-computer-use-helper/\n"
         "when installed, docs/ in the source.\n";
}

std::optional<int> runCommandLine(const std::vector<std::string>& arguments) {
  // Empty arguments are the only case that returns nullopt.
  if (arguments.empty()) return std::nullopt;
  const std::string& command = arguments[0];
  auto rest = std::vector<std::string>(arguments.begin() + 1, arguments.end());
  if ((command == "--help" || command == "-h" || command == "help") && rest.empty()) {
    print(usage());
    return 0;
  }
  if (command == "--version" && rest.empty()) {
    print("tessel-computer-use-helper " + std::string(kHelperVersion) + " (protocol " +
          std::to_string(kProtocolVersion) + ")\n");
    return 0;
  }
  // doctor takes nothing or exactly --json, and the log is flushed before its status is returned.
  if (command == "doctor" && (rest.empty() || (rest.size() == 1 && rest[0] == "--json"))) {
    int status = doctor(!rest.empty());
    Log::flush();
    return status;
  }
  // apps, tree and screenshot each run one tool through oneShot. Its status normally arrives
  // through _exit, and oneShot returns only when the backend or the thread cannot start.
  if (command == "apps" && rest.empty()) return oneShot("list_apps", nlohmann::json::object(), "");
  if (command == "tree") {
    nlohmann::json toolArguments = nlohmann::json::object();
    // --frontmost is accepted but erased, so the tool never gets a frontmost key and "tree
    // --frontmost" sends the same arguments as "tree".
    if (options(rest, 0, {{"--pid", "pid"}, {"--frontmost", "flag"}, {"--full", "flag"}}, toolArguments)) {
      toolArguments.erase("frontmost");
      return oneShot("snapshot", toolArguments, "");
    }
  }
  // The first argument is the PNG file name and may not start with '-'. Options are parsed from
  // the second argument on, and if either test fails control falls to the complaint below.
  if (command == "screenshot" && !rest.empty() && rest[0].rfind("-", 0) != 0) {
    nlohmann::json toolArguments = nlohmann::json::object();
    if (options(rest, 1, {{"--display", "displayId"}, {"--max-long-edge", "maxLongEdge"}}, toolArguments))
      return oneShot("screenshot", toolArguments, rest[0]);
  }
  // Any exception while summarising the trace gives status 1 with its message.
  if (command == "trace" && rest.size() == 1) {
    try {
      print(traceSummary(rest[0]));
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tessel-computer-use-helper: %s\n", e.what());
      return 1;
    }
  }
  // Only picks the message. A known command with wrong arguments is called unexpected arguments,
  // and this includes "mcp" or "--trace" lines that serveOptions refused; anything else is called
  // unknown. Both print the usage and give status 2.
  bool known = command == "--help" || command == "-h" || command == "help" || command == "--version" ||
               command == "doctor" || command == "apps" || command == "tree" || command == "screenshot" ||
               command == "trace" || command == "mcp" || command == "--trace";
  std::string complaint =
      known ? "unexpected arguments for '" + command + "'" : "unknown command or option '" + command + "'";
  std::fprintf(stderr, "tessel-computer-use-helper: %s\n\n%s", complaint.c_str(), usage().c_str());
  return 2;
}

}  // namespace tessel::front
