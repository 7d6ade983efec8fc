/*
 * Tests the writer that sends one JSON line per response to a file descriptor. PipeCapture drains
 * a pipe on a background thread so a large write cannot block. Each test destroys its writer in an
 * inner scope before finish() closes the write end, joins the reader and returns the bytes. The
 * cases cover a failure response and its redacted warn line, the redaction rule alone, a value
 * with no JSON form, and two threads writing lines too long for one atomic pipe write.
 */
#include "front/host/response_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "base/log.h"
#include "test_support.h"

namespace tessel {
namespace {

using testing::LogCapture;

// Captures what the writer puts on a pipe.
class PipeCapture {
 public:
  // The reader loops until read returns 0, which happens once every write end is closed, or until
  // an error. Without it, a writer producing more than the pipe's buffer would block forever.
  PipeCapture() {
    EXPECT_EQ(::pipe(fds_), 0);
    reader_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) data_.append(buf, static_cast<size_t>(n));
    });
  }
  int fd() const { return fds_[1]; }
  // Call only after every writer on fd() is gone. join() waits for the reader to see end of file,
  // and that needs the write end closed first.
  std::string finish() {
    ::close(fds_[1]);
    reader_.join();
    ::close(fds_[0]);
    return data_;
  }

 private:
  int fds_[2];
  std::thread reader_;
  std::string data_;
};

TEST(ResponseWriter, FailureLogsOneWarnLineAndWritesOneResponse) {
  LogCapture log;
  PipeCapture pipe;
  {
    ResponseWriter writer(pipe.fd());
    writer.send(8, HelperError(ErrorCode::internalError, "unknown method 'x'"));
  }
  // The writer is already destroyed here, so all its output is in the pipe. The response keeps the
  // full message and ends with a newline.
  EXPECT_EQ(pipe.finish(),
            "{\"id\":8,\"ok\":false,\"error\":{\"code\":\"internal\",\"message\":\"unknown method 'x'\"}}\n");
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                "[tessel-computer-use] warn request 8 failed: internal: unknown method '<1 characters>'"})
      << "the response says what was asked; the log only how long it was";
}

// What the request carried stays out of the log: quoted spans become their
// lengths, whatever they hold.
TEST(ResponseWriter, LogsKeepNoRequestContent) {
  struct Case {
    const char* message;
    const char* logged;
  };
  const Case cases[] = {
      {"unknown key 'hunter2' in chord 'cmd+hunter2'", "unknown key '<7 characters>' in chord '<11 characters>'"},
      {"no application matching 'Grüße' is running or installed",
       "no application matching '<5 characters>' is running or installed"},
      {"nothing quoted", "nothing quoted"},
      {"an unpaired 'quote", "an unpaired 'quote"},
      {"''", "'<0 characters>'"},
  };
  // Each span between a pair of quotes is replaced by its length. The accented word is 7 UTF-8
  // bytes but counts 5, so the count is not of bytes. A lone quote is left alone, and an empty
  // pair becomes 0.
  for (const auto& c : cases) EXPECT_EQ(ResponseWriter::redacted(c.message), c.logged) << c.message;
}

TEST(ResponseWriter, UnencodableValueLogsAndWritesNothing) {
  LogCapture log;
  PipeCapture pipe;
  {
    ResponseWriter writer(pipe.fd());
    // Infinity has no JSON form, so request 1 produces one logged error and no output, and request
    // 2 is still written.
    writer.success(1, CursorResult{std::numeric_limits<double>::infinity(), 0});
    writer.success(2, CursorResult{1, 2});  // the writer stays usable
  }
  EXPECT_EQ(pipe.finish(), "{\"id\":2,\"ok\":true,\"result\":{\"x\":1.0,\"y\":2.0}}\n");
  ASSERT_EQ(log.lines().size(), 1u);
  // rfind at position 0 matches only a prefix, so the encoder's own error text after it is not
  // fixed by the test.
  EXPECT_EQ(log.lines()[0].rfind("[tessel-computer-use] error failed to encode a response: ", 0), 0u);
}

TEST(ResponseWriter, ConcurrentWritersNeverInterleaveLines) {
  PipeCapture pipe;
  const int perThread = 200;
  {
    ResponseWriter writer(pipe.fd());
    // Large lines (over the pipe's atomic-write size) from two threads.
    std::string big(100000, 'a');
    auto work = [&](int base) {
      for (int i = 0; i < perThread; ++i) writer.success(base + i, ClipboardReadResult{big, 1, false});
    };
    // Ids 0..199 and 100000..100199 keep the two threads' requests apart.
    std::thread a(work, 0), b(work, 100000);
    a.join();
    b.join();
  }
  std::istringstream in(pipe.finish());
  std::string l;
  int count = 0;
  // A line cut by another thread's bytes would miss the id prefix or the fixed result tail, or
  // change the line count.
  while (std::getline(in, l)) {
    ++count;
    ASSERT_EQ(l.rfind("{\"id\":", 0), 0u);
    const std::string tail = ",\"length\":1,\"hasNonTextContent\":false}}";
    ASSERT_GT(l.size(), tail.size());
    ASSERT_EQ(l.substr(l.size() - tail.size()), tail);
  }
  EXPECT_EQ(count, 2 * perThread);
}

}  // namespace
}  // namespace tessel
