// The core's cost per action beyond the mandated 8 ms pacing: resolve the
// target, pass the gate, pick the route and announce on the overlay, on the
// scripted desktop.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "core/methods.h"
#include "front/host/dispatcher.h"
#include "platform/sim/sim_desktop.h"

using namespace tessel;

namespace {

const char* kScene = R"({"displays":[{"id":1,"bounds":{"x":0,"y":0,"width":1440,"height":900},"scale":2}],
  "applications":[{"pid":7,"name":"Editor","frontmost":true,"windows":[{"title":"Doc",
    "frame":{"x":0,"y":0,"width":1000,"height":800},"children":[
    {"role":"AXGroup","repeat":40,"frame":{"x":0,"y":0,"width":900,"height":700},"children":[
      {"role":"AXStaticText","value":"row {n}","frame":{"x":0,"y":0,"width":100,"height":20}}]},
    {"role":"AXButton","title":"Save","actions":["AXPress"],"frame":{"x":910,"y":10,"width":80,"height":20}}]}]}]})";

struct World {
  World()
      : desktop(sim::parseScene(kScene)),
        devNull(::open("/dev/null", O_WRONLY)),
        writer(devNull),
        dispatcher(writer, desktop, loop),
        main([this] { loop.run(); }) {
    auto reading = methods::walk(dispatcher.context(), 7, std::nullopt, {});
    saveRef = reading.nodes[0].children.back().ref;
  }
  ~World() {
    loop.stop();
    main.join();
    ::close(devNull);
  }
  sim::SimDesktop desktop;
  int devNull;
  ResponseWriter writer;
  MainLoop loop;
  Dispatcher dispatcher;
  std::thread main;
  std::string saveRef;
};

// A click on a ref through "AXPress": no event is posted, so the whole time
// is the core's (plus the scripted desktop's answers).
void BM_ClickRefAccessibility(benchmark::State& state) {
  World w;
  ClickParams p;
  p.target = RefTarget{w.saveRef};
  for (auto _ : state) benchmark::DoNotOptimize(methods::click(w.dispatcher.context(), p, {}));
}
BENCHMARK(BM_ClickRefAccessibility)->Unit(benchmark::kMicrosecond);

// A click at a point: conversion, hit test (mints a ref) and the press.
void BM_ClickPointAccessibility(benchmark::State& state) {
  World w;
  ClickParams p;
  p.target = PointTarget{1900, 40};
  for (auto _ : state) benchmark::DoNotOptimize(methods::click(w.dispatcher.context(), p, {}));
}
BENCHMARK(BM_ClickPointAccessibility)->Unit(benchmark::kMicrosecond);

// The announcement alone (element reads, caption, queueing the drawing).
void BM_Announce(benchmark::State& state) {
  World w;
  for (auto _ : state) w.dispatcher.context().overlay.announce("Clicking", std::nullopt, platform::PointF{10, 10});
}
BENCHMARK(BM_Announce)->Unit(benchmark::kMicrosecond);

}  // namespace
