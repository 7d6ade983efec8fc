#pragma once
// The one logging facility. Every line reads
//   [tessel-computer-use] {level} {message}
// and goes to standard error whole, so lines from different threads never
// interleave. Lines are handed to a writer thread of their own: a host that
// does not read standard error must never stall request handling. While
// its pipe is full, lines queue up to a bound (4 MiB); beyond it they are
// dropped and counted, and the count is logged once the pipe drains.

#include <functional>
#include <string>
#include <string_view>

namespace tessel::Log {

enum class Level { debug, info, warn, error };

std::string_view word(Level level);

// True when TESSEL_COMPUTER_USE_DEBUG is set to anything but "" or "0".
// Evaluated once, on first use, and never re-read.
bool debugEnabled();

// The rule behind debugEnabled(), for a value read from the environment
// (nullptr when the variable is missing).
bool debugEnabledFor(const char* value);

// Writes one line. Messages are sanitised to valid UTF-8 (bad bytes become
// U+FFFD) so a window title with broken bytes cannot corrupt the stream.
// Callers at debug level test debugEnabled() first and build the message only
// when it is true; emit itself drops debug lines when disabled.
void emit(Level level, std::string_view message);

inline void debug(std::string_view m) { emit(Level::debug, m); }
inline void info(std::string_view m) { emit(Level::info, m); }
inline void warn(std::string_view m) { emit(Level::warn, m); }
inline void error(std::string_view m) { emit(Level::error, m); }

// Waits until every line emitted so far is written, or the deadline
// passes: called before the process ends.
void flush(int deadlineMs = 1000);

// Also hands every line written (level and sanitised message, without the
// prefix) to the listener, on the emitting thread, outside the log's lock:
// the MCP server forwards lines to its client this way. The listener must
// not log and must not wait on request handling. nullptr removes it.
using Listener = std::function<void(Level level, std::string_view message)>;
void setListener(Listener listener);

// Tests replace the sink to observe lines; nullptr restores standard error.
// The sink receives complete lines including the trailing line feed.
using Sink = std::function<void(std::string_view line)>;
void setSinkForTesting(Sink sink);
// Forces the debug switch for tests; std::nullopt-like reset is not needed.
void setDebugForTesting(bool enabled);

}  // namespace tessel::Log
