/*
 * Handles the helper's one-shot commands for people: help, version and doctor print to standard
 * output and give an exit status, while anything else gets a complaint and the usage on standard
 * error. doctor builds the desktop backend only to collect its diagnosis and reports it as text or
 * JSON. The desktop it names comes from TESSEL_COMPUTER_USE_SCENE, read through sceneName, not
 * from the backend. runCommandLine returns nullopt only for empty arguments, so the host protocol
 * can run.
 */
#include "front/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/json_encode.h"
#include "core/log.h"
#include "core/version.h"
#include "platform/backend.h"

namespace tessel::front {
namespace {

using platform::Check;

// A value outside the three verdicts leaves the switch and is reported as failure.
const char* verdictName(Check::Verdict v) {
  switch (v) {
    case Check::Verdict::ok: return "ok";
    case Check::Verdict::warning: return "warning";
    case Check::Verdict::failure: return "failure";
  }
  return "failure";
}

// Flushes after each write so the output appears at once.
void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// An unset variable and an empty one both give the empty string, which stands for the real
// desktop. The variable is read afresh on each call.
std::string sceneName() {
  const char* scene = std::getenv("TESSEL_COMPUTER_USE_SCENE");
  return scene && *scene ? scene : "";
}

// Returns 0 when no check failed and 1 otherwise. Warnings do not block, and an empty list of
// checks counts as ready.
int doctor(bool json) {
  std::vector<Check> checks;
  std::string desktop = sceneName().empty() ? "the Linux desktop (X11 and AT-SPI2)" : "the scripted desktop from " + sceneName();
  try {
    // The backend is never torn down: its threads may still run at exit.
    checks = platform::makeBackend().release()->diagnose();
  } catch (const platform::BackendError& e) {
    // A backend that cannot be built becomes one failed check named scene, so a report and a
    // status still come out.
    checks.push_back({"scene", Check::Verdict::failure, e.what(), "fix the scene file (see docs/scenes.md)"});
  }
  bool ready = true;
  for (const auto& c : checks) ready = ready && c.verdict != Check::Verdict::failure;

  if (json) {
    wire::JsonOut out;
    out.beginObject();
    out.key("ready");
    out.boolean(ready);
    out.key("desktop");
    // Reports scene whenever the variable is set, even if the backend could not load it.
    out.string(sceneName().empty() ? "linux" : "scene");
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
      const char* mark = c.verdict == Check::Verdict::ok ? "ok  " : c.verdict == Check::Verdict::warning ? "warn" : "FAIL";
      text += std::string("  ") + mark + "  " + c.name + ": " + c.detail + "\n";
      // The text shows a remedy only for checks that are not ok, while the JSON includes any
      // non-empty remedy.
      if (!c.remedy.empty() && c.verdict != Check::Verdict::ok) text += "        to do: " + c.remedy + "\n";
    }
    text += ready ? "Ready.\n" : "Not ready: fix the failures above.\n";
    print(text);
  }
  return ready ? 0 : 1;
}

}  // namespace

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
         "  tessel-computer-use-helper --version  the helper's version and protocol version\n"
         "  tessel-computer-use-helper --help     this text\n"
         "\n"
         "Environment:\n"
         "  TESSEL_COMPUTER_USE_SCENE=FILE        use the scripted desktop from that scene instead of the\n"
         "                                        real one (see docs/scenes.md)\n"
         "  TESSEL_COMPUTER_USE_DEBUG=1           log debug lines on standard error\n"
         "  DISPLAY, DBUS_SESSION_BUS_ADDRESS     the X display and the session bus of the desktop\n";
}

// help and version take no further arguments, and doctor takes nothing or only --json.
std::optional<int> runCommandLine(const std::vector<std::string>& arguments) {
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
  if (command == "doctor" && (rest.empty() || (rest.size() == 1 && rest[0] == "--json"))) {
    int status = doctor(!rest.empty());
    Log::flush();
    return status;
  }
  // Only picks the message. A known command with extra arguments is called unexpected arguments
  // and anything else unknown; both print the usage to standard error and give status 2.
  bool known = command == "--help" || command == "-h" || command == "help" || command == "--version" ||
               command == "doctor";
  std::string complaint = known ? "unexpected arguments for '" + command + "'"
                                : "unknown command or option '" + command + "'";
  std::fprintf(stderr, "tessel-computer-use-helper: %s\n\n%s", complaint.c_str(), usage().c_str());
  return 2;
}

}  // namespace tessel::front
