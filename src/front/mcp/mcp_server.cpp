/*
 * Serves MCP over JSON-RPC 2.0 lines. handle checks each message's envelope and passes it on as a
 * request or a notification, or answers it with an error. tools/call is queued on the server's own
 * serial queue and run by runToolCall. calls_ maps each pending call, keyed by its dumped id, to
 * flags shared with notification, so a cancellation can mark a call before it starts or cancel the
 * context while it runs. Every outgoing line, forwarded log lines included, goes through write
 * under one lock.
 */
#include "front/mcp/mcp_server.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>

#include "base/fd_write.h"
#include "base/log.h"
#include "base/threads.h"
#include "base/version.h"
#include "front/trace/session_trace.h"

namespace tessel::front {

using Json = nlohmann::json;

namespace {

// JSON-RPC's error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// The syslog levels MCP names, least severe first.
constexpr const char* kLevels[] = {"debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"};

// The index doubles as severity: 0 is debug, 7 is emergency, and -1 means an unknown name.
int levelIndex(std::string_view name) {
  for (int i = 0; i < 8; ++i)
    if (name == kLevels[i]) return i;
  return -1;
}

// 8 << 20 bytes, that is 8 MiB, for the stack of the tool queue's thread.
constexpr std::size_t kToolQueueStack = 8u << 20;

}  // namespace

McpServer::McpServer(Context& context, int outputFd)
    : context_(context), tools_(context), fd_(outputFd), queue_(label(".computerUse.mcpTools"), kToolQueueStack) {
  // Every log line can become a notification; the destructor removes this listener when the server
  // is destroyed.
  Log::setListener([this](Log::Level level, std::string_view line) { forwardLog(level, line); });
}

McpServer::~McpServer() { Log::setListener(nullptr); }

void McpServer::handle(std::string_view line) {
  // A line holding only spaces, tabs or carriage returns gets no answer.
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  // Parses without exceptions: a bad line yields a discarded value instead.
  Json message = Json::parse(line.begin(), line.end(), nullptr, false);
  if (message.is_discarded()) {
    error(nullptr, kParseError, "Parse error: the line is not JSON");
    return;
  }
  if (!message.is_object()) {
    error(nullptr, kInvalidRequest,
          message.is_array() ? "Invalid Request: batches are not supported"
                             : "Invalid Request: a message is a JSON object");
    return;
  }
  Json id = message.contains("id") ? message["id"] : Json();
  // A fractional number or an object is not a valid id.
  bool validId = id.is_null() || id.is_string() || id.is_number_integer();
  if (message.value("jsonrpc", Json()) != "2.0" || !validId) {
    // An invalid id is not echoed; the error goes out with a null id.
    error(validId ? id : Json(), kInvalidRequest, "Invalid Request: not a JSON-RPC 2.0 message");
    return;
  }
  auto method = message.find("method");
  if (method == message.end()) return;  // a response to us: we send no requests
  if (!method->is_string()) {
    error(id, kInvalidRequest, "Invalid Request: method is not a string");
    return;
  }
  // Missing params count as an empty object.
  Json params = message.contains("params") ? message["params"] : Json::object();
  if (!params.is_object()) {
    // A notification with bad params is dropped unanswered, since it has no id.
    if (message.contains("id")) error(id, kInvalidParams, "Invalid params: params is not an object");
    return;
  }
  // There are three cases: a non-null id makes a request, no id makes a notification, and an
  // explicit null id is an error.
  if (message.contains("id") && !id.is_null()) {
    request(id, method->get<std::string>(), params);
  } else if (!message.contains("id")) {
    notification(method->get<std::string>(), params);
  } else {
    error(nullptr, kInvalidRequest, "Invalid Request: id must not be null");
  }
}

void McpServer::request(const Json& id, const std::string& method, const Json& params) {
  if (method == "initialize") {
    std::string asked =
        params.value("protocolVersion", Json()).is_string() ? params["protocolVersion"].get<std::string>() : "";
    // A supported version is echoed; any other version, or none, gets the latest.
    bool supported = std::any_of(std::begin(kSupportedVersions), std::end(kSupportedVersions),
                                 [&](const char* v) { return asked == v; });
    result(id, {{"protocolVersion", supported ? asked : std::string(kLatestVersion)},
                {"capabilities", {{"tools", {{"listChanged", false}}}, {"logging", Json::object()}}},
                {"serverInfo",
                 {{"name", "tessel-computer-use-helper"},
                  {"title", "Tessel computer use"},
                  {"version", std::string(kHelperVersion)}}},
                {"instructions",
                 "Sees and operates the applications of a desktop. Take a snapshot of an application to get its "
                 "elements with refs, act on them by ref (click, type, key, scroll, drag), and snapshot again with "
                 "since to see what changed. Use screenshot to see the screen; points given to actions are pixels of "
                 "the latest screenshot."}});
    return;
  }
  if (method == "ping") {
    result(id, Json::object());
    return;
  }
  if (method == "tools/list") {
    result(id, {{"tools", tools_.list()}});
    return;
  }
  if (method == "tools/call") {
    startToolCall(id, params);
    return;
  }
  if (method == "logging/setLevel") {
    int level =
        params.contains("level") && params["level"].is_string() ? levelIndex(params["level"].get<std::string>()) : -1;
    if (level < 0) {
      error(id, kInvalidParams,
            "Invalid params: argument 'level' must be one of debug, info, notice, warning, "
            "error, critical, alert, emergency");
      return;
    }
    // Read by forwardLog on whichever thread logs.
    logLevel_ = level;
    result(id, Json::object());
    return;
  }
  error(id, kMethodNotFound, "Method not found: " + method);
}

void McpServer::notification(const std::string& method, const Json& params) {
  if (method != "notifications/cancelled") return;  // initialized, roots and the like need nothing
  if (!params.contains("requestId")) return;
  // The key is the dumped id, as in startToolCall, so 1 and "1" name different calls.
  std::string key = params["requestId"].dump();
  std::lock_guard<std::mutex> g(callsLock_);
  auto it = calls_.find(key);
  if (it == calls_.end()) return;  // already answered
  // runToolCall reads this when the call starts; a call cancelled before it starts answers with a
  // cancelled error.
  it->second->cancelled = true;
  // Only the running call holds a token of the current epoch: calls start
  // (and take their token) under this lock, after the one before ended.
  if (it->second->running) context_.cancellation.cancel();
}

void McpServer::startToolCall(const Json& id, const Json& params) {
  auto name = params.find("name");
  if (name == params.end() || !name->is_string()) {
    error(id, kInvalidParams, "Invalid params: argument 'name' (the tool) is required");
    return;
  }
  if (!tools_.has(name->get<std::string>())) {
    error(id, kInvalidParams, "Invalid params: unknown tool '" + name->get<std::string>() + "'");
    return;
  }
  Json arguments = params.contains("arguments") ? params["arguments"] : Json::object();
  if (!arguments.is_object()) {
    error(id, kInvalidParams, "Invalid params: arguments must be an object");
    return;
  }
  Json progressToken;
  if (auto meta = params.find("_meta"); meta != params.end() && meta->is_object() && meta->contains("progressToken"))
    progressToken = (*meta)["progressToken"];
  std::string key = id.dump();
  {
    std::lock_guard<std::mutex> g(callsLock_);
    // A second call with the id of a still pending call is refused.
    if (calls_.count(key)) {
      error(id, kInvalidRequest, "Invalid Request: a call with this id is still running");
      return;
    }
    // The entry exists before the job is queued, so a cancellation that arrives before the call
    // starts still finds it.
    calls_[key] = std::make_shared<Call>();
  }
  queue_.async([this, id, key, name = name->get<std::string>(), arguments = std::move(arguments), progressToken] {
    runToolCall(id, key, name, arguments, progressToken);
  });
}

void McpServer::runToolCall(const Json& id, const std::string& key, const std::string& name, const Json& arguments,
                            const Json& progressToken) {
  ToolCall call;
  bool cancelledBeforeStart = false;
  {
    std::lock_guard<std::mutex> g(callsLock_);
    // The entry is present: startToolCall added it and only this method erases it.
    auto& state = calls_[key];
    cancelledBeforeStart = state->cancelled;
    state->running = true;
    // The token is taken under callsLock_, the same lock notification holds when it decides
    // whether to cancel.
    call.token = context_.cancellation.token();
  }
  double last = -1;
  call.progress = [&](double progress, std::optional<double> total, const std::string& message) {
    if (progressToken.is_null()) return;
    // Progress only ever grows.
    if (progress <= last) progress = last + 1;
    last = progress;
    Json p{{"progressToken", progressToken}, {"progress", progress}, {"message", message}};
    if (total) p["total"] = std::max(*total, progress);
    notify("notifications/progress", std::move(p));
  };

  const std::uint64_t step = trace_ ? trace_->begin(name, arguments) : 0;
  Json answer;
  std::string structuredText;
  bool argumentError = false;
  std::string argumentMessage;
  try {
    // A call cancelled before it started still opens and ends a trace record and answers with an
    // error result.
    if (cancelledBeforeStart) throw HelperError(ErrorCode::cancelled, "the action was cancelled");
    ToolOutput out = tools_.call(name, arguments, call);
    Json content = Json::array({{{"type", "text"}, {"text", out.text}}});
    if (out.imageBase64)
      content.push_back({{"type", "image"}, {"data", std::move(*out.imageBase64)}, {"mimeType", out.imageMimeType}});
    answer = {{"content", std::move(content)}};
    // There are three outcomes: an error result, a result whose structured content is already
    // encoded text, or a result with JSON structured content.
    if (out.isError) {
      answer["isError"] = true;
    } else if (!out.structuredText.empty()) {
      structuredText = std::move(out.structuredText);
    } else {
      answer["structuredContent"] = std::move(out.structured);
    }
  } catch (const ArgumentError& e) {
    argumentError = true;
    argumentMessage = std::string("Invalid params: ") + e.what();
  } catch (const HelperError& e) {
    answer = {
        {"content", Json::array({{{"type", "text"}, {"text", std::string(wireString(e.code)) + ": " + e.message}}})},
        {"isError", true}};
  } catch (const std::exception& e) {
    answer = {{"content", Json::array({{{"type", "text"}, {"text", std::string("internal: ") + e.what()}}})},
              {"isError", true}};
  }
  {
    std::lock_guard<std::mutex> g(callsLock_);
    // The id is freed before the answer is written, so a client reusing it after seeing the answer
    // is not refused.
    calls_.erase(key);
  }
  const bool ok = !argumentError && !answer.value("isError", false);
  std::string line;
  if (argumentError) {
    line = error(id, kInvalidParams, argumentMessage);
  } else if (!structuredText.empty()) {
    // The method's own encoding goes in as it is: a large tree is not
    // parsed again only to be written out.
    std::string text = Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(answer)}}.dump(
        -1, ' ', false, Json::error_handler_t::replace);
    // nlohmann's default object keeps its keys sorted, so result comes last and the dump ends with
    // its closing brace followed by the envelope's. Inserting at size - 2 therefore puts
    // structuredContent inside result, after content.
    text.insert(text.size() - 2, ",\"structuredContent\":" + structuredText);
    line = write(text);
  } else {
    line = result(id, std::move(answer));
  }
  if (trace_) trace_->end(step, line, ok);
}

// Unlike Dispatcher::drain, this stops nothing first; it only waits for a marker queued behind
// every pending tool call.
bool McpServer::drain(double timeoutSeconds) {
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto done = std::make_shared<bool>(false);
  queue_.async([state, done] {
    std::lock_guard<std::mutex> g(state->first);
    *done = true;
    state->second.notify_all();
  });
  std::unique_lock<std::mutex> g(state->first);
  bool drained = state->second.wait_for(g, std::chrono::duration<double>(timeoutSeconds), [&] { return *done; });
  if (!drained) Log::warn("exiting with tool calls still running");
  return drained;
}

void McpServer::forwardLog(Log::Level level, std::string_view line) {
  int wanted = logLevel_.load();
  if (wanted < 0) return;
  // Log levels map to MCP names: debug is 0, info is 1, warn is 3 (warning) and anything else is 4
  // (error); notice, critical, alert and emergency never come from here.
  int index = level == Log::Level::debug ? 0 : level == Log::Level::info ? 1 : level == Log::Level::warn ? 3 : 4;
  // With the level set to warning (3), debug and info lines are dropped.
  if (index < wanted) return;
  notify("notifications/message",
         {{"level", kLevels[index]}, {"logger", "tessel-computer-use"}, {"data", std::string(line)}});
}

std::string McpServer::result(const Json& id, Json value) {
  // error_handler_t::replace puts U+FFFD in place of invalid UTF-8 instead of throwing.
  return write(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(value)}}.dump(-1, ' ', false,
                                                                                       Json::error_handler_t::replace));
}

std::string McpServer::error(const Json& id, int code, const std::string& message) {
  return write(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}}.dump(
      -1, ' ', false, Json::error_handler_t::replace));
}

void McpServer::notify(const std::string& method, Json params) {
  write(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}}.dump(
      -1, ' ', false, Json::error_handler_t::replace));
}

const std::string& McpServer::write(const std::string& text) {
  std::lock_guard<std::mutex> g(writeLock_);
  // A client that is gone gets nothing more; the end of input follows.
  // The lock keeps the line and its line feed together.
  if (writeAll(fd_, text)) writeAll(fd_, "\n");
  // Returns its own argument so that callers can keep the line for a trace.
  return text;
}

}  // namespace tessel::front
