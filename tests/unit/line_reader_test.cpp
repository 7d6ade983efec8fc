/*
 * Checks LineReader, which pulls bytes through a read callable and hands out one line per next()
 * call. It splits on line feeds and drops one carriage return before each. A scripted ChunkSource
 * plays the host's output in arbitrary chunks. The cases cover lines split across reads, several
 * lines in one read, an unterminated tail at end of input, lines of many megabytes, and how much
 * buffer the reader keeps afterwards.
 */
#include "core/line_reader.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/log.h"
#include "test_support.h"

namespace tessel {
namespace {

using testing::LogCapture;

// Delivers the given chunks one per read, then end of input; counts reads.
struct ChunkSource {
  std::deque<std::string> chunks;
  int reads = 0;
  // Copies at most cap bytes of the front chunk, so a chunk longer than the reader's buffer
  // arrives over several reads. Returning 0 once the queue is empty signals end of input.
  ssize_t operator()(char* buf, std::size_t cap) {
    ++reads;
    if (chunks.empty()) return 0;
    std::string& c = chunks.front();
    std::size_t n = std::min(cap, c.size());
    c.copy(buf, n);
    c.erase(0, n);
    if (c.empty()) chunks.pop_front();
    return static_cast<ssize_t>(n);
  }
};

std::vector<std::string> readAll(std::vector<std::string> chunks) {
  // Held by shared_ptr so that any copy of the lambda given to LineReader reads the same chunks
  // and read count.
  auto source = std::make_shared<ChunkSource>();
  source->chunks.assign(chunks.begin(), chunks.end());
  LineReader reader([source](char* b, std::size_t c) { return (*source)(b, c); });
  std::vector<std::string> lines;
  while (auto l = reader.next()) lines.push_back(*l);
  return lines;
}

TEST(LineReader, FramesLinesAsTheHostSendsThem) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  // Only one carriage return directly before a line feed is removed, even when the two arrive in
  // different reads; a carriage return elsewhere is data. Bytes after the last line feed are
  // dropped at end of input.
  const Case cases[] = {
      {"plain", {"a\nb\n"}, {"a", "b"}},
      {"crlf drops one carriage return", {"a\r\n"}, {"a"}},
      {"two carriage returns keep one", {"a\r\r\n"}, {"a\r"}},
      {"carriage return only becomes empty", {"\r\n"}, {""}},
      {"inner carriage return stays", {"a\rb\n"}, {"a\rb"}},
      {"empty lines are returned", {"\n\nx\n"}, {"", "", "x"}},
      {"split across many reads", {"{\"id\"", ":1,", "\"method\":\"ping\"}", "\n"}, {"{\"id\":1,\"method\":\"ping\"}"}},
      {"crlf split between reads", {"a\r", "\n"}, {"a"}},
      {"unterminated tail is dropped", {"a\nxyz"}, {"a"}},
      {"nothing at all", {}, {}},
  };
  for (const auto& c : cases) {
    // Captures the warning that the unterminated-tail case logs.
    LogCapture log;
    EXPECT_EQ(readAll(c.chunks), c.lines) << c.name;
  }
}

TEST(LineReader, WarnsOnceAboutAnUnterminatedTail) {
  LogCapture log;
  EXPECT_EQ(readAll({"ok\n", "abc"}), std::vector<std::string>{"ok"});
  ASSERT_EQ(log.lines().size(), 1u);
  // The count is the tail's length, here the three bytes of abc.
  EXPECT_EQ(log.lines()[0], "[tessel-computer-use] warn discarding 3 bytes of unterminated input at end of stream");

  LogCapture quiet;
  readAll({"ok\n"});
  EXPECT_TRUE(quiet.lines().empty()) << "input ending right after a line feed warns about nothing";
}

TEST(LineReader, ReturnsBufferedLinesWithoutReadingAgain) {
  auto source = std::make_shared<ChunkSource>();
  source->chunks = {"one\ntwo\nthree\n"};
  LineReader reader([source](char* b, std::size_t c) { return (*source)(b, c); });
  EXPECT_EQ(*reader.next(), "one");
  EXPECT_EQ(*reader.next(), "two");
  EXPECT_EQ(*reader.next(), "three");
  // One read delivered all three lines, and next() did not call the source again while a whole
  // line was buffered.
  EXPECT_EQ(source->reads, 1);
}

TEST(LineReader, HasNoLengthLimit) {
  // 8 MiB in 4 KiB chunks: also guards against re-scanning the whole buffer
  // on every read (that would take minutes, not milliseconds).
  std::string big(8u << 20, 'x');
  std::vector<std::string> chunks;
  for (std::size_t i = 0; i < big.size(); i += 4096) chunks.push_back(big.substr(i, 4096));
  chunks.push_back("\nnext\n");
  auto lines = readAll(chunks);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), big.size());
  EXPECT_EQ(lines[1], "next");
}

// After a large line the reader gives its room back, whether the line
// came alone or with the next one in the same read.
TEST(LineReader, GivesMemoryBackAfterALargeLine) {
  for (bool withNext : {false, true}) {
    auto source = std::make_shared<ChunkSource>();
    std::string big(16u << 20, 'x');
    // With withNext, the line feed and "small" share the first read and the second read ends
    // "small"; without it, "small\n" is the whole second read.
    source->chunks.push_back(big + (withNext ? "\nsmall" : "\n"));
    source->chunks.push_back(withNext ? "\n" : "small\n");
    LineReader reader([source](char* b, std::size_t c) { return (*source)(b, c); });
    auto first = reader.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), big.size());
    // 1u << 20 is 1 MiB, far below the 16 MiB line the reader has just returned.
    EXPECT_LE(reader.retainedBytes(), 1u << 20) << withNext;
    EXPECT_EQ(reader.next(), "small");
    EXPECT_LE(reader.retainedBytes(), 1u << 20) << withNext;
  }
}

}  // namespace
}  // namespace tessel
