#include "platform/sim/scene.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <sstream>

namespace tessel::sim {
namespace {

using Json = nlohmann::json;

[[noreturn]] void fail(const std::string& path, const std::string& problem) {
  throw SceneError(path + ": " + problem);
}

// Reads the members of one scene object and refuses any it was not asked
// about once done() is called.
class Members {
 public:
  Members(const Json& j, std::string path) : j_(j), path_(std::move(path)) {
    if (!j_.is_object()) fail(path_, "expected an object");
  }
  const Json* get(const char* key) {
    seen_.insert(key);
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  std::string at(const char* key) const { return path_ + "." + key; }
  bool boolean(const char* key, bool fallback) {
    const Json* v = get(key);
    if (!v) return fallback;
    if (!v->is_boolean()) fail(at(key), "expected true or false");
    return v->get<bool>();
  }
  std::optional<std::string> string(const char* key) {
    const Json* v = get(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) fail(at(key), "expected a string");
    return v->get<std::string>();
  }
  double number(const char* key) {
    const Json* v = get(key);
    if (!v || !v->is_number()) fail(at(key), "expected a number");
    return v->get<double>();
  }
  void done() const {
    for (auto it = j_.begin(); it != j_.end(); ++it)
      if (!seen_.count(it.key())) fail(path_, "unknown member '" + it.key() + "'");
  }

 private:
  const Json& j_;
  std::string path_;
  std::set<std::string> seen_;
};

SceneRect parseRect(const Json& j, const std::string& path) {
  Members m(j, path);
  SceneRect r{m.number("x"), m.number("y"), m.number("width"), m.number("height")};
  m.done();
  return r;
}

SceneWindow parseWindow(const Json& j, const std::string& path) {
  Members m(j, path);
  SceneWindow w;
  w.title = m.string("title");
  if (const Json* f = m.get("frame")) w.frame = parseRect(*f, m.at("frame"));
  m.done();
  return w;
}

SceneApplication parseApplication(const Json& j, const std::string& path) {
  Members m(j, path);
  SceneApplication a;
  const Json* pid = m.get("pid");
  if (!pid || !pid->is_number_integer() || pid->get<std::int64_t>() <= 0 ||
      pid->get<std::int64_t>() > INT32_MAX)
    fail(m.at("pid"), "expected a positive 32-bit integer");
  a.pid = static_cast<Pid>(pid->get<std::int64_t>());
  a.bundleId = m.string("bundleId");
  a.name = m.string("name");
  if (auto policy = m.string("activationPolicy")) {
    if (*policy == "regular") a.activationPolicy = platform::ActivationPolicy::regular;
    else if (*policy == "accessory") a.activationPolicy = platform::ActivationPolicy::accessory;
    else if (*policy == "prohibited") a.activationPolicy = platform::ActivationPolicy::prohibited;
    else fail(m.at("activationPolicy"), "expected regular, accessory or prohibited");
  }
  a.frontmost = m.boolean("frontmost", false);
  if (const Json* ws = m.get("windows")) {
    if (!ws->is_array()) fail(m.at("windows"), "expected an array");
    for (std::size_t i = 0; i < ws->size(); ++i)
      a.windows.push_back(parseWindow((*ws)[i], m.at("windows") + "[" + std::to_string(i) + "]"));
  }
  m.done();
  return a;
}

}  // namespace

Scene parseScene(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) throw SceneError("the scene is not valid JSON");
  Members m(j, "scene");
  Scene s;
  if (const Json* p = m.get("permissions")) {
    Members pm(*p, m.at("permissions"));
    s.accessibilityTrusted = pm.boolean("accessibility", true);
    s.screenRecordingGranted = pm.boolean("screenRecording", true);
    pm.done();
  }
  std::set<Pid> pids;
  bool sawFrontmost = false;
  if (const Json* apps = m.get("applications")) {
    if (!apps->is_array()) fail(m.at("applications"), "expected an array");
    for (std::size_t i = 0; i < apps->size(); ++i) {
      std::string path = m.at("applications") + "[" + std::to_string(i) + "]";
      auto a = parseApplication((*apps)[i], path);
      if (!pids.insert(a.pid).second) fail(path, "pid " + std::to_string(a.pid) + " is used twice");
      if (a.frontmost) {
        if (sawFrontmost) fail(path, "only one application can be frontmost");
        sawFrontmost = true;
      }
      s.applications.push_back(std::move(a));
    }
  }
  m.done();
  return s;
}

Scene loadSceneFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw SceneError("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  return parseScene(text.str());
}

}  // namespace tessel::sim
