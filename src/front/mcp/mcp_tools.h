#pragma once
// The tools an MCP client sees: each with a title, a description written
// for a model, an input schema the arguments are checked against, an output
// schema its structured result follows, and annotations. They run the
// methods of the method table (host-protocol params in, the method's result
// out) and add presentation only: tree outlines with refs, image blocks,
// points in the pixels of the latest screenshot. Calls run one at a time (the server's tool queue), so the
// state kept here (outlines for `since`, screenshot geometry) needs no lock.

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <any>
#include "core/cancellation.h"

#include "core/context.h"
#include "front/mcp/outline.h"
#include "platform/platform.h"

namespace tessel::front {

// A bad argument: answered as a JSON-RPC error naming it, not as a tool
// result.
class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ToolOutput {
  std::string text;                         // for the model
  std::optional<std::string> imageBase64;   // an image block after the text
  std::string imageMimeType = "image/png";  // of that image
  nlohmann::json structured = nlohmann::json::object();
  // When set, the structured content as JSON text, used instead of
  // `structured` (a large tree is written as the method encoded it).
  std::string structuredText;
  bool isError = false;
};

// What a running call may use: its cancellation and a progress reporter
// (a no-op unless the client asked for progress).
struct ToolCall {
  Cancellation::Token token;
  std::function<void(double progress, std::optional<double> total, const std::string& message)> progress;
};

class McpTools {
 public:
  // Registers the tools with their descriptions and schemas
  // (mcp_catalogue.cpp).
  explicit McpTools(Context& context);

  // The "tools" array of tools/list.
  const nlohmann::json& list() const { return list_; }
  bool has(const std::string& name) const;

  // Runs a tool. Throws ArgumentError for arguments that break its schema;
  // a failure of the operation (HelperError) comes back as an isError
  // output saying what to do next.
  ToolOutput call(const std::string& name, const nlohmann::json& arguments, ToolCall& call);

 private:
  using Handler = ToolOutput (McpTools::*)(const nlohmann::json&, ToolCall&);
  struct Tool {
    std::string name;
    std::string title;
    std::string description;
    bool readOnly = false;
    nlohmann::json input;
    nlohmann::json output;
    Handler handler = nullptr;
  };

  ToolOutput status(const nlohmann::json& a, ToolCall& c);
  ToolOutput listApps(const nlohmann::json& a, ToolCall& c);
  ToolOutput snapshot(const nlohmann::json& a, ToolCall& c);
  ToolOutput screenshot(const nlohmann::json& a, ToolCall& c);
  ToolOutput click(const nlohmann::json& a, ToolCall& c);
  ToolOutput type(const nlohmann::json& a, ToolCall& c);
  ToolOutput key(const nlohmann::json& a, ToolCall& c);
  ToolOutput scroll(const nlohmann::json& a, ToolCall& c);
  ToolOutput drag(const nlohmann::json& a, ToolCall& c);
  ToolOutput movePointer(const nlohmann::json& a, ToolCall& c);
  ToolOutput pointerPosition(const nlohmann::json& a, ToolCall& c);
  ToolOutput settle(const nlohmann::json& a, ToolCall& c);
  ToolOutput waitFor(const nlohmann::json& a, ToolCall& c);
  ToolOutput clipboardRead(const nlohmann::json& a, ToolCall& c);
  ToolOutput clipboardWrite(const nlohmann::json& a, ToolCall& c);
  ToolOutput openApp(const nlohmann::json& a, ToolCall& c);
  ToolOutput enableAccessibility(const nlohmann::json& a, ToolCall& c);

  // Runs a method of the table with host-protocol params; its result as
  // the method's result type holds it. `adjust`, when given, changes the
  // decoded params first: what the MCP tool asks for beyond the wire.
  using Adjust = std::function<void(std::any& decoded)>;
  std::any run(std::string_view method, nlohmann::json params, const Cancellation::Token& token,
               const Adjust& adjust = {});
  template <class T>
  T runAs(std::string_view method, nlohmann::json params, const Cancellation::Token& token, const Adjust& adjust = {}) {
    return std::any_cast<T>(run(method, std::move(params), token, adjust));
  }
  // A result as the host protocol encodes it.
  std::string encoded(std::string_view method, const std::any& result);
  nlohmann::json structured(std::string_view method, const std::any& result);
  // Runs a method and answers its result as the structured content, with
  // describe(result) as the text.
  template <class T, class Describe>
  ToolOutput answer(std::string_view method, nlohmann::json params, const Cancellation::Token& token,
                    Describe describe);
  // Runs an action method; the text says what was done (`what`) and what
  // the action was seen to do.
  ToolOutput act(std::string_view method, nlohmann::json params, const std::string& what, const nlohmann::json& a,
                 const Cancellation::Token& token);

  // A ref, or x and y in the latest screenshot's pixels, as a host target.
  nlohmann::json targetOf(const nlohmann::json& a, bool required);
  // The outline kept for a process's snapshot of that generation.
  void remember(Pid pid, std::int64_t generation, bool full, Outline outline);

  struct Shot {
    std::uint32_t displayId = 0;
    Rect bounds;       // the display in physical pixels
    double scale = 1;  // image pixels per physical pixel
  };
  struct Kept {
    std::int64_t generation = 0;
    bool full = false;
    Outline outline;
  };

  Context& context_;
  std::vector<Tool> tools_;
  nlohmann::json list_;
  std::optional<Shot> lastShot_;
  std::map<Pid, std::vector<Kept>> outlines_;
  // The role of each ref of the latest snapshot of each process.
  std::map<std::string, std::string> roles_;
};

// A tool's pid argument, where given, as host params want it.
void putPid(nlohmann::json& params, const nlohmann::json& arguments);

}  // namespace tessel::front
