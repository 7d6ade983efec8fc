/*
 * Starts threads through pthreads so that the thread name and, for detached threads, the stack
 * size can be set. Each new thread names itself before running its body.
 */
#include "base/threads.h"

#include <pthread.h>

#include <memory>

namespace tessel {
namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

void* trampoline(void* raw) {
  // The new thread takes ownership of the Start allocated by startDetachedThread and frees it when
  // the body returns.
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  pthread_setname_np(pthread_self(), start->name.c_str());
  start->body();
  return nullptr;
}

}  // namespace

std::string kernelThreadName(const std::string& label) {
  auto dot = label.rfind('.');
  std::string tail = dot == std::string::npos ? label : label.substr(dot + 1);
  std::string name = "cu." + tail;
  // ".computerUse.log" becomes "cu.log", and a label with no dot is used whole; a longer tail is
  // cut, so "a.verylongcomponentname" becomes "cu.verylongcomp".
  if (name.size() > 15) name.resize(15);
  return name;
}

bool startDetachedThread(const std::string& label, std::size_t stackBytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Zero keeps the default stack size.
  if (stackBytes > 0) pthread_attr_setstacksize(&attr, stackBytes);
  auto* start = new Start{kernelThreadName(label), std::move(body)};
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, trampoline, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // The thread never ran, so the Start it would have owned is freed here.
    delete start;
    return false;
  }
  return true;
}

std::thread startNamedThread(const std::string& label, std::function<void()> body) {
  return std::thread([name = kernelThreadName(label), body = std::move(body)] {
    pthread_setname_np(pthread_self(), name.c_str());
    body();
  });
}

}  // namespace tessel
