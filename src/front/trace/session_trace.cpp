/*
 * Records each tool call of a session into a trace directory: one JSON line per call in
 * trace.jsonl, the same line wrapped as a script call in trace.js, PNG captures in captures/, and
 * an index.html page. begin registers a call and marks it in thread-locals so the overlay's
 * announcements on that thread attach to it; the first announcement takes the "before" picture.
 * end hands the call to the serial recorder queue, where finish takes the "after" picture, parses
 * and redacts the answer, moves its images to files and queues the record. A single writer thread
 * drains the job queue at lowered priority, writes files and deletes the oldest captures to stay
 * within the size limit; flush waits for both stages.
 */
#include "front/trace/session_trace.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>

#include "base/fd_write.h"
#include "base/log.h"
#include "base/threads.h"
#include "base/utf8.h"
#include "base/version.h"
#include "core/image_codec.h"

namespace tessel::front {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The call each thread is running, for the overlay's witness, which hears
// announcements on the acting thread and knows nothing of calls.
thread_local const SessionTrace* tTrace = nullptr;
// Step of the call this thread is running, 0 when none; steps start at the previous tail's step
// plus one, so 0 never names a call.
thread_local std::uint64_t tStep = 0;

// to_time_t drops the milliseconds, so they are recovered as the epoch milliseconds modulo 1000
// and printed as a UTC ISO 8601 time ending in 'Z'.
std::string isoNow() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return text;
}

// Zero-padded to six digits (step 42 gives "000042") so capture names sort in step order; larger
// steps simply grow wider.
std::string stepName(std::uint64_t step) {
  char text[24];
  std::snprintf(text, sizeof text, "%06llu", static_cast<unsigned long long>(step));
  return text;
}

// The text that replaces redacted input, counted in UTF-8 characters rather than bytes: a
// five-character text becomes "<5 characters>".
std::string lengthOf(std::string_view text) { return "<" + std::to_string(utf8Characters(text)) + " characters>"; }

// Standard alphabet only: the first '=' ends the input, and any other character outside the
// alphabet, whitespace included, makes the whole decode fail with nullopt.
std::optional<std::string> decodeBase64(std::string_view text) {
  static const auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
  }();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  int bits = 0;
  unsigned value = 0;
  for (char c : text) {
    // Padding marks the end; leftover bits below a full byte are dropped (two characters give 12
    // bits, hence one byte).
    if (c == '=') break;
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    value = (value << 6) | static_cast<unsigned>(v);
    bits += 6;
    // Each time eight bits are pending, the top eight go out; value may wrap as it shifts, which
    // is harmless because at most its low 14 bits are ever read.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xff));
    }
  }
  return out;
}

// A ring around the action's point, white outside red so that it shows
// on light and dark windows alike, and the element's frame outlined.
void drawMark(platform::Image& image, double x, double y, const std::optional<Rect>& frame, double pixelsPerPoint,
              const Rect& displayBounds) {
  // Writes one opaque RGBA pixel, four bytes per pixel in row-major order, and ignores points
  // outside the image so marks near the edge are clipped.
  auto put = [&](int px, int py, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    if (px < 0 || py < 0 || px >= image.width || py >= image.height) return;
    std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(py) * static_cast<std::size_t>(image.width) +
                                   static_cast<std::size_t>(px)) *
                                  4];
    p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
  };
  if (frame) {
    // Frames are in points on the whole desktop: subtracting the display's origin and scaling
    // gives image pixels, e.g. frame x 150, display x 100, 2 pixels per point gives pixel 100.
    int x0 = static_cast<int>(std::lround((frame->x - displayBounds.x) * pixelsPerPoint));
    int y0 = static_cast<int>(std::lround((frame->y - displayBounds.y) * pixelsPerPoint));
    int x1 = static_cast<int>(std::lround((frame->x + frame->width - displayBounds.x) * pixelsPerPoint));
    int y1 = static_cast<int>(std::lround((frame->y + frame->height - displayBounds.y) * pixelsPerPoint));
    for (int px = x0; px <= x1; ++px) put(px, y0, 255, 150, 0), put(px, y1, 255, 150, 0);
    for (int py = y0; py <= y1; ++py) put(x0, py, 255, 150, 0), put(x1, py, 255, 150, 0);
  }
  const double cx = (x - displayBounds.x) * pixelsPerPoint;
  const double cy = (y - displayBounds.y) * pixelsPerPoint;
  // The ring grows with the picture, at least 7 pixels: a 1920-pixel-wide image gives a radius of
  // about 17.5.
  const double radius = std::max(7.0, image.width / 110.0);
  // The scanned square reaches 4 pixels past the radius so the white band, which extends 3 pixels
  // beyond it, is fully drawn.
  const int reach = static_cast<int>(radius) + 4;
  for (int py = static_cast<int>(cy) - reach; py <= static_cast<int>(cy) + reach; ++py) {
    for (int px = static_cast<int>(cx) - reach; px <= static_cast<int>(cx) + reach; ++px) {
      double d = std::hypot(px + 0.5 - cx, py + 0.5 - cy);
      // Distance from the pixel's centre to the ring: within 1.5 is red, within 3 is white on both
      // sides of the red, and a small red dot marks the exact point.
      if (std::abs(d - radius) <= 1.5)
        put(px, py, 230, 30, 30);
      else if (std::abs(d - radius) <= 3.0)
        put(px, py, 255, 255, 255);
      else if (d <= 1.5)
        put(px, py, 230, 30, 30);
    }
  }
}

// Owner-only permissions on creation; O_APPEND makes every write land at the current end of the
// file.
int openForAppend(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

// The highest session and step of the records at the end of a trace.
void readTail(const fs::path& jsonl, std::uint64_t& session, std::uint64_t& step) {
  // A missing file leaves session and step untouched, so a fresh trace starts at session 1, step
  // 1.
  std::ifstream in(jsonl, std::ios::binary);
  if (!in) return;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  // Only the last MiB is scanned; when that starts mid-file, the first line read is a fragment and
  // is thrown away.
  std::streamoff from = std::max<std::streamoff>(0, size - (std::streamoff{1} << 20));
  in.seekg(from);
  std::string line;
  if (from > 0) std::getline(in, line);  // a partial line
  while (std::getline(in, line)) {
    // Parsing without exceptions yields a discarded value on a broken line, which fails is_object
    // and is skipped.
    Json record = Json::parse(line, nullptr, false);
    if (!record.is_object()) continue;
    session = std::max<std::uint64_t>(session, record.value("session", std::uint64_t{0}));
    step = std::max<std::uint64_t>(step, record.value("step", std::uint64_t{0}));
  }
}

}  // namespace

// Only typing and clipboard-write calls, under both spellings, carry user text: the request's
// "text" is replaced by its length and the original is returned for finish to hunt down in the
// answer.
std::vector<std::string> SessionTrace::redactRequest(const std::string& name, Json& request) {
  std::vector<std::string> secrets;
  if ((name == "type" || name == "clipboardWrite" || name == "clipboard_write") && request.is_object()) {
    auto it = request.find("text");
    if (it != request.end() && it->is_string()) {
      secrets.push_back(it->get<std::string>());
      *it = lengthOf(secrets.back());
    }
  }
  return secrets;
}

// secrets arrives by value so the texts the answer itself reveals can be added before the whole
// result is walked.
void SessionTrace::redactAnswer(const std::string& name, Json& answer, std::vector<std::string> secrets) {
  if (!answer.is_object() || !answer.contains("result") || !answer["result"].is_object()) return;
  Json& result = answer["result"];
  // What the answer itself carries of the text: the clipboard's, and the
  // field's value before and after typing.
  auto collect = [&](const Json& holder, const char* member) {
    if (!holder.is_object()) return;
    auto it = holder.find(member);
    if (it != holder.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      secrets.push_back(it->get<std::string>());
  };
  // The two clipboard-read spellings put the text in different places: directly in the result, or
  // under structuredContent.
  if (name == "clipboardRead") collect(result, "text");
  if (name == "clipboard_read" && result.contains("structuredContent")) collect(result["structuredContent"], "text");
  if (name == "type") {
    // A typing answer may show the field's value before and after, which contain the typed text.
    const Json& holder = result.contains("structuredContent") ? result["structuredContent"] : result;
    if (holder.contains("effect") && holder["effect"].contains("target")) {
      const Json& target = holder["effect"]["target"];
      for (const char* side : {"before", "after"})
        if (target.contains(side)) collect(target[side], "value");
    }
  }
  if (secrets.empty()) return;
  // Whole strings that are the text become its length; the text inside a
  // longer string (an outline's line) too, when it is long enough not to
  // be any word's letters.
  std::function<void(Json&)> walk = [&](Json& value) {
    if (value.is_string()) {
      std::string text = value.get<std::string>();
      for (const auto& secret : secrets) {
        // A string that is exactly a secret is replaced whole, and no substring search is then
        // needed.
        if (text == secret) {
          value = lengthOf(secret);
          return;
        }
      }
      bool changed = false;
      for (const auto& secret : secrets) {
        // Secrets under three characters are not hunted inside longer strings: typing "a" would
        // otherwise rewrite every 'a' in an outline.
        if (utf8Characters(secret) < 3) continue;
        for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
          std::string length = lengthOf(secret);
          text.replace(at, secret.size(), length);
          // Searching resumes after the inserted length so the replacement itself is never
          // searched again.
          at += length.size();
          changed = true;
        }
      }
      if (changed) value = text;
    } else if (value.is_structured()) {
      for (auto& child : value) walk(child);
    }
  };
  walk(result);
}

SessionTrace::SessionTrace(TraceOptions options, Context& context, std::string front)
    : options_(std::move(options)), context_(context), front_(std::move(front)), dir_(options_.directory) {
  std::error_code error;
  fs::create_directories(dir_ / "captures", error);
  if (error) throw TraceError("cannot make the trace directory " + dir_.string() + ": " + error.message());
  // Pictures of the screen are the user's alone.
  ::chmod(dir_.c_str(), 0700);
  ::chmod((dir_ / "captures").c_str(), 0700);

  std::uint64_t lastStep = 0, lastSession = 0;
  readTail(dir_ / "trace.jsonl", lastSession, lastStep);
  // Numbering continues from the trace's tail: a last record of session 3, step 41 makes this
  // session 4 and its first step 42.
  session_ = lastSession + 1;
  nextStep_ = lastStep + 1;

  std::vector<std::pair<fs::path, std::uint64_t>> existing;
  // Capture names sort by step, so after sorting captures_ is oldest first, which keepWithinLimit
  // relies on when deleting from the front.
  for (const auto& entry : fs::directory_iterator(dir_ / "captures", error))
    if (entry.is_regular_file()) existing.emplace_back(entry.path(), entry.file_size());
  std::sort(existing.begin(), existing.end());
  for (auto& e : existing) {
    captureBytes_ += e.second;
    captures_.push_back(std::move(e));
  }
  // Both record files count toward the limit, since trace.js repeats every line of trace.jsonl.
  for (const char* f : {"trace.jsonl", "trace.js"}) {
    auto size = fs::file_size(dir_ / f, error);
    if (!error) recordBytes_ += size;
  }

  // The viewer page is rewritten from scratch each session; the records beside it are appended to,
  // never truncated.
  int fd = ::open((dir_ / "index.html").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || !writeAll(fd, kTracePage)) {
    if (fd >= 0) ::close(fd);
    throw TraceError("cannot write " + (dir_ / "index.html").string() + ": " + std::strerror(errno));
  }
  ::close(fd);
  fd = openForAppend(dir_ / "trace.jsonl");
  if (fd < 0) throw TraceError("cannot write " + (dir_ / "trace.jsonl").string() + ": " + std::strerror(errno));
  ::close(fd);

  Json record = {{"type", "session"},
                 {"session", session_},
                 {"at", isoNow()},
                 {"front", front_},
                 {"version", std::string(kHelperVersion)},
                 {"pid", static_cast<long long>(::getpid())},
                 {"keepsText", options_.keepText},
                 {"limitBytes", options_.limitBytes}};
  // The session record is only pushed here; the writer thread started below takes it first.
  // Invalid UTF-8 is replaced instead of throwing.
  queue(LineJob{record.dump(-1, ' ', false, Json::error_handler_t::replace)});

  recorder_ = std::make_unique<SerialQueue>(label(".computerUse.traceRecord"));
  writer_ = startNamedThread(label(".computerUse.traceWrite"), [this] { writerLoop(); });
  context_.overlay.setWitness([this](const Overlay::Announcement& a) { acting(a); });
  Log::info("recording a session trace in " + dir_.string());
}

// The witness is detached first so no new pictures start; flush then drains the recorder and the
// writer, and only after that is the writer told to stop.
SessionTrace::~SessionTrace() {
  context_.overlay.setWitness(nullptr);
  flush();
  recorder_.reset();
  {
    std::lock_guard<std::mutex> g(jobsLock_);
    stopping_ = true;
    jobsChanged_.notify_all();
  }
  if (writer_.joinable()) writer_.join();
}

// The request is copied and, unless text is kept, redacted before storing; the returned step must
// be passed to end.
std::uint64_t SessionTrace::begin(const std::string& name, const Json& request) {
  auto call = std::make_shared<Call>();
  call->name = name;
  call->request = request;
  if (!options_.keepText) call->secrets = redactRequest(name, call->request);
  call->started = isoNow();
  call->startedAt = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> g(callsLock_);
    call->step = nextStep_++;
    calls_[call->step] = call;
  }
  // Marks this thread as inside the call so acting, which hears only announcements, can find it.
  tTrace = this;
  tStep = call->step;
  return call->step;
}

void SessionTrace::acting(const Overlay::Announcement& announcement) {
  // Announcements from threads not inside a call of this trace are ignored.
  if (tTrace != this) return;
  std::shared_ptr<Call> call;
  {
    std::lock_guard<std::mutex> g(callsLock_);
    auto it = calls_.find(tStep);
    if (it == calls_.end()) return;
    call = it->second;
  }
  // Each caption is cut to Overlay::kCaptionCharacters characters before it is kept.
  call->captions.push_back(std::string(utf8PrefixCharacters(announcement.caption, Overlay::kCaptionCharacters)));
  // The first announcement is where the call acts; later ones (a menu's
  // item after the menu) are named, and the picture after shows them.
  if (call->action) return;
  call->action = announcement;
  picture(*call, "before");
}

// Refuses without grabbing when the trace is full or the writer's pending picture bytes have
// reached kPendingBytes; the reason is recorded as "absent" in place of a file name.
void SessionTrace::picture(Call& call, const char* which) {
  std::string file = "captures/" + stepName(call.step) + "-" + which + ".png";
  {
    std::lock_guard<std::mutex> g(jobsLock_);
    if (full_) {
      call.pictures[which] = {{"absent", "the trace reached its size limit"}};
      return;
    }
    if (pendingBytes_ >= kPendingBytes) {
      call.pictures[which] = {{"absent", "the trace's writer was behind"}};
      return;
    }
  }
  try {
    // The display the action is on; the one a capture would choose when
    // the action has no place.
    if (!call.displayId && call.action) {
      auto displays = Geometry::displays(context_.platform.windowServer());
      if (auto d = Geometry::displayContainingPoint(call.action->at.x, call.action->at.y, displays))
        call.displayId = d->displayId;
    }
    Capture::Frame frame = context_.capture.grab(call.displayId, Cancellation::Token());
    call.displayId = frame.display.displayId;
    call.pictures[which] = file;
    // The raw RGBA size is what counts toward pendingBytes_ until the writer finishes this job.
    std::size_t bytes = frame.image.rgba.size();
    queue(PictureJob{file, std::move(frame.image), frame.display, call.action, bytes});
  } catch (const HelperError& e) {
    call.pictures[which] = {{"absent", e.message}};
  } catch (const std::exception& e) {
    call.pictures[which] = {{"absent", e.what()}};
  }
}

// Returns the file of the picture taken, or empty; only the first image block of "content" is
// moved out.
std::string SessionTrace::answerImages(Call& call, Json& answer) {
  // Where an answer carries a picture (a capture's PNG, a screenshot's
  // image block), the picture goes to a file and the record names it.
  std::string file;
  auto take = [&](Json& holder, const char* member, const std::string& extension) {
    auto it = holder.find(member);
    // Members that are not strings or do not decode as base64 stay in the answer unchanged.
    if (it == holder.end() || !it->is_string()) return;
    auto bytes = decodeBase64(it->get_ref<const std::string&>());
    if (!bytes) return;
    file = "captures/" + stepName(call.step) + "-answer." + extension;
    *it = file;
    queue(FileJob{file, std::move(*bytes)});
  };
  if (!answer.contains("result") || !answer["result"].is_object()) return file;
  Json& result = answer["result"];
  if (result.contains("dataBase64"))
    take(result, "dataBase64", result.value("format", "png") == "jpeg" ? "jpg" : "png");
  if (result.contains("content") && result["content"].is_array()) {
    for (auto& block : result["content"]) {
      if (block.is_object() && block.value("type", "") == "image") {
        take(block, "data", block.value("mimeType", "") == "image/jpeg" ? "jpg" : "png");
        break;
      }
    }
  }
  return file;
}

// Steps never begun or already ended are ignored; erasing the call means later announcements on
// this thread find nothing.
void SessionTrace::end(std::uint64_t step, std::string_view answerLine, bool ok) {
  std::shared_ptr<Call> call;
  {
    std::lock_guard<std::mutex> g(callsLock_);
    auto it = calls_.find(step);
    if (it == calls_.end()) return;
    call = it->second;
    calls_.erase(it);
  }
  // Only the thread running this call clears its mark, so ending from another thread leaves that
  // thread's own call intact.
  if (tTrace == this && tStep == step) tStep = 0;
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - call->startedAt).count();
  // The rest happens on the recorder's thread, in the order calls end, so
  // that neither this call nor the next waits for the picture after it.
  recorder_->async([this, call, line = std::string(answerLine), ok, ms] { finish(*call, line, ok, ms); });
}

// Runs on the recorder's thread, one call at a time in the order end was called.
void SessionTrace::finish(Call& callRecord, std::string_view answerLine, bool ok, double ms) {
  Call* call = &callRecord;
  // The picture after the action, taken as soon as its answer is out.
  if (call->action) picture(*call, "after");

  Json answer;
  // Pictures are detected on the raw text so that huge image answers are still parsed and their
  // images moved to files.
  const bool carriesPicture = answerLine.find("\"dataBase64\"") != std::string_view::npos ||
                              answerLine.find("\"type\":\"image\"") != std::string_view::npos;
  // Otherwise answers over kAnswerBytes are kept only as a prefix string; clipboard reads are
  // parsed regardless so their text can be redacted. A string answer skips redaction and picture
  // extraction below.
  if (answerLine.size() <= kAnswerBytes || carriesPicture || call->name == "clipboardRead" ||
      call->name == "clipboard_read") {
    answer = Json::parse(answerLine, nullptr, false);
    if (answer.is_discarded()) answer = std::string(answerLine.substr(0, kAnswerBytes));
  } else {
    answer = std::string(answerLine.substr(0, kAnswerBytes));
  }
  if (answer.is_object()) {
    if (!options_.keepText) redactAnswer(call->name, answer, std::move(call->secrets));
    if (auto file = answerImages(*call, answer); !file.empty()) call->pictures["answer"] = file;
  }
  Json record = {{"type", "call"},
                 {"session", session_},
                 {"step", call->step},
                 {"front", front_},
                 {"name", call->name},
                 {"at", call->started},
                 {"ms", std::round(ms * 10) / 10},
                 {"ok", ok},
                 {"request", std::move(call->request)}};
  std::string answerText = answer.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Measured after images became file names; still too long, the answer keeps half the budget of
  // its start plus the original byte count.
  if (answerText.size() > kAnswerBytes) {
    record["answer"] = {{"truncated", true},
                        {"bytes", answerLine.size()},
                        {"start", std::string(utf8PrefixCharacters(answerText, kAnswerBytes / 2))}};
  } else {
    record["answer"] = std::move(answer);
  }
  // The first caption comes with the first announcement, which also sets action, so action is
  // present whenever captions are.
  if (!call->captions.empty()) {
    Json action = {{"captions", call->captions}, {"x", call->action->at.x}, {"y", call->action->at.y}};
    if (call->displayId) action["displayId"] = *call->displayId;
    if (call->action->targetRect) {
      const Rect& r = *call->action->targetRect;
      action["frame"] = {{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
    }
    record["action"] = std::move(action);
  }
  if (!call->pictures.empty()) record["pictures"] = std::move(call->pictures);
  queue(LineJob{record.dump(-1, ' ', false, Json::error_handler_t::replace)});
}

void SessionTrace::queue(Job job) {
  std::lock_guard<std::mutex> g(jobsLock_);
  // Picture bytes count as pending from here until the writer has handled the job, which picture()
  // uses to skip captures when the writer is behind.
  if (auto* p = std::get_if<PictureJob>(&job)) pendingBytes_ += p->bytes;
  jobs_.push_back(std::move(job));
  jobsChanged_.notify_all();
}

void SessionTrace::flush() {
  // The records still being made first, then the writer's queue.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> recorded = done->get_future();
  recorder_->async([done] { done->set_value(); });
  recorded.wait();
  std::unique_lock<std::mutex> g(jobsLock_);
  // writing_ makes this also wait for the job the writer has already taken off the queue.
  jobsChanged_.wait(g, [&] { return jobs_.empty() && !writing_; });
}

void SessionTrace::writerLoop() {
  // Scaling and compressing pictures yields to the calls being answered:
  // on a machine of two cores it would otherwise slow the next action.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> g(jobsLock_);
      jobsChanged_.wait(g, [&] { return !jobs_.empty() || stopping_; });
      // Returns only once stopping and the queue is empty, so every queued job is written before
      // the thread ends.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      writing_ = true;
    }
    try {
      if (auto* p = std::get_if<PictureJob>(&job)) {
        const platform::Image& image = p->image;
        // Pictures are scaled so their long edge is at most kPictureLongEdge; one already small
        // enough is used as grabbed.
        auto size = Geometry::downscale(image.width, image.height, kPictureLongEdge);
        std::optional<platform::Image> resized;
        if (size.width != image.width || size.height != image.height)
          resized = ImageCodec::resize(image, static_cast<int>(size.width), static_cast<int>(size.height));
        platform::Image picture = resized ? std::move(*resized) : std::move(p->image);
        if (p->mark) {
          // Points are mapped to the scaled picture: a 1920-point-wide display captured and scaled
          // to 1600 pixels gives 0.833 pixels per point.
          double pixelsPerPoint = p->display.pointBounds.width > 0 ? picture.width / p->display.pointBounds.width : 1;
          drawMark(picture, p->mark->at.x, p->mark->at.y, p->mark->targetRect, pixelsPerPoint, p->display.pointBounds);
        }
        if (auto png = ImageCodec::encodePng(picture)) writeFile(p->file, std::string(png->begin(), png->end()), true);
      } else if (auto* f = std::get_if<FileJob>(&job)) {
        writeFile(f->file, f->bytes, true);
      } else if (auto* l = std::get_if<LineJob>(&job)) {
        // Twice the line's size because each record is written to both files; once full, no
        // further record is written.
        if (!full_ && recordBytes_ + 2 * l->json.size() > options_.limitBytes) {
          full_ = true;
          Log::warn("the session trace in " + dir_.string() + " reached its size limit; recording stopped");
        }
        if (!full_) {
          writeFile("trace.jsonl", l->json + "\n", false);
          writeFile("trace.js", "traceRecord(" + l->json + ");\n", false);
        }
      }
    } catch (const std::exception& e) {
      // A failed job is logged and skipped; the loop goes on with the next.
      Log::warn(std::string("the session trace could not write: ") + e.what());
    }
    std::lock_guard<std::mutex> g(jobsLock_);
    // Pending bytes are released whether or not the picture was written.
    if (auto* p = std::get_if<PictureJob>(&job)) pendingBytes_ -= p->bytes;
    writing_ = false;
    jobsChanged_.notify_all();
  }
}

// Captures are created fresh and truncated; records are appended. Sizes count only after the whole
// write succeeded.
void SessionTrace::writeFile(const std::string& file, const std::string& bytes, bool isCapture) {
  if (full_) return;
  fs::path path = dir_ / file;
  int fd = isCapture ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : openForAppend(path);
  if (fd < 0) {
    Log::warn("the session trace could not write " + path.string() + ": " + std::strerror(errno));
    return;
  }
  bool written = writeAll(fd, bytes);
  ::close(fd);
  if (!written) {
    Log::warn("the session trace could not write " + path.string() + ": " + std::strerror(errno));
    return;
  }
  if (isCapture) {
    captures_.emplace_back(path, bytes.size());
    captureBytes_ += bytes.size();
  } else {
    recordBytes_ += bytes.size();
  }
  keepWithinLimit();
}

void SessionTrace::keepWithinLimit() {
  // The oldest pictures go first; the records are what the trace is.
  while (captureBytes_ + recordBytes_ > options_.limitBytes && !captures_.empty()) {
    auto [path, size] = captures_.front();
    captures_.pop_front();
    captureBytes_ -= size;
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  // Once the records alone exceed the limit, deleting pictures cannot help, so recording stops.
  if (recordBytes_ > options_.limitBytes && !full_) {
    full_ = true;
    Log::warn("the session trace in " + dir_.string() + " reached its size limit; recording stopped");
  }
}

}  // namespace tessel::front
