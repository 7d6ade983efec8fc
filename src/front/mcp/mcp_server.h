#pragma once
// The helper as a Model Context Protocol server on standard input/output:
// JSON-RPC 2.0, one message a line, nothing but protocol messages on
// standard output. It answers initialize (protocol versions 2025-06-18 and
// 2025-11-25), ping, tools/list, tools/call and logging/setLevel, and takes
// notifications/cancelled. Tool calls run one at a time on a queue of their
// own, as the host protocol's queued methods do; ping and the lists answer
// at once on the reader thread.

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "core/context.h"
#include "core/serial_queue.h"
#include "front/mcp/mcp_tools.h"

namespace tessel::front {

class SessionTrace;

class McpServer {
 public:
  static constexpr const char* kLatestVersion = "2025-11-25";
  static constexpr const char* kSupportedVersions[] = {"2025-11-25", "2025-06-18"};

  McpServer(Context& context, int outputFd);
  ~McpServer();
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  // Reader thread only, one line at a time; never waits for a tool call.
  void handle(std::string_view line);

  // At end of input: waits up to timeoutSeconds for the calls still queued
  // or running. Returns whether they all ended in time.
  bool drain(double timeoutSeconds);

  // Log lines of at least the level the client set (logging/setLevel) go
  // to it as notifications/message; before that, and below it, only to
  // standard error. Any thread.
  void forwardLog(Log::Level level, std::string_view line);

  // Records every tool call from now on in a session trace (nullptr:
  // none). Set before the first line.
  void setTrace(SessionTrace* trace) { trace_ = trace; }

 private:
  struct Call {
    bool running = false;
    bool cancelled = false;
  };

  void request(const nlohmann::json& id, const std::string& method, const nlohmann::json& params);
  void notification(const std::string& method, const nlohmann::json& params);
  void startToolCall(const nlohmann::json& id, const nlohmann::json& params);
  void runToolCall(const nlohmann::json& id, const std::string& key, const std::string& name,
                   const nlohmann::json& arguments, const nlohmann::json& progressToken);

  // Each returns the line it wrote, without its line feed.
  std::string result(const nlohmann::json& id, nlohmann::json value);
  std::string error(const nlohmann::json& id, int code, const std::string& message);
  void notify(const std::string& method, nlohmann::json params);
  const std::string& write(const std::string& line);

  Context& context_;
  McpTools tools_;
  int fd_;
  std::mutex writeLock_;
  std::mutex callsLock_;
  std::map<std::string, std::shared_ptr<Call>> calls_;  // by the request id's JSON text
  std::atomic<int> logLevel_{-1};                       // index into the syslog levels; -1: not set
  SerialQueue queue_;
  SessionTrace* trace_ = nullptr;
};

}  // namespace tessel::front
