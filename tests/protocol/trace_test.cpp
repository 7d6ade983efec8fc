// Session traces, recorded by the real binary on the demo scene: every call
// once and in order, text kept only as its length, the pictures around each
// action with its point marked, the size limit, sessions appended, and the
// summary a person reads.

#include <gtest/gtest.h>
#include <stb_image.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper_process.h"

namespace tessel::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The process id and the name keep concurrent runs apart. The directory is removed but not
// recreated, so the helper creates it and the mode checked later is the helper's.
fs::path freshDirectory(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("tessel-trace-test-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(dir);
  return dir;
}

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parses one record per line of trace.jsonl. A missing file gives an empty vector, and a line that
// is not JSON throws.
std::vector<Json> records(const fs::path& dir) {
  std::vector<Json> out;
  std::ifstream in(dir / "trace.jsonl");
  std::string line;
  while (std::getline(in, line)) out.push_back(Json::parse(line));
  return out;
}

// Each character adds 6 bits, and a byte is emitted once 8 or more are pending. For example,
// values 19 and 22 give 1238 with 12 bits, so the byte 1238 >> 4 = 77 is emitted and 4 bits
// remain. Decoding stops at '=' or at any character outside the alphabet.
std::string decodeBase64(const std::string& text) {
  std::string out;
  int bits = 0;
  unsigned value = 0;
  for (char c : text) {
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* at = std::strchr(alphabet, c);
    if (c == '=' || !at) break;
    // Bits shifted past the top of the unsigned value wrap away, which is defined behaviour, and
    // only the low pending bits are ever read.
    value = (value << 6) | static_cast<unsigned>(at - alphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xff));
    }
  }
  return out;
}

struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgba;
};
// Decodes with 4 channels forced, so every pixel is four bytes whatever the file held; rgba stays
// empty if decoding fails.
Picture load(const fs::path& path) {
  std::string bytes = readFile(path);
  Picture p;
  int channels = 0;
  unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                            static_cast<int>(bytes.size()), &p.width, &p.height, &channels, 4);
  // The comma operator copies the pixels and then frees stb's buffer within the same if statement.
  if (px) p.rgba.assign(px, px + static_cast<std::size_t>(p.width) * p.height * 4), stbi_image_free(px);
  return p;
}

// Puts "--trace DIR" first and any further options after it, always on the demo scene.
HelperProcess::Options traced(const fs::path& dir, std::vector<std::string> more = {}) {
  HelperProcess::Options o{sourcePath("examples/scenes/demo.json"), {}};
  o.arguments = {"--trace", dir.string()};
  o.arguments.insert(o.arguments.end(), more.begin(), more.end());
  return o;
}

// A session of one of each kind of call, the answers as the host saw them.
std::vector<std::pair<std::string, Json>> scriptedSession(HelperProcess& h) {
  // Ten calls become steps 1 to 10. The names are the ones the trace records, and the second click
  // uses an unknown ref, so it fails with refStale.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"ping", R"({"id":1,"method":"ping"})"},
      {"axTree", R"({"id":2,"method":"axTree"})"},
      {"click", R"({"id":3,"method":"click","params":{"target":{"kind":"ref","ref":"e1.3"}}})"},
      {"type", R"({"id":4,"method":"type","params":{"text":"Hello"}})"},
      {"clipboardWrite", R"({"id":5,"method":"clipboardWrite","params":{"text":"a secret"}})"},
      {"clipboardRead", R"({"id":6,"method":"clipboardRead"})"},
      {"capture", R"({"id":7,"method":"capture","params":{"maxLongEdge":720}})"},
      {"key", R"({"id":8,"method":"key","params":{"chord":"cmd+s"}})"},
      {"click", R"({"id":9,"method":"click","params":{"target":{"kind":"ref","ref":"e9.9"}}})"},
      {"mouseMove", R"({"id":10,"method":"mouseMove","params":{"target":{"kind":"point","x":300,"y":200}}})"},
  };
  std::vector<std::pair<std::string, Json>> answers;
  // Requests go one at a time, so each answer is parsed before the next call is sent.
  for (const auto& [name, line] : calls) answers.emplace_back(name, Json::parse(h.request(line)));
  return answers;
}

TEST(SessionTrace, HoldsEveryCallOnceInOrderWithTextAsItsLength) {
  fs::path dir = freshDirectory("session");
  HelperProcess h(traced(dir));
  auto answers = scriptedSession(h);
  h.closeStdin();
  ASSERT_EQ(h.waitExit(), 0);

  auto all = records(dir);
  // The trace holds one session record, followed by one call record per request.
  ASSERT_EQ(all.size(), answers.size() + 1);
  EXPECT_EQ(all[0]["type"], "session");
  EXPECT_EQ(all[0]["session"], 1);
  EXPECT_EQ(all[0]["front"], "host");
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const Json& r = all[i + 1];
    SCOPED_TRACE("step " + std::to_string(i + 1));
    EXPECT_EQ(r["type"], "call");
    EXPECT_EQ(r["step"], i + 1);
    EXPECT_EQ(r["name"], answers[i].first);
    EXPECT_EQ(r["ok"], answers[i].second["ok"]);
    EXPECT_GE(r["ms"].get<double>(), 0.0);
    const std::string name = answers[i].first;
    // The traced answers of these three calls differ from what the host received, because their
    // text is reduced to its length and the picture is replaced by a file name.
    if (name != "clipboardRead" && name != "capture" && name != "type") {
      EXPECT_EQ(r["answer"], answers[i].second);
    }
  }

  // Typed and clipboard text: only their lengths, anywhere in the trace.
  EXPECT_EQ(all[4]["request"], (Json{{"text", "<5 characters>"}}));
  EXPECT_EQ(all[5]["request"], (Json{{"text", "<8 characters>"}}));
  EXPECT_EQ(all[6]["answer"]["result"]["text"], "<8 characters>");
  EXPECT_EQ(all[6]["answer"]["result"]["length"], 8);
  EXPECT_EQ(all[4]["answer"]["result"]["effect"]["target"]["after"]["value"], "<5 characters>")
      << "the field typed into holds the text";
  // Neither secret may appear in any of the three files the trace writes.
  for (const char* file : {"trace.jsonl", "trace.js", "index.html"}) {
    std::string text = readFile(dir / file);
    EXPECT_EQ(text.find("Hello"), std::string::npos) << file;
    EXPECT_EQ(text.find("a secret"), std::string::npos) << file;
  }

  // The capture's picture is kept as the file it was, named in its place.
  const Json& capture = all[7];
  ASSERT_TRUE(capture["pictures"]["answer"].is_string()) << capture.dump();
  // In the answer, dataBase64 holds the picture's file name instead of the data, and that file
  // holds exactly the bytes the host received decoded.
  EXPECT_EQ(capture["answer"]["result"]["dataBase64"], capture["pictures"]["answer"]);
  EXPECT_EQ(readFile(dir / capture["pictures"]["answer"].get<std::string>()),
            decodeBase64(answers[6].second["result"]["dataBase64"].get<std::string>()));

  // Each action has a picture before and after it; the other calls none.
  for (std::size_t step : {3u, 4u, 8u, 10u}) {
    const Json& r = all[step];
    SCOPED_TRACE(r.dump().substr(0, 300));
    ASSERT_TRUE(r.contains("action"));
    for (const char* which : {"before", "after"}) {
      ASSERT_TRUE(r["pictures"][which].is_string());
      Picture p = load(dir / r["pictures"][which].get<std::string>());
      EXPECT_EQ(p.width, 1280) << "the 1440-point display at scale 2, scaled to the trace's long edge";
    }
  }
  // The failed click at step 9 counts among the calls without an action.
  for (std::size_t step : {1u, 2u, 5u, 6u, 9u}) EXPECT_FALSE(all[step].contains("action")) << all[step].dump();

  // The click's point is ringed where it acted: the ring's pixels centre
  // on the point, in the picture's pixels (1280 for 1440 points).
  const Json& click = all[3];
  EXPECT_EQ(click["action"]["captions"][0], "Clicking Save \u2014 TextPad");
  Picture before = load(dir / click["pictures"]["before"].get<std::string>());
  double sx = 0, sy = 0;
  int ring = 0;
  for (int y = 0; y < before.height; ++y) {
    for (int x = 0; x < before.width; ++x) {
      const unsigned char* p = &before.rgba[(static_cast<std::size_t>(y) * before.width + x) * 4];
      // Pixels of exactly this colour are taken to be the ring, and their coordinates are summed
      // to find its centre.
      if (p[0] == 230 && p[1] == 30 && p[2] == 30) sx += x, sy += y, ++ring;
    }
  }
  ASSERT_GT(ring, 20) << "no ring drawn";
  // 1280 pixels for 1440 points gives about 0.889 pixels per point, so a point at x 720 falls at
  // pixel 640.
  const double perPoint = 1280.0 / 1440.0;
  EXPECT_NEAR(sx / ring, click["action"]["x"].get<double>() * perPoint, 2.0);
  EXPECT_NEAR(sy / ring, click["action"]["y"].get<double>() * perPoint, 2.0);

  // The files hold pictures of the screen: the user's alone.
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The directory must be 0700 and the trace file 0600, with no group or other bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "trace.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::remove_all(dir);
}

TEST(SessionTrace, KeepsTextWhenAskedAndAppendsSessions) {
  fs::path dir = freshDirectory("append");
  {
    HelperProcess h(traced(dir));
    h.request(R"({"id":1,"method":"ping"})");
    h.closeStdin();
    ASSERT_EQ(h.waitExit(), 0);
  }
  {
    // The second run, with --trace-text, appends to the same directory rather than starting it
    // afresh.
    HelperProcess h(traced(dir, {"--trace-text"}));
    h.request(R"({"id":1,"method":"type","params":{"text":"Hello"}})");
    h.closeStdin();
    ASSERT_EQ(h.waitExit(), 0);
  }
  auto all = records(dir);
  // Four records: the first session and its ping, then the second session and its type call.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2]["type"], "session");
  EXPECT_EQ(all[2]["session"], 2);
  EXPECT_EQ(all[2]["keepsText"], true);
  EXPECT_EQ(all[3]["step"], 2) << "steps go on counting";
  EXPECT_EQ(all[3]["request"]["text"], "Hello");
  fs::remove_all(dir);
}

TEST(SessionTrace, TheOldestPicturesGoFirstPastTheLimit) {
  fs::path dir = freshDirectory("limit");
  // With a limit of 1, the whole directory must stay within 1 << 20 bytes once the session ends.
  HelperProcess h(traced(dir, {"--trace-limit", "1"}));
  const int clicks = 40;
  for (int i = 1; i <= clicks; ++i) {
    // x steps from 120 to 900 in increments of 20, so every picture shows a different pointer
    // position.
    h.request(R"({"id":)" + std::to_string(i) + R"(,"method":"mouseMove","params":{"target":{"kind":"point","x":)" +
              std::to_string(100 + 20 * i) + R"(,"y":200}}})");
    // One action's pictures on disk before the next, as an agent's pace
    // allows: a loaded machine's writer must not leave pictures out here.
    char after[32];
    // Picture files are named by step, padded to six digits; step 7's is 000007-after.png.
    std::snprintf(after, sizeof after, "%06d-after.png", i);
    // This waits at most 3000 × 10 ms, 30 seconds, for the file, and then moves on without
    // failing.
    for (int wait = 0; wait < 3000 && !fs::exists(dir / "captures" / after); ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  h.closeStdin();
  ASSERT_EQ(h.waitExit(), 0);

  std::uint64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) bytes += e.file_size();
  EXPECT_LE(bytes, 1u << 20);
  auto all = records(dir);
  ASSERT_EQ(all.size(), clicks + 1u) << "every call is recorded";
  // The pictures taken are kept from some step on and deleted before it.
  // (A picture the writer could not keep up with was never taken: the
  // record says so instead of naming a file.)
  std::vector<bool> kept;
  // Two entries are kept per step, before and after, in step order, so their position in the list
  // is the picture's age.
  for (int step = 1; step <= clicks; ++step) {
    for (const char* which : {"before", "after"}) {
      const Json& picture = all[step]["pictures"][which];
      if (picture.is_string()) {
        kept.push_back(fs::exists(dir / picture.get<std::string>()));
      } else {
        EXPECT_EQ(picture["absent"], "the trace's writer was behind") << picture.dump();
      }
    }
  }
  ASSERT_GT(kept.size(), 10u);
  // The oldest must be gone and the newest kept, and once a kept picture is reached, none after it
  // may be missing.
  ASSERT_FALSE(kept.front()) << "the limit dropped nothing: make the session longer";
  EXPECT_TRUE(kept.back());
  auto firstKept = std::find(kept.begin(), kept.end(), true);
  EXPECT_EQ(std::find(firstKept, kept.end(), false), kept.end()) << "a newer picture went before an older one";
  fs::remove_all(dir);
}

TEST(SessionTrace, TheSummarySaysWhatTheTraceHolds) {
  fs::path dir = freshDirectory("summary");
  {
    HelperProcess h(traced(dir));
    scriptedSession(h);
    h.closeStdin();
    ASSERT_EQ(h.waitExit(), 0);
  }
  std::string out;
  // TESSEL_HELPER_BINARY is the helper's path given to the build, and "2>&1" folds its standard
  // error into the text read.
  FILE* p = popen((std::string(TESSEL_HELPER_BINARY) + " trace " + dir.string() + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find(": 10 calls in 1 session, "), std::string::npos) << out;
  EXPECT_NE(out.find("step 9 click: refStale: ref 'e9.9' is not known"), std::string::npos) << out;
  // Four actions with two pictures each, plus the capture's one, gives the 9 pictures counted.
  EXPECT_NE(out.find("4 actions; pictures: 9 of 9 kept;"), std::string::npos) << out;
  EXPECT_NE(out.find((dir / "index.html").string()), std::string::npos) << out;

  // A directory with no trace in it makes the summary exit with status 1 and say so.
  FILE* q = popen((std::string(TESSEL_HELPER_BINARY) + " trace " + (dir / "nothing").string() + " 2>&1").c_str(), "r");
  out.clear();
  while ((n = fread(buf, 1, sizeof buf, q)) > 0) out.append(buf, n);
  EXPECT_EQ(WEXITSTATUS(pclose(q)), 1);
  EXPECT_NE(out.find("holds no session trace"), std::string::npos) << out;
  fs::remove_all(dir);
}

TEST(SessionTrace, WrongOptionsAndAnUnwritableDirectoryStopTheStart) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
  };
  // Each case must stop at startup with status 2: --trace with no directory, --trace-text without
  // --trace, a zero or negative limit, a limit without --trace, and a directory beneath a file.
  const Case cases[] = {
      {{"--trace"}, 2},
      {{"--trace-text"}, 2},
      {{"--trace", "/tmp/x", "--trace-limit", "0"}, 2},
      {{"--trace", "/tmp/x", "--trace-limit", "-3"}, 2},
      {{"mcp", "--trace-limit", "5"}, 2},
      {{"--trace", "/proc/version/trace"}, 2},
  };
  for (const auto& c : cases) {
    HelperProcess::Options o{sourcePath("examples/scenes/demo.json"), {}};
    o.arguments = c.arguments;
    HelperProcess h(o);
    // Closing stdin ensures that even a helper that did start would drain and exit instead of
    // waiting for input.
    h.closeStdin();
    // The message shows each case's last argument, so a failure names the case.
    EXPECT_EQ(h.waitExit(), c.status) << c.arguments.back();
  }
}

}  // namespace
}  // namespace tessel::testing
