/*
 * Formats each line, hands a copy to the listener, and then either gives it to a test sink or
 * queues it for one detached writer thread, which is started by the first emit. The queue, its
 * byte count, the dropped count and the writer's busy flag are guarded by one static mutex. They
 * are signalled through one condition variable, which flush also waits on. If the writer thread
 * cannot start, each later line is written to standard error directly on the emitting thread.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/fd_write.h"
#include "base/threads.h"
#include "base/utf8.h"
#include "base/version.h"

namespace tessel::Log {
namespace {

std::mutex& lock() {
  static std::mutex m;
  return m;
}

// Lines waiting for the writer thread. Never destroyed: threads may log
// while the process ends.
constexpr std::size_t kMostPendingBytes = 4u << 20;
// The writer thread gets a 256 KiB stack; the bound above, 4u << 20, is 4 MiB of queued line
// bytes.
constexpr std::size_t kLogStack = 256u << 10;
struct Pending {
  std::condition_variable changed;
  std::deque<std::string> lines;
  std::size_t bytes = 0;
  std::uint64_t dropped = 0;
  bool writing = false;  // the writer holds a batch it has not finished
  bool started = false;
  bool failed = false;  // no writer thread: lines are written in place
};
Pending& pending() {
  static auto* p = new Pending();
  return *p;
}

Sink& sink() {
  static Sink s;
  return s;
}

std::atomic<int>& debugOverride() {
  static std::atomic<int> v{-1};
  return v;
}

// The writer thread: takes what has queued up and writes it, outside the
// lock, so emitting never waits on the pipe.
void writeQueued() {
  auto& p = pending();
  std::unique_lock<std::mutex> guard(lock());
  for (;;) {
    // Wakes for queued lines or for a pending drop count; the drop warning is put first in the
    // batch, ahead of the lines queued after the gap.
    p.changed.wait(guard, [&] { return !p.lines.empty() || p.dropped > 0; });
    std::string batch;
    if (p.dropped > 0) {
      batch = "[tessel-computer-use] warn dropped " + std::to_string(p.dropped) +
              " log lines while standard error was not being read\n";
      p.dropped = 0;
    }
    for (auto& l : p.lines) batch += l;
    p.lines.clear();
    p.bytes = 0;
    // writing stays true while the lock is let go, so flush cannot return while a taken batch is
    // still being written.
    p.writing = true;
    guard.unlock();
    writeAll(STDERR_FILENO, batch);  // standard error gone: nobody is left to tell
    guard.lock();
    p.writing = false;
    p.changed.notify_all();
  }
}

}  // namespace

std::string_view word(Level level) {
  switch (level) {
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::warn:
      return "warn";
    case Level::error:
      return "error";
  }
  // Reached only for a value outside the enum's four levels.
  return "error";
}

bool debugEnabledFor(const char* value) {
  if (value == nullptr) return false;
  // For example "1" and "00" turn debug on, while "" and "0" leave it off.
  return std::strcmp(value, "") != 0 && std::strcmp(value, "0") != 0;
}

bool debugEnabled() {
  // -1 means no test override; 0 or 1 forces the answer ahead of the cached environment value.
  int forced = debugOverride().load(std::memory_order_relaxed);
  if (forced >= 0) return forced == 1;
  static const bool enabled = debugEnabledFor(std::getenv("TESSEL_COMPUTER_USE_DEBUG"));
  return enabled;
}

static std::mutex& listenerLock() {
  static std::mutex m;
  return m;
}

static Listener& listenerSlot() {
  static Listener l;
  return l;
}

static void tellListener(Level level, std::string_view line) {
  // The listener is copied under its own lock and called after that lock is released, so
  // setListener can run at the same time and the call holds neither lock.
  Listener listener;
  {
    std::lock_guard<std::mutex> g(listenerLock());
    listener = listenerSlot();
  }
  if (!listener) return;
  // The message alone: without the prefix, the level word and the line feed.
  constexpr std::string_view prefix = "[tessel-computer-use] ";
  // For an info line this skips 22 + 4 + 1 = 27 bytes, and the length given also leaves off the
  // final line feed.
  std::size_t skip = prefix.size() + word(level).size() + 1;
  listener(level, line.substr(skip, line.size() - skip - 1));
}

void emit(Level level, std::string_view message) {
  if (level == Level::debug && !debugEnabled()) return;
  std::string line;
  line.reserve(message.size() + 32);
  line += "[tessel-computer-use] ";
  line += word(level);
  line += ' ';
  appendSanitizedUtf8(line, message);
  line += '\n';
  tellListener(level, line);
  auto& p = pending();
  std::unique_lock<std::mutex> guard(lock());
  // With a sink installed, lines never reach the queue and never start the writer; the sink is
  // called with the log's lock held.
  if (sink()) {
    sink()(line);
    return;
  }
  if (!p.started) {
    // started is set before the lock is let go, so a concurrent emitter cannot start a second
    // writer.
    p.started = true;
    guard.unlock();
    bool ok = startDetachedThread(label(".computerUse.log"), kLogStack, writeQueued);
    guard.lock();
    p.failed = !ok;
  }
  if (p.failed) {
    writeAll(STDERR_FILENO, line);
    return;
  }
  // Example: with 10 bytes left under the bound, a 20-byte line is counted in dropped and not
  // queued.
  if (p.bytes + line.size() > kMostPendingBytes) {
    ++p.dropped;
    return;
  }
  p.bytes += line.size();
  p.lines.push_back(std::move(line));
  p.changed.notify_all();
}

void flush(int deadlineMs) {
  auto& p = pending();
  std::unique_lock<std::mutex> guard(lock());
  // Returns at once when lines are written in place; otherwise it waits for an empty queue, no
  // pending drop notice and no batch in flight, or for the deadline.
  p.changed.wait_for(guard, std::chrono::milliseconds(deadlineMs),
                     [&] { return p.failed || (p.lines.empty() && p.dropped == 0 && !p.writing); });
}

void setSinkForTesting(Sink s) {
  std::lock_guard<std::mutex> guard(lock());
  sink() = std::move(s);
}

void setListener(Listener listener) {
  std::lock_guard<std::mutex> g(listenerLock());
  listenerSlot() = std::move(listener);
}

// Stores 1 or 0 into the override that debugEnabled reads before the environment.
void setDebugForTesting(bool enabled) { debugOverride().store(enabled ? 1 : 0); }

}  // namespace tessel::Log
