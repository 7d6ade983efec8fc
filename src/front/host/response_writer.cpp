#include "front/host/response_writer.h"

#include <unistd.h>

#include <cerrno>

#include "base/fd_write.h"
#include "base/log.h"
#include "base/utf8.h"

namespace tessel {

ResponseWriter::ResponseWriter(int fd) : fd_(fd) {}

std::string ResponseWriter::redacted(const std::string& message) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    std::size_t open = message.find('\'', at);
    std::size_t close = open == std::string::npos ? open : message.find('\'', open + 1);
    if (close == std::string::npos) break;
    out.append(message, at, open - at + 1);
    out += "<" + std::to_string(utf8Characters(message.substr(open + 1, close - open - 1))) + " characters>'";
    at = close + 1;
  }
  out.append(message, at, std::string::npos);
  return out;
}

std::string ResponseWriter::send(std::int64_t id, const HelperError& error) {
  // The log keeps the shape of the failure, not what the request carried:
  // names in quotes (applications, chords, titles) become their lengths.
  Log::warn("request " + std::to_string(id) + " failed: " + std::string(wireString(error.code)) + ": " +
            redacted(error.message));
  return writeEncoded([&](wire::JsonOut& out) { wire::encodeError(out, id, error); });
}

std::string ResponseWriter::writeEncoded(const std::function<void(wire::JsonOut&)>& encoder) {
  wire::JsonOut out;
  encoder(out);
  if (!out.ok()) {
    Log::error("failed to encode a response: " + out.failure());
    return {};
  }
  std::string line = out.take();
  writeLine(line);
  return line;
}

void ResponseWriter::writeLine(const std::string& line) {
  std::lock_guard<std::mutex> guard(lock_);
  // The host closed our standard output (EPIPE with SIGPIPE ignored):
  // nobody is left to answer, so the line is dropped. The lock keeps the
  // line and its line feed together.
  if (writeAll(fd_, line)) writeAll(fd_, "\n");
}

}  // namespace tessel
