// Round trip of "ping" through pipes to the running helper, one request at a
// time as a host sends them; then the helper's idle memory.
//
//   bench_roundtrip [count]     (default 100000)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "helper_process.h"

using namespace tessel::testing;
using Clock = std::chrono::steady_clock;

namespace {

long statusKb(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  HelperProcess helper({sourcePath("examples/scenes/demo.json"), {}});
  helper.request(R"({"id":0,"method":"ping"})");  // warm up

  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(count));
  auto start = Clock::now();
  for (int i = 1; i <= count; ++i) {
    std::string line = "{\"id\":" + std::to_string(i) + ",\"method\":\"ping\"}\n";
    auto t0 = Clock::now();
    helper.send(line);
    auto r = helper.readLine();
    auto t1 = Clock::now();
    if (!r) {
      std::fprintf(stderr, "no response to ping %d\n", i);
      return 1;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  double total = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(micros.begin(), micros.end());
  auto pct = [&](double p) { return micros[static_cast<size_t>(p * (micros.size() - 1))]; };
  std::printf("ping round trip over pipes, %d requests\n", count);
  std::printf("  median %.1f us   p90 %.1f us   p99 %.1f us   max %.1f us\n", pct(0.5), pct(0.9), pct(0.99),
              micros.back());
  std::printf("  throughput %.0f requests/s (one outstanding request)\n", count / total);

  // Idle memory: what the helper holds after serving, with nothing queued.
  int pid = helper.pid();
  std::printf("idle helper: VmRSS %ld kB, VmHWM (peak) %ld kB\n", statusKb(pid, "VmRSS:"), statusKb(pid, "VmHWM:"));
  helper.closeStdin();
  return helper.waitExit() == 0 ? 0 : 1;
}
