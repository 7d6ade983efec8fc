// The scene loader: any text either loads or is refused with a SceneError;
// no other exception escapes and nothing crashes. A scene that loads must
// also make a scripted desktop whose applications' trees read whole (or
// fail the read with the helper's own errors), since the loader is where
// contradictions are supposed to be caught.
//
// Scenes whose repeats could multiply past ten thousand elements are
// rejected before they load: a million elements is a legal scene that takes
// seconds under the sanitizers, and the bound itself is covered by the unit
// tests. Applications scripted to hang are not read: every call waits out
// the messaging timeout, by design.

#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "core/ax_tree_reader.h"
#include "core/ref_table.h"
#include "platform/sim/scene.h"
#include "platform/sim/sim_desktop.h"

namespace {

using Json = nlohmann::json;

// The product of every "repeat" in the document: at least the factor by
// which repeats can multiply the elements written.
double repeatProduct(const Json& j) {
  double product = 1;
  if (j.is_object()) {
    auto r = j.find("repeat");
    if (r != j.end() && r->is_number() && r->get<double>() > 1) product *= r->get<double>();
    for (const auto& [key, v] : j.items()) product *= repeatProduct(v);
  } else if (j.is_array()) {
    for (const auto& v : j) product *= repeatProduct(v);
  }
  return product;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessel::Log::setSinkForTesting([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel;
  const std::string text(reinterpret_cast<const char*>(data), size);
  Json doc = Json::parse(text, nullptr, false);
  if (!doc.is_discarded() && repeatProduct(doc) > 10000) return -1;

  sim::Scene scene;
  try {
    scene = sim::parseScene(text);
  } catch (const sim::SceneError&) {
    return 0;
  }

  sim::SimDesktop desktop(scene);
  desktop.windowServer().onScreenWindows();
  desktop.windowServer().activeDisplays();
  RefTable refs;
  for (const auto& app : scene.applications) {
    if (app.hung || app.hangsAfterCalls) continue;
    try {
      AxTreeReader::read(desktop, app.pid, std::nullopt, refs, {});
    } catch (const HelperError&) {
      // A read may fail (an application that quits midway, a window whose
      // role cannot be read); it must fail as the helper's own error.
    }
  }
  return 0;
}
