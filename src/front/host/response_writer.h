#pragma once
// The only writer of standard output. Each response is serialised on the
// caller's thread without the lock, then written whole, with one line feed,
// under the writer's lock, so lines from the reader thread and the work queue
// never interleave. The writer keeps no state between calls.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/json_encode.h"
#include "core/protocol.h"

namespace tessel {

class ResponseWriter {
 public:
  // A failure message for the log: every span in single quotes replaced by
  // its length ("unknown method '<4 characters>'").
  static std::string redacted(const std::string& message);

  // Writes to the given file descriptor (standard output in the helper).
  explicit ResponseWriter(int fd = 1);

  // Each writer returns the line it wrote (without its line feed), for a
  // session trace to keep; empty when nothing was written.

  // Writes the success response of a result.
  template <class T>
  std::string success(std::int64_t id, const T& result) {
    return writeEncoded([&](wire::JsonOut& out) { wire::encodeSuccess(out, id, result); });
  }

  // Logs "request {id} failed: {code}: {message}" at warn level and writes
  // the error response.
  std::string send(std::int64_t id, const HelperError& error);

  // Runs an encoder and writes its text as one line. A value that cannot be
  // encoded logs "failed to encode a response: ..." and writes nothing.
  std::string writeEncoded(const std::function<void(wire::JsonOut&)>& encoder);

 private:
  void writeLine(const std::string& line);

  int fd_;
  std::mutex lock_;
};

}  // namespace tessel
