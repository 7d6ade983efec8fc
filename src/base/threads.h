#pragma once
// Named threads with a chosen stack size. std::thread can set neither, and
// the reader and watcher threads are specified with their own stacks.

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

namespace tessel {

// Starts a detached thread running body. The label is the full reverse-DNS
// label; the kernel keeps at most 15 bytes of a thread name, so the thread is
// named after the label's last component ("work", "stdin", ...) with a "cu."
// prefix. Returns false (and runs nothing) when the thread cannot start.
bool startDetachedThread(const std::string& label, std::size_t stackBytes, std::function<void()> body);

// Starts a joinable thread with the default stack, named after the label
// like the detached ones, for threads their owner joins (or detaches) itself.
// Throws std::system_error when the thread cannot start, as std::thread does.
std::thread startNamedThread(const std::string& label, std::function<void()> body);

// The kernel-visible name used for a label (exposed for tests and logs).
std::string kernelThreadName(const std::string& label);

}  // namespace tessel
