// tessel-computer-use-helper: one JSON request per line on standard input,
// one JSON response per line on standard output, log lines on standard error.

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/log.h"
#include "base/threads.h"
#include "base/version.h"
#include "core/dispatcher.h"
#include "core/line_reader.h"
#include "core/main_loop.h"
#include "core/response_writer.h"
#include "platform/backend.h"

using namespace tessel;

namespace {

constexpr std::size_t kReaderStack = 1u << 20;  // 1 MiB
constexpr double kDrainSeconds = 10.0;

}  // namespace

int main() {
  // The process-wide objects live until exit; none is ever destroyed.
  auto* writer = new ResponseWriter(STDOUT_FILENO);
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
  auto* dispatcher = new Dispatcher(*writer, *desktop, *mainLoop);

  Log::info("starting tessel-computer-use " + std::string(kHelperVersion) + ", protocol " +
            std::to_string(kProtocolVersion));

  // A closed pipe must fail the write, not end the process.
  signal(SIGPIPE, SIG_IGN);

  bool started = startDetachedThread(label(".computerUse.stdin"), kReaderStack, [dispatcher] {
    LineReader reader = LineReader::forFd(STDIN_FILENO);
    while (auto line = reader.next()) dispatcher->handle(*line);
    Log::info("stdin closed; draining in-flight work");
    dispatcher->drain(kDrainSeconds);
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
