// Encoding cost of the two largest responses: a 3000-node tree and a
// capture carrying a 2 MB base64 image.

#include <benchmark/benchmark.h>

#include <functional>
#include <random>
#include <string>

#include "core/json_encode.h"
#include "front/mcp/outline.h"

using namespace tessel;

namespace {

// A tree shaped like a real window: nested groups, buttons, text fields and
// static texts with realistic labels, frames and actions.
AxTreeResult makeTree(int nodes) {
  static const char* roles[] = {"button", "staticText", "textField", "group", "checkBox", "cell"};
  static const char* labels[] = {"Save",
                                 "Cancel",
                                 "Search documents and folders",
                                 "Name",
                                 "Remember this choice",
                                 "Résumé — final draft.pdf",
                                 "/usr/share/doc"};
  std::mt19937 rng(7);
  int serial = 0;
  std::function<AxNode(int)> make = [&](int depth) {
    AxNode n;
    n.ref = "e12." + std::to_string(++serial);
    n.role = roles[rng() % 6];
    if (rng() % 4 != 0) n.label = labels[rng() % 7];
    if (n.role == "textField") n.value = "typed text number " + std::to_string(serial);
    n.enabled = rng() % 10 != 0;
    n.frame = Rect{100.0 + rng() % 1800, 50.0 + rng() % 1000, 20.0 + rng() % 300, 22};
    if (n.role == "button" || n.role == "checkBox") n.actions = {"press", "showMenu"};
    while (depth < 10 && serial < nodes && rng() % 3 != 0) n.children.push_back(make(depth + 1));
    return n;
  };
  AxTreeResult r;
  r.app = AppResult{"com.example.TextPad", "TextPad", 501};
  r.generation = 12;
  while (serial < nodes) r.nodes.push_back(make(0));
  return r;
}

void BM_EncodeTree3000(benchmark::State& state) {
  AxTreeResult tree = makeTree(3000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    wire::JsonOut out;
    wire::encodeSuccess(out, 1, tree);
    std::string line = out.take();
    bytes = line.size();
    benchmark::DoNotOptimize(line);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeTree3000)->Unit(benchmark::kMillisecond);

// The same tree as the outline an MCP client reads: built and written out,
// with its size against the host protocol's JSON of the same tree.
void BM_OutlineTree3000(benchmark::State& state) {
  AxTreeResult tree = makeTree(3000);
  wire::JsonOut json;
  wire::encode(json, tree);
  const double jsonBytes = static_cast<double>(json.take().size());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = Outline::of(tree.nodes, {}).text(Outline::heading(tree.app.name, tree.app.pid, tree.generation));
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["tokens"] = static_cast<double>(bytes) / 4;
  state.counters["json_bytes"] = jsonBytes;
  state.counters["share_of_json"] = static_cast<double>(bytes) / jsonBytes;
}
BENCHMARK(BM_OutlineTree3000)->Unit(benchmark::kMillisecond);

void BM_EncodeCapture2MB(benchmark::State& state) {
  CaptureResult c;
  c.width = 1080;
  c.height = 675;
  c.scale = 0.375;
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  c.dataBase64.resize(2u << 20);
  for (std::size_t i = 0; i < c.dataBase64.size(); ++i) c.dataBase64[i] = alphabet[(i * 7919) % 64];
  c.excludedPids = {412, 977};
  c.display = CaptureDisplay{1, Rect{0, 0, 2880, 1800}};
  for (auto _ : state) {
    wire::JsonOut out;
    wire::encodeSuccess(out, 1, c);
    std::string line = out.take();
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_EncodeCapture2MB)->Unit(benchmark::kMillisecond);

}  // namespace
