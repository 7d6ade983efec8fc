// tessel-computer-use-helper: one JSON request per line on standard input,
// one JSON response per line on standard output, log lines on standard error.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/threads.h"
#include "base/version.h"
#include "core/line_reader.h"
#include "core/main_loop.h"
#include "front/cli/command_line.h"
#include "front/host/dispatcher.h"
#include "front/host/response_writer.h"
#include "front/mcp/mcp_server.h"
#include "front/trace/session_trace.h"
#include "platform/backend.h"

using namespace tessel;

namespace {

constexpr std::size_t kReaderStack = 1u << 20;  // 1 MiB
constexpr double kDrainSeconds = 10.0;

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  // "mcp": the MCP server; none: the host protocol; either with a trace.
  // Any other command for people runs and ends the process.
  auto serve = front::serveOptions(arguments);
  if (!serve) {
    int status = front::runCommandLine(arguments).value_or(2);
    std::fflush(stdout);
    Log::flush();
    // _exit: a backend a command started may still have threads running.
    _exit(status);
  }
  const bool mcp = serve->mcp;

  // The process-wide objects live until exit; none is ever destroyed.
  auto* mainLoop = new MainLoop();
  std::unique_ptr<platform::Platform> backend;
  try {
    backend = platform::makeBackend();
  } catch (const platform::BackendError& e) {
    Log::error(e.what());
    Log::flush();
    return 2;
  }
  auto* desktop = backend.release();

  Log::info("starting tessel-computer-use " + std::string(kHelperVersion) + ", protocol " +
            std::to_string(kProtocolVersion) + (mcp ? ", as an MCP server" : ""));

  // A closed pipe must fail the write, not end the process.
  signal(SIGPIPE, SIG_IGN);

  std::function<void(std::string_view)> handle;
  std::function<void()> drain;
  front::SessionTrace* trace = nullptr;
  auto openTrace = [&](Context& context, const char* front) {
    if (!serve->trace) return true;
    try {
      trace = new front::SessionTrace(*serve->trace, context, front);
      return true;
    } catch (const front::TraceError& e) {
      Log::error(e.what());
      Log::flush();
      return false;
    }
  };
  if (mcp) {
    // The MCP front drives the method table over a context of its own;
    // nothing but the server writes to standard output.
    auto* context = new Context(*desktop, *mainLoop);
    auto* server = new front::McpServer(*context, STDOUT_FILENO);
    if (!openTrace(*context, "mcp")) return 2;
    server->setTrace(trace);
    handle = [server](std::string_view line) { server->handle(line); };
    drain = [server, trace] {
      server->drain(kDrainSeconds);
      if (trace) trace->flush();
    };
  } else {
    auto* writer = new ResponseWriter(STDOUT_FILENO);
    auto* dispatcher = new Dispatcher(*writer, *desktop, *mainLoop);
    if (!openTrace(dispatcher->context(), "host")) return 2;
    dispatcher->setTrace(trace);
    handle = [dispatcher](std::string_view line) { dispatcher->handle(line); };
    drain = [dispatcher, trace] {
      dispatcher->drain(kDrainSeconds);
      if (trace) trace->flush();
    };
  }
  bool started = startDetachedThread(label(".computerUse.stdin"), kReaderStack, [handle, drain] {
    LineReader reader = LineReader::forFd(STDIN_FILENO);
    while (auto line = reader.next()) handle(*line);
    Log::info("stdin closed; draining in-flight work");
    drain();
    Log::info("exiting");
    Log::flush();
    // End the process from here, whatever the drain reported. _exit skips
    // static destructors that other threads may still be using.
    _exit(0);
  });
  if (!started) {
    Log::error("could not start the standard-input reader thread");
    Log::flush();
    return 1;
  }

  // The main thread serves main-thread work for the rest of the process.
  mainLoop->run();
  return 0;
}
