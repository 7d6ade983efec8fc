// Accessibility model on the scripted desktop: a 3000-element window read
// end to end and split into its parts, the unchanged verdict, and the ref
// table's cost as reads grow.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/ax.h"
#include "core/ax_tree_reader.h"
#include "core/json_encode.h"
#include "core/methods.h"
#include "front/host/dispatcher.h"
#include "platform/sim/sim_desktop.h"

using namespace tessel;

namespace {

// A realistic window: rows of a list, each a group with a label, a button
// and a text field (4 elements per row).
std::string windowScene(int rows) {
  return R"({"displays":[{"id":1,"bounds":{"x":0,"y":0,"width":1440,"height":900},"scale":2}],
    "applications":[{"pid":7,"name":"Mail","frontmost":true,"windows":[{"title":"Inbox",
    "frame":{"x":0,"y":0,"width":1200,"height":800},"children":[{"role":"AXGroup","repeat":)" +
         std::to_string(rows) + R"(,"frame":{"x":10,"y":30,"width":1100,"height":22},"children":[
      {"role":"AXStaticText","value":"Message {n} — Re: quarterly report","frame":{"x":12,"y":30,"width":600,"height":22}},
      {"role":"AXButton","title":"Reply","actions":["AXPress","AXShowMenu"],"frame":{"x":700,"y":30,"width":60,"height":22}},
      {"role":"AXTextField","description":"Note {n}","value":"","settable":["AXValue"],"frame":{"x":800,"y":30,"width":200,"height":22}}]}]}]}]})";
}

struct World {
  explicit World(int rows)
      : desktop(sim::parseScene(windowScene(rows))),
        devNull(::open("/dev/null", O_WRONLY)),
        writer(devNull),
        dispatcher(writer, desktop, loop) {}
  ~World() { ::close(devNull); }
  sim::SimDesktop desktop;
  int devNull;
  ResponseWriter writer;
  MainLoop loop;
  Dispatcher dispatcher;
};

// The desktop's own share: the same platform calls a read makes, without
// the core (no refs, no nodes).
void BM_SimCallsOnly3000(benchmark::State& state) {
  World w(749);  // 1 window + 750 * 4 = 3001 elements
  auto& ax = w.desktop.accessibility();
  using A = platform::AxAttribute;
  static const std::vector<A> batch = {A::role,    A::title,   A::description, A::value,
                                       A::enabled, A::focused, A::position,    A::size};
  for (auto _ : state) {
    std::vector<platform::AxElement> stack = Ax::elements(ax, ax.applicationElement(7), A::windows);
    int n = 0;
    while (!stack.empty() && n < 3000) {
      auto e = stack.back();
      stack.pop_back();
      benchmark::DoNotOptimize(ax.copyMultipleAttributeValues(e, batch));
      benchmark::DoNotOptimize(ax.copyActionNames(e));
      auto kids = Ax::children(ax, e);
      stack.insert(stack.end(), kids.rbegin(), kids.rend());
      ++n;
    }
  }
}
BENCHMARK(BM_SimCallsOnly3000)->Unit(benchmark::kMillisecond);

void BM_TreeRead3000(benchmark::State& state) {
  World w(749);
  for (auto _ : state) {
    auto reading = AxTreeReader::read(w.desktop, 7, std::nullopt, w.dispatcher.context().refTable, {});
    benchmark::DoNotOptimize(reading);
  }
}
BENCHMARK(BM_TreeRead3000)->Unit(benchmark::kMillisecond);

void BM_EncodeRead3000(benchmark::State& state) {
  World w(749);
  AxTreeResult result;
  result.nodes = AxTreeReader::read(w.desktop, 7, std::nullopt, w.dispatcher.context().refTable, {}).nodes;
  for (auto _ : state) {
    wire::JsonOut out;
    wire::encodeSuccess(out, 1, result);
    benchmark::DoNotOptimize(out.take());
  }
}
BENCHMARK(BM_EncodeRead3000)->Unit(benchmark::kMillisecond);

// "axTree" as the handler runs it: watch, suppress, read, fingerprint,
// store the baseline; then encode the response.
void BM_AxTreeRequest3000(benchmark::State& state) {
  World w(749);
  for (auto _ : state) {
    auto reading = methods::walk(w.dispatcher.context(), 7, std::nullopt, {});
    AxTreeResult result{AppResult{"Mail", "Mail", 7}, std::move(reading.nodes), reading.generation};
    wire::JsonOut out;
    wire::encodeSuccess(out, 1, result);
    benchmark::DoNotOptimize(out.take());
  }
}
BENCHMARK(BM_AxTreeRequest3000)->Unit(benchmark::kMillisecond);

void BM_UnchangedVerdict3000(benchmark::State& state) {
  World w(749);
  auto generation = methods::walk(w.dispatcher.context(), 7, std::nullopt, {}).generation;
  AxTreeDiffParams params;
  params.pid = 7;
  params.sinceGeneration = generation;
  for (auto _ : state) {
    auto d = methods::axTreeDiff(w.dispatcher.context(), params, {});
    if (!d.unchanged) state.SkipWithError("the verdict should be unchanged");
  }
}
BENCHMARK(BM_UnchangedVerdict3000)->Unit(benchmark::kMicrosecond);

// Ten reads whose sizes add up to state.range(0) nodes: mint and resolve
// are hash lookups, so the total grows linearly.
void BM_RefTableTenReads(benchmark::State& state) {
  int perRead = static_cast<int>(state.range(0) / 10);
  World w(perRead / 4);
  auto& ax = w.desktop.accessibility();
  std::vector<std::pair<platform::AxElement, platform::AxRole>> elements;
  std::vector<platform::AxElement> stack = Ax::elements(ax, ax.applicationElement(7), platform::AxAttribute::windows);
  while (!stack.empty()) {
    auto e = stack.back();
    stack.pop_back();
    elements.emplace_back(e, platform::AxRoles::group);
    auto kids = Ax::children(ax, e);
    stack.insert(stack.end(), kids.begin(), kids.end());
  }
  for (auto _ : state) {
    RefTable table;
    for (int read = 0; read < 10; ++read) {
      table.beginGeneration(7);
      for (const auto& [e, role] : elements) benchmark::DoNotOptimize(table.mint(e, 7, role, std::nullopt, {}));
    }
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RefTableTenReads)
    ->RangeMultiplier(2)
    ->Range(3750, 30000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace
