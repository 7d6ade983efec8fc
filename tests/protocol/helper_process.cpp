#include "helper_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tessel::testing {

std::string sourcePath(const std::string& relative) { return std::string(TESSEL_SOURCE_DIR) + "/" + relative; }

HelperProcess::HelperProcess(const Options& options) {
  ::signal(SIGPIPE, SIG_IGN);
  int inPipe[2], outPipe[2], errPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (key == "TESSEL_COMPUTER_USE_SCENE" || key == "TESSEL_COMPUTER_USE_DEBUG" || options.env.count(key)) continue;
    env.push_back(kv);
  }
  if (!options.scene.empty()) env.push_back("TESSEL_COMPUTER_USE_SCENE=" + options.scene);
  for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> arguments = options.arguments;
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::signal(SIGPIPE, SIG_DFL);
    std::vector<char*> argv{const_cast<char*>(TESSEL_HELPER_BINARY)};
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execve(TESSEL_HELPER_BINARY, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  in_ = inPipe[1];
  auto pump = [this](int fd, std::string* into, bool isOut) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> g(mutex_);
      if (n <= 0) {
        (isOut ? outClosed_ : errClosed_) = true;
        changed_.notify_all();
        break;
      }
      into->append(buf, static_cast<size_t>(n));
      changed_.notify_all();
    }
    ::close(fd);
  };
  outReader_ = std::thread(pump, outPipe[0], &out_, true);
  if (options.readStderr)
    errReader_ = std::thread(pump, errPipe[0], &err_, false);
  else
    unreadErr_ = errPipe[0];
}

HelperProcess::~HelperProcess() {
  if (in_ >= 0) ::close(in_);
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  if (unreadErr_ >= 0) ::close(unreadErr_);
}

void HelperProcess::send(std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(in_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("write to helper failed: ") + std::strerror(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void HelperProcess::closeStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

std::optional<std::string> HelperProcess::readLine(std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> g(mutex_);
  bool got = changed_.wait_for(g, deadline, [this] { return out_.find('\n') != std::string::npos || outClosed_; });
  auto nl = out_.find('\n');
  if (!got || nl == std::string::npos) return std::nullopt;
  std::string line = out_.substr(0, nl);
  out_.erase(0, nl + 1);
  return line;
}

std::string HelperProcess::request(std::string_view line) {
  sendLine(line);
  return readLine().value_or("(no response)");
}

int HelperProcess::waitExit(std::chrono::seconds deadline) {
  if (status_) return *status_;
  auto until = std::chrono::steady_clock::now() + deadline;
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      status_ = -2;
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  // Let the pumps collect the last bytes of both streams.
  std::unique_lock<std::mutex> g(mutex_);
  changed_.wait_for(g, std::chrono::seconds(5), [this] { return outClosed_ && errClosed_; });
  return *status_;
}

std::vector<std::string> HelperProcess::logLines() {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<std::string> lines;
  size_t start = 0, nl;
  while ((nl = err_.find('\n', start)) != std::string::npos) {
    lines.push_back(err_.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool HelperProcess::waitForLog(std::string_view text, std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> g(mutex_);
  return changed_.wait_for(g, deadline, [&] { return err_.find(text) != std::string::npos; });
}

}  // namespace tessel::testing
