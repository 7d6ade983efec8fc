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

namespace tessel::front {

// The exit status of the command the arguments name (after the program
// name); nullopt when there are none and the host protocol should run.
// Unknown commands and options print the usage on standard error (status 2).
std::optional<int> runCommandLine(const std::vector<std::string>& arguments);

// The text of --help.
std::string usage();

}  // namespace tessel::front
