#pragma once
// Runs the real helper binary as a child over three pipes, the way a host
// does, and collects what it writes. Waits have generous deadlines only to
// keep a broken build from hanging the suite; no test asserts on timing.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessel::testing {

class HelperProcess {
 public:
  struct Options {
    std::string scene;  // path; empty runs without a scene (real backend)
    std::map<std::string, std::string> env;
    // False leaves standard error unread, as a careless host would: the
    // pipe fills and stays full.
    bool readStderr = true;
    // After the program's name: "mcp", "--trace DIR", ...
    std::vector<std::string> arguments{};
  };
  explicit HelperProcess(const Options& options);
  ~HelperProcess();

  void send(std::string_view bytes);
  void sendLine(std::string_view line) { send(std::string(line) + "\n"); }
  void closeStdin();

  // The next stdout line (without its line feed), or nullopt if none came
  // before the deadline or the helper closed stdout.
  std::optional<std::string> readLine(std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // Sends a request line and returns the next response line.
  std::string request(std::string_view line);

  // Waits for the exit and returns the exit status (-1 if killed by a signal).
  int waitExit(std::chrono::seconds deadline = std::chrono::seconds(60));
  // Everything on stderr so far, split into lines.
  std::vector<std::string> logLines();
  // Waits until a log line containing text appears.
  bool waitForLog(std::string_view text, std::chrono::milliseconds deadline = std::chrono::seconds(30));

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  std::thread outReader_, errReader_;
  int unreadErr_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool outClosed_ = false;
  bool errClosed_ = false;
  std::optional<int> status_;
};

std::string sourcePath(const std::string& relative);

}  // namespace tessel::testing
