#pragma once
// The helper's command line for people. Without arguments the binary speaks
// the host protocol on standard input and output; with them it runs one
// command and exits:
//
//   --help, -h        the modes, commands and environment variables
//   --version         the helper's version and protocol version
//   doctor [--json]   each prerequisite of the desktop with a verdict and,
//                     when it fails, what to do; exit status 1 when
//                     something blocks use

#include <optional>
#include <string>
#include <vector>

#include "front/trace/session_trace.h"

namespace tessel::front {

// How the helper serves when the arguments name no command: the front (the
// host protocol, or "mcp") and a session trace when asked for:
//   [mcp] [--trace DIR [--trace-text] [--trace-limit MB]]
struct ServeOptions {
  bool mcp = false;
  std::optional<TraceOptions> trace;
};
// nullopt when the arguments are not a way of serving (a command, or
// options that are wrong): runCommandLine says which.
std::optional<ServeOptions> serveOptions(const std::vector<std::string>& arguments);

// The exit status of the command the arguments name (after the program
// name); nullopt when there are none and the host protocol should run.
// Unknown commands and options print the usage on standard error (status 2).
std::optional<int> runCommandLine(const std::vector<std::string>& arguments);

// The text of --help.
std::string usage();

}  // namespace tessel::front
