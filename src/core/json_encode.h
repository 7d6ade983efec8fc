#pragma once
// Streaming JSON encoding of responses with rapidjson's Writer: compact, no
// key sorting, "/" unescaped, non-ASCII written as UTF-8. Strings are
// sanitised to valid UTF-8 on the way (bad bytes become U+FFFD) so that every
// line the host receives parses. Members are written in the order of the
// wire tables; absent optionals are left out.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/protocol.h"

namespace tessel::wire {

class JsonOut {
 public:
  JsonOut();
  ~JsonOut();
  JsonOut(const JsonOut&) = delete;
  JsonOut& operator=(const JsonOut&) = delete;

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);  // names are ASCII constants of our own
  void string(std::string_view text);
  // A string known to need neither escaping nor UTF-8 repair (base64 text):
  // copied as it is, which keeps multi-megabyte images cheap.
  void trustedAsciiString(std::string_view text);
  void integer(std::int64_t value);
  void unsignedInteger(std::uint64_t value);
  // Written in a form that reads back as the same double. A non-finite value
  // cannot be written as JSON: the output is then marked failed.
  void number(double value);
  void boolean(bool value);

  // False once any value could not be written (non-finite number).
  bool ok() const { return ok_; }
  const std::string& failure() const { return failure_; }

  // The finished text (valid only when ok()).
  std::string take();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool ok_ = true;
  std::string failure_;
};

void encode(JsonOut& out, const Rect& value);
void encode(JsonOut& out, const AppResult& value);
void encode(JsonOut& out, const AxNode& value);
void encode(JsonOut& out, const CaptureDisplay& value);
void encode(JsonOut& out, const ObserveSession& value);
void encode(JsonOut& out, const ActionEffect& value);
void encode(JsonOut& out, const ActionResult& value);
void encode(JsonOut& out, const PingResult& value);
void encode(JsonOut& out, const StatusResult& value);
void encode(JsonOut& out, const ObserveStatusResult& value);
void encode(JsonOut& out, const AxTreeResult& value);
void encode(JsonOut& out, const AxTreeDiffResult& value);
void encode(JsonOut& out, const FrontmostAppResult& value);
void encode(JsonOut& out, const OpenApplicationResult& value);
void encode(JsonOut& out, const CaptureResult& value);
void encode(JsonOut& out, const ClipboardReadResult& value);
void encode(JsonOut& out, const CursorResult& value);
void encode(JsonOut& out, const SettleResult& value);
void encode(JsonOut& out, const ForceAccessibilityResult& value);
void encode(JsonOut& out, const ListAppsResult& value);

// The success line {"id":..,"ok":true,"result":..} without its line feed.
template <class T>
void encodeSuccess(JsonOut& out, std::int64_t id, const T& result) {
  out.beginObject();
  out.key("id");
  out.integer(id);
  out.key("ok");
  out.boolean(true);
  out.key("result");
  encode(out, result);
  out.endObject();
}

// The error line {"id":..,"ok":false,"error":{code,message[,retryable]}}.
void encodeError(JsonOut& out, std::int64_t id, const HelperError& error);

}  // namespace tessel::wire
