#pragma once
// A session trace: a record of every call a front answers, kept in a
// directory so that a person can look back at what an agent did.
//
//   DIR/trace.jsonl     one JSON object a line: a "session" record when a
//                       helper starts, then a "call" record for each call
//                       once it is answered (request, answer, time taken,
//                       the action's caption and point, its pictures)
//   DIR/trace.js        the same records, each wrapped in a function call,
//                       so that the page can read them from disk
//   DIR/index.html      a page that steps through the calls; it needs no
//                       network and no build step
//   DIR/captures/       for each action a picture before and after it, the
//                       action's point marked; and the pictures a capture
//                       or screenshot answered with
//
// Sessions started on the same directory are appended; steps keep counting.
// Typed text and clipboard text are stored as their length ("<12
// characters>") unless the trace was asked to keep text. The directory and
// its files are the user's alone (0700, 0600): they hold pictures of the
// screen.
//
// Bounds: answers longer than kAnswerBytes keep only their beginning; the
// captures are dropped oldest first to keep the directory within the size
// limit, and recording stops when the records alone would exceed it. The
// pictures are scaled, marked, encoded and written on a thread of the
// trace's own, and the picture after an action is grabbed on another: a
// call pays only for grabbing the pixels before its action. When the writer falls
// behind, new pictures are left out of the record (and the record says so)
// rather than held in memory.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/serial_queue.h"

namespace tessel::front {

struct TraceOptions {
  std::string directory;
  bool keepText = false;                    // --trace-text
  std::uint64_t limitBytes = 512ull << 20;  // --trace-limit MB
};

// A trace that cannot be opened (the directory cannot be made or written).
class TraceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SessionTrace {
 public:
  static constexpr std::size_t kAnswerBytes = 64 * 1024;
  static constexpr int kPictureLongEdge = 1280;
  // The pixels waiting for the writer, at most: six pictures of a 2880 x
  // 1800 display, two of a 4K one at scale 2.
  static constexpr std::size_t kPendingBytes = 128u << 20;

  // Makes the directory (and captures/), writes the page, appends the
  // session's record and becomes the witness of the context's overlay.
  // `front` is "host" or "mcp". Throws TraceError saying what failed.
  SessionTrace(TraceOptions options, Context& context, std::string front);
  // Writes what is queued and stops the writer.
  ~SessionTrace();
  SessionTrace(const SessionTrace&) = delete;
  SessionTrace& operator=(const SessionTrace&) = delete;

  // A call as it starts, on the thread that runs it: the method or tool
  // and its params or arguments. Returns the call's step.
  std::uint64_t begin(const std::string& name, const nlohmann::json& request);
  // Its answer, once written: the whole line the front wrote. On the
  // thread that ran the call, which takes the picture after an action.
  void end(std::uint64_t step, std::string_view answerLine, bool ok);

  // Waits until everything queued so far is on disk.
  void flush();

  const std::filesystem::path& directory() const { return dir_; }

  // Typed and clipboard text as the trace stores it: the text a call
  // carries (typed, put on or read from the clipboard, and the value of the
  // field typed into, which holds it) becomes its length wherever it shows
  // in the request and the answer. Returns the texts found in the request,
  // for the answer's turn.
  static std::vector<std::string> redactRequest(const std::string& name, nlohmann::json& request);
  static void redactAnswer(const std::string& name, nlohmann::json& answer, std::vector<std::string> secrets);

 private:
  struct Call {
    std::uint64_t step = 0;
    std::string name;
    nlohmann::json request;
    std::vector<std::string> secrets;  // the request's text, until the answer is redacted
    std::string started;               // wall-clock time, ISO 8601
    std::chrono::steady_clock::time_point startedAt;
    std::vector<std::string> captions;
    std::optional<Overlay::Announcement> action;
    std::optional<std::uint32_t> displayId;
    nlohmann::json pictures = nlohmann::json::object();  // "before"/"after"/"answer": path or why absent
  };
  struct PictureJob {
    std::string file;  // relative to the directory
    platform::Image image;
    Geometry::DisplayInfo display;
    std::optional<Overlay::Announcement> mark;
    std::size_t bytes = 0;  // the pixels' size, counted while the job waits
  };
  struct FileJob {
    std::string file;
    std::string bytes;
  };
  struct LineJob {
    std::string json;
  };
  using Job = std::variant<PictureJob, FileJob, LineJob>;

  void acting(const Overlay::Announcement& announcement);
  // The end of a call on the recorder's thread: the picture after, the
  // answer made fit to keep, the record.
  void finish(Call& call, std::string_view answerLine, bool ok, double ms);
  // Grabs a picture now and queues it; the call's record says where it
  // went or why it is absent.
  void picture(Call& call, const char* which);
  void queue(Job job);
  void writerLoop();
  void writeFile(const std::string& file, const std::string& bytes, bool isCapture);
  void keepWithinLimit();
  std::string answerImages(Call& call, nlohmann::json& answer);

  TraceOptions options_;
  Context& context_;
  std::string front_;
  std::filesystem::path dir_;
  std::uint64_t session_ = 1;

  std::mutex callsLock_;
  std::uint64_t nextStep_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Call>> calls_;

  std::mutex jobsLock_;
  std::condition_variable jobsChanged_;
  std::deque<Job> jobs_;
  std::size_t pendingBytes_ = 0;
  bool writing_ = false;
  bool stopping_ = false;
  // Set by the writer when the records reach the limit; read by callers.
  std::atomic<bool> full_{false};

  // Writer thread only.
  std::deque<std::pair<std::filesystem::path, std::uint64_t>> captures_;  // oldest first
  std::uint64_t captureBytes_ = 0;
  std::uint64_t recordBytes_ = 0;

  // Pictures after actions and records, in the order calls end.
  std::unique_ptr<SerialQueue> recorder_;
  std::thread writer_;
};

// What `tessel-computer-use-helper trace DIR` prints: the sessions, the
// calls by name with their time, the failures, the slowest calls, the
// pictures kept and dropped. Throws TraceError when DIR holds no trace.
std::string traceSummary(const std::filesystem::path& directory);

// The step-through page written to DIR/index.html.
extern const char* const kTracePage;

}  // namespace tessel::front
