/*
 * Turns a scene, JSON text describing a scripted desktop, into the Scene structures the simulated
 * platform runs on. The parse is strict: each object is read through Members, whose done() refuses
 * any member that was never asked for, and every failure throws SceneError carrying a dotted path
 * such as "scene.applications[2].pid". Elements may carry "repeat" to expand into numbered copies,
 * bounded by a per-thread counter that parseScene and parseElement reset before each parse.
 * loadSceneFile records the file's folder before parsing, so that relative PNG paths resolve
 * against it.
 */
#include "platform/sim/scene.h"

#include "platform/sim/scene_names.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include <stb_image.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tessel::sim {
namespace {

using Json = nlohmann::json;
using platform::AxAttribute;
using platform::AxValue;

// A value as the attribute holds it: a role written as text is a role.
AxValue valueFor(AxAttribute attribute, AxValue value) {
  // Only the role attribute is converted; a string under any other attribute, and a role already
  // given in another form, pass through unchanged.
  if (attribute == AxAttribute::role)
    if (const auto* name = std::get_if<std::string>(&value)) return roleNamed(*name);
  return value;
}

// The attributes a list of names gives, leaving out those the seam has
// no word for.
std::set<AxAttribute> attributesNamed(const std::vector<std::string>& names) {
  std::set<AxAttribute> out;
  // Unknown names are dropped without complaint, unlike unknown members of an object, which done()
  // refuses.
  for (const auto& name : names)
    if (auto a = attributeNamed(name)) out.insert(*a);
  return out;
}

// Never returns, so callers may end a branch with it, as parseValue does after its last case and
// number() does after a missing value.
[[noreturn]] void fail(const std::string& path, const std::string& problem) { throw SceneError(path + ": " + problem); }

// Scenes give failures the numbers a macOS application's calls answer:
// -25200 (failure) down to -25214 (notEnoughPrecision), in the order of
// platform::AxError.
platform::AxError errorOfNumber(const Json& v, const std::string& path) {
  std::int64_t n = v.get<std::int64_t>();
  // Anything outside the fifteen codes is refused before the cast, so the enum never receives a
  // value it has no enumerator for.
  if (n > -25200 || n < -25214) fail(path, "expected an error code from -25214 to -25200, got " + std::to_string(n));
  // Maps -25200 to 0 and -25214 to 14; for example, -25205 gives -25199 + 25205 = 6.
  return static_cast<platform::AxError>(-25199 - n);
}

// Reads the members of one scene object and refuses, in done(), any it was
// not asked about.
class Members {
 public:
  // Refusing non-objects here lets done() and get() assume an object.
  Members(const Json& j, std::string path) : j_(j), path_(std::move(path)) {
    if (!j_.is_object()) fail(path_, "expected an object");
  }
  const Json* get(const char* key) {
    // The key counts as seen even when it is absent or null, so done() never reports a member that
    // was asked for.
    seen_.insert(key);
    auto it = j_.find(key);
    // A null member reads exactly like a missing one, so "title": null takes the same fallback as
    // no title.
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // Builds the path used in error messages, e.g. "scene.displays[0]" with "bounds" gives
  // "scene.displays[0].bounds".
  std::string at(const std::string& key) const { return path_ + "." + key; }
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
  std::optional<double> optionalNumber(const char* key) {
    const Json* v = get(key);
    if (!v) return std::nullopt;
    if (!v->is_number()) fail(at(key), "expected a number");
    return v->get<double>();
  }
  // A whole number of things (calls, items) from 0 to `most`.
  std::optional<std::int64_t> optionalCount(const char* key, std::int64_t most) {
    // Reads the value as a double, so 3.0 is accepted as 3 while 2.5 or -1 fail; the range check
    // comes before the cast, so the cast never overflows.
    auto v = optionalNumber(key);
    if (!v) return std::nullopt;
    if (!(*v >= 0 && *v <= static_cast<double>(most)) || *v != std::floor(*v))
      fail(at(key), "expected a whole number from 0 to " + std::to_string(most));
    return static_cast<std::int64_t>(*v);
  }
  double number(const char* key) {
    auto v = optionalNumber(key);
    if (!v) fail(at(key), "expected a number");
    return *v;
  }
  // An absent or null member gives an empty list; any element that is not a string fails the whole
  // member.
  std::vector<std::string> strings(const char* key) {
    std::vector<std::string> out;
    const Json* v = get(key);
    if (!v) return out;
    if (!v->is_array()) fail(at(key), "expected an array of strings");
    for (const auto& s : *v) {
      if (!s.is_string()) fail(at(key), "expected an array of strings");
      out.push_back(s.get<std::string>());
    }
    return out;
  }
  // Must run after every read of the object; a member read only in some branch is refused whenever
  // that branch was not taken.
  void done() const {
    for (auto it = j_.begin(); it != j_.end(); ++it)
      if (!seen_.count(it.key())) fail(path_, "unknown member '" + it.key() + "'");
  }

 private:
  // Held by reference, so a Members must not outlive the JSON value it reads.
  const Json& j_;
  std::string path_;
  std::set<std::string> seen_;
};

// All four numbers are required, and any other member is refused.
platform::PointRect parseRect(const Json& j, const std::string& path) {
  Members m(j, path);
  platform::PointRect r{m.number("x"), m.number("y"), m.number("width"), m.number("height")};
  m.done();
  return r;
}

// Delays a scene may script, at most (a day), and the largest whole number
// a double holds exactly.
constexpr std::int64_t kLongestDelayMs = 24LL * 60 * 60 * 1000;
// This is 2^53; past it, consecutive integers are no longer all representable, so range bounds
// beyond it could not be trusted to be whole.
constexpr double kLargestExact = 9007199254740992.0;

// A scene value: a string, a number, a Boolean, or one of
// {"point":[x,y]}, {"size":[w,h]}, {"range":[location,length]}, {"rect":[x,y,w,h]}.
AxValue parseValue(const Json& j, const std::string& path) {
  if (j.is_string()) return j.get<std::string>();
  if (j.is_boolean()) return j.get<bool>();
  // JSON integers become integer AxNumbers and all other numbers real ones, so 3 and 3.0 in a
  // scene give different values.
  if (j.is_number_integer()) return platform::AxNumber::ofInteger(j.get<std::int64_t>());
  if (j.is_number()) return platform::AxNumber::ofReal(j.get<double>());
  // Structured values are objects with exactly one member, whose key picks the kind; an empty
  // object or one with two members falls through to the failure.
  if (j.is_object() && j.size() == 1) {
    // Plain references, not a structured binding: the lambda below
    // captures them, which clang 14 refuses for bindings.
    const std::string& kind = j.begin().key();
    const Json& v = j.begin().value();
    // Checks both the count and that every entry is a number; any failure names the path with the
    // kind appended, e.g. "….value.point".
    auto numbers = [&](std::size_t n) {
      if (!v.is_array() || v.size() != n) fail(path + "." + kind, "expected " + std::to_string(n) + " numbers");
      std::vector<double> out;
      for (const auto& x : v) {
        if (!x.is_number()) fail(path + "." + kind, "expected numbers");
        out.push_back(x.get<double>());
      }
      return out;
    };
    if (kind == "point") {
      auto n = numbers(2);
      return platform::AxPoint{n[0], n[1]};
    }
    if (kind == "size") {
      auto n = numbers(2);
      return platform::AxSize{n[0], n[1]};
    }
    if (kind == "range") {
      auto n = numbers(2);
      for (double x : n)
        if (!(std::fabs(x) <= kLargestExact) || x != std::floor(x)) fail(path + "." + kind, "expected whole numbers");
      return platform::AxRange{static_cast<std::int64_t>(n[0]), static_cast<std::int64_t>(n[1])};
    }
    if (kind == "rect") {
      auto n = numbers(4);
      return platform::AxRect{n[0], n[1], n[2], n[3]};
    }
  }
  // Reached for arrays, null, and objects of any other shape or kind.
  fail(path, "expected a string, number, Boolean or one of {\"point\"|\"size\"|\"range\"|\"rect\": [...]}");
}

// Replaces every "{n}" with the index, e.g. "Row {n} of {n}" with index 3 gives "Row 3 of 3"; the
// search resumes where the digits were written, and digits cannot form a new token.
std::string substitute(std::string text, std::size_t index) {
  const std::string token = "{n}";
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at))
    text.replace(at, token.size(), std::to_string(index));
  return text;
}

// Deep-copies the element and renumbers its id, its string attributes, custom role names, and the
// targets and string values of its effects, then does the same for every child.
SceneElement withIndex(const SceneElement& e, std::size_t index) {
  SceneElement copy = e;
  copy.id = substitute(copy.id, index);
  for (auto& [name, value] : copy.attributes) {
    if (auto* s = std::get_if<std::string>(&value)) *s = substitute(*s, index);
    // Only a role of kind other carries free text; after substitution it is passed through
    // roleNamed again, so the renumbered name is resolved the same way a role written in the scene
    // would be.
    if (auto* r = std::get_if<platform::AxRole>(&value); r && *r == platform::AxRoles::other)
      value = roleNamed(substitute(r->other, index));
  }
  for (auto* effects : {&copy.onPress, &copy.onShowMenu, &copy.onConfirm}) {
    for (auto& effect : *effects) {
      effect.of = substitute(effect.of, index);
      if (auto* s = std::get_if<std::string>(&effect.value)) *s = substitute(*s, index);
    }
  }
  for (auto& c : copy.children) c = withIndex(c, index);
  return copy;
}

// Declared ahead because parseOne parses children through it, and it in turn calls parseOne.
void parseElementInto(const Json& j, const std::string& path, const std::string& defaultRole,
                      std::vector<SceneElement>& out);

// The folder relative PNG paths are taken from (the scene file's).
std::string& sceneFolder() {
  // A single folder shared by every parse; it starts as "." and is changed only by loadSceneFile,
  // so parseScene on plain text resolves PNGs against whatever folder was set last.
  static std::string folder = ".";
  return folder;
}

std::uint32_t parseColour(const Json& j, const std::string& path) {
  if (!j.is_string()) fail(path, "expected a colour \"#rrggbb\"");
  const std::string& s = j.get_ref<const std::string&>();
  // Requires exactly "#" followed by six hex digits, so stoul cannot throw and the result fits in
  // 24 bits; for example "#007aff" gives 0x007AFF.
  if (s.size() != 7 || s[0] != '#' || s.find_first_not_of("0123456789abcdefABCDEF", 1) != std::string::npos)
    fail(path, "expected a colour \"#rrggbb\"");
  return static_cast<std::uint32_t>(std::stoul(s.substr(1), nullptr, 16));
}

// A string is a solid colour, stored as a gradient from the colour to itself; otherwise the object
// must hold "gradient" or "png".
ScenePixels parsePixels(const Json& j, const std::string& path) {
  ScenePixels p;
  if (j.is_string()) {
    p.kind = ScenePixels::Kind::fill;
    p.from = p.to = parseColour(j, path);
    return p;
  }
  Members m(j, path);
  // When both are given, "gradient" wins and "png" is never read, so done() then refuses it as
  // unknown.
  if (const Json* g = m.get("gradient")) {
    if (!g->is_array() || g->size() != 2) fail(m.at("gradient"), "expected two colours");
    p.kind = ScenePixels::Kind::gradient;
    p.from = parseColour((*g)[0], m.at("gradient") + "[0]");
    p.to = parseColour((*g)[1], m.at("gradient") + "[1]");
  } else if (auto file = m.string("png")) {
    std::filesystem::path full = *file;
    if (full.is_relative()) full = std::filesystem::path(sceneFolder()) / full;
    int w = 0, h = 0, n = 0;
    // Asking for 4 channels makes stb return RGBA whatever the file holds; n receives the file's
    // own channel count and is not used.
    unsigned char* data = stbi_load(full.c_str(), &w, &h, &n, 4);
    if (!data) fail(m.at("png"), "cannot read a PNG image from " + full.string());
    p.kind = ScenePixels::Kind::png;
    p.png.width = w;
    p.png.height = h;
    // The buffer is w*h*4 bytes, computed in size_t so large images do not overflow int, and it is
    // copied before stb's buffer is freed.
    p.png.rgba.assign(data, data + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    stbi_image_free(data);
  } else {
    fail(path, "expected a colour, {\"gradient\": [a, b]} or {\"png\": path}");
  }
  m.done();
  return p;
}

// A missing member (null pointer) gives no effects.
std::vector<SceneEffect> parseEffects(const Json* j, const std::string& path) {
  std::vector<SceneEffect> out;
  if (!j) return out;
  if (!j->is_array()) fail(path, "expected an array of effects");
  for (std::size_t i = 0; i < j->size(); ++i) {
    std::string at = path + "[" + std::to_string(i) + "]";
    Members m((*j)[i], at);
    SceneEffect e;
    auto set = m.string("set");
    auto toggle = m.string("toggle");
    // Exactly one of "set" and "toggle" must appear; both or neither fail.
    if (set && !toggle) {
      e.kind = SceneEffect::Kind::set;
      // An unknown attribute name leaves attribute empty; the value is still parsed but skips the
      // role conversion.
      e.attribute = attributeNamed(*set);
      const Json* to = m.get("to");
      // "to" is read only for set, so a toggle that carries "to" is refused by done().
      if (!to) fail(m.at("to"), "is required with \"set\"");
      e.value = parseValue(*to, m.at("to"));
      if (e.attribute) e.value = valueFor(*e.attribute, std::move(e.value));
    } else if (toggle && !set) {
      e.kind = SceneEffect::Kind::toggle;
      e.attribute = attributeNamed(*toggle);
    } else {
      fail(at, "expected one of \"set\" or \"toggle\"");
    }
    e.of = m.string("of").value_or("");
    m.done();
    out.push_back(std::move(e));
  }
  return out;
}

// Reads every member an element may have; the caller runs done() once repeat handling is over.
SceneElement parseOne(Members& m, const std::string& defaultRole) {
  SceneElement e;
  if (auto id = m.string("id")) e.id = *id;
  auto role = m.string("role");
  // Windows default to "AXWindow"; children get no default, so each child must name its role.
  if (!role && defaultRole.empty()) fail(m.at("role"), "is required");
  e.attributes[AxAttribute::role] = roleNamed(role.value_or(defaultRole));
  if (auto t = m.string("title")) e.attributes[AxAttribute::title] = *t;
  if (auto d = m.string("description")) e.attributes[AxAttribute::description] = *d;
  if (const auto* v = m.get("value")) e.attributes[AxAttribute::value] = parseValue(*v, m.at("value"));
  if (const auto* v = m.get("enabled")) e.attributes[AxAttribute::enabled] = parseValue(*v, m.at("enabled"));
  if (const auto* v = m.get("focused")) e.attributes[AxAttribute::focused] = parseValue(*v, m.at("focused"));
  // A frame is stored as two attributes, position from x/y and size from width/height.
  if (const auto* f = m.get("frame")) {
    auto r = parseRect(*f, m.at("frame"));
    e.attributes[AxAttribute::position] = platform::AxPoint{r.x, r.y};
    e.attributes[AxAttribute::size] = platform::AxSize{r.width, r.height};
  }
  if (const auto* extra = m.get("attributes")) {
    if (!extra->is_object()) fail(m.at("attributes"), "expected an object");
    for (const auto& [name, v] : extra->items()) {
      AxValue value = parseValue(v, m.at("attributes") + "." + name);
      // Every extra value must parse, but only names the seam knows are kept.
      if (auto attribute = attributeNamed(name)) e.attributes[*attribute] = valueFor(*attribute, std::move(value));
    }
  }
  for (const auto& name : m.strings("actions")) e.actions.push_back(actionNamed(name));
  if (auto by = m.string("labelledBy")) e.labelledBy = *by;
  // Not on screen (a closed menu's items, a page not selected).
  if (const auto* v = m.get("showing")) e.attributes[AxAttribute::showing] = parseValue(*v, m.at("showing"));
  e.settable = attributesNamed(m.strings("settable"));
  e.failing = attributesNamed(m.strings("failing"));
  // Each entry is either a bare error code or an object {"code": n, "after": count}; "after" must
  // be a non-negative integer.
  if (const auto* errors = m.get("actionErrors")) {
    if (!errors->is_object()) fail(m.at("actionErrors"), "expected an object");
    for (const auto& [action, v] : errors->items()) {
      std::string at = m.at("actionErrors") + "." + action;
      SceneElement::ActionError ae;
      if (v.is_number_integer()) {
        ae.code = errorOfNumber(v, at);
      } else {
        Members em(v, at);
        const Json* code = em.get("code");
        const Json* after = em.get("after");
        if (!code || !code->is_number_integer()) fail(at + ".code", "expected an integer");
        ae.code = errorOfNumber(*code, at + ".code");
        if (after) {
          if (!after->is_number_unsigned()) fail(at + ".after", "expected a count");
          ae.after = after->get<int>();
        }
        em.done();
      }
      e.actionErrors[actionNamed(action)] = ae;
    }
  }
  e.ignoredWrites = attributesNamed(m.strings("ignoredWrites"));
  if (const auto* pixels = m.get("fill")) e.pixels = parsePixels(*pixels, m.at("fill"));
  e.onScreen = m.boolean("onScreen", true);
  e.onPress = parseEffects(m.get("onPress"), m.at("onPress"));
  e.onShowMenu = parseEffects(m.get("onShowMenu"), m.at("onShowMenu"));
  e.onConfirm = parseEffects(m.get("onConfirm"), m.at("onConfirm"));
  // Capped at a billion; absent leaves maxLength at its default.
  if (auto most = m.optionalCount("maxLength", 1'000'000'000)) e.maxLength = static_cast<std::size_t>(*most);
  e.focusSelectsAll = m.boolean("focusSelectsAll", false);
  e.insertionKeepsCaret = m.boolean("insertionKeepsCaret", false);
  if (auto batch = m.string("batch")) {
    // Only "fails" and "short" are accepted; anything else fails.
    if (*batch == "fails")
      e.batch = SceneElement::Batch::fails;
    else if (*batch == "short")
      e.batch = SceneElement::Batch::shortAnswer;
    else
      fail(m.at("batch"), "expected \"fails\" or \"short\"");
  }
  // Children are appended in order into e.children, each one possibly expanded by its own repeat.
  if (const auto* kids = m.get("children")) {
    if (!kids->is_array()) fail(m.at("children"), "expected an array");
    for (std::size_t i = 0; i < kids->size(); ++i)
      parseElementInto((*kids)[i], m.at("children") + "[" + std::to_string(i) + "]", "", e.children);
  }
  return e;
}

// Elements one parse may make once repeats are expanded: nested repeats
// multiply, and a few bytes of scene must not ask for a trillion.
constexpr std::size_t kMostElements = 1000000;
// Counts the elements made since the last reset across the whole parse, so repeats in separate
// branches share one budget.
thread_local std::size_t expandedElements = 0;

// Counts the element and all its descendants, e.g. a window with two children, one of them with a
// child, gives 4.
std::size_t subtreeSize(const SceneElement& e) {
  std::size_t n = 1;
  for (const auto& c : e.children) n += subtreeSize(c);
  return n;
}

// An element, or with "repeat": N that many copies whose strings have "{n}"
// replaced by 1..N (large trees without large files).
void parseElementInto(const Json& j, const std::string& path, const std::string& defaultRole,
                      std::vector<SceneElement>& out) {
  Members m(j, path);
  std::size_t repeat = 1;
  if (const auto* r = m.get("repeat")) {
    // Must be an unsigned integer from 1 to the element limit; 0, negatives, and fractions fail.
    if (!r->is_number_unsigned() || r->get<std::uint64_t>() < 1 || r->get<std::uint64_t>() > kMostElements)
      fail(m.at("repeat"), "expected an integer from 1 to 1000000");
    repeat = r->get<std::size_t>();
  }
  SceneElement e = parseOne(m, defaultRole);
  m.done();
  // Its children are counted already; the element, and its copies.
  const std::size_t size = subtreeSize(e);
  // Room left for the element and its copies. With none left, the check
  // must not compute room - 1: it would wrap and let any repeat through.
  const std::size_t room = kMostElements - expandedElements;
  // The children are counted already, so the check only needs 1 + (repeat-1)*size <= room, which
  // becomes repeat-1 <= (room-1)/size without any multiplication; with room 10 and size 3, a
  // repeat of 4 passes and uses all 10, while a repeat of 5 fails (4 > 3).
  if (room == 0 || repeat - 1 > (room - 1) / size) fail(path, "the scene expands to more than 1000000 elements");
  expandedElements += 1 + (repeat - 1) * size;
  // Without "repeat" the element is kept as written, "{n}" included; an explicit "repeat": 1 still
  // makes one copy with "{n}" replaced by 1.
  if (repeat == 1 && !j.contains("repeat")) {
    out.push_back(std::move(e));
    return;
  }
  for (std::size_t i = 1; i <= repeat; ++i) out.push_back(withIndex(e, i));
}

SceneApplication parseApplication(const Json& j, const std::string& path) {
  Members m(j, path);
  SceneApplication a;
  const Json* pid = m.get("pid");
  // The pid must be an integer from 1 to INT32_MAX, checked before the narrowing cast.
  if (!pid || !pid->is_number_integer() || pid->get<std::int64_t>() <= 0 || pid->get<std::int64_t>() > INT32_MAX)
    fail(m.at("pid"), "expected a positive 32-bit integer");
  a.pid = static_cast<Pid>(pid->get<std::int64_t>());
  a.bundleId = m.string("bundleId");
  a.name = m.string("name");
  if (auto policy = m.string("activationPolicy")) {
    if (*policy == "regular")
      a.activationPolicy = platform::ActivationPolicy::regular;
    else if (*policy == "accessory")
      a.activationPolicy = platform::ActivationPolicy::accessory;
    else if (*policy == "prohibited")
      a.activationPolicy = platform::ActivationPolicy::prohibited;
    else
      fail(m.at("activationPolicy"), "expected regular, accessory or prohibited");
  }
  a.frontmost = m.boolean("frontmost", false);
  a.startTime = m.optionalNumber("startTime");
  a.acceptsNotifications = m.boolean("acceptsNotifications", true);
  a.hung = m.boolean("hung", false);
  a.hangsAfterCalls = m.optionalCount("hangsAfterCalls", 1'000'000'000);
  a.quitsAfterCalls = m.optionalCount("quitsAfterCalls", 1'000'000'000);
  if (auto delay = m.optionalCount("inputDelayMs", kLongestDelayMs)) a.inputDelayMs = static_cast<int>(*delay);
  if (auto manual = m.string("manualAccessibility")) {
    if (*manual == "accept")
      a.manualAccessibility = ManualAccessibility::accept;
    else if (*manual == "refuse")
      a.manualAccessibility = ManualAccessibility::refuse;
    else if (*manual == "populate")
      a.manualAccessibility = ManualAccessibility::populate;
    else
      fail(m.at("manualAccessibility"), "expected accept, refuse or populate");
  }
  if (const Json* ws = m.get("windows")) {
    if (!ws->is_array()) fail(m.at("windows"), "expected an array");
    for (std::size_t i = 0; i < ws->size(); ++i)
      parseElementInto((*ws)[i], m.at("windows") + "[" + std::to_string(i) + "]", "AXWindow", a.windows);
  }
  // An explicit index must name one of the parsed windows, counted after repeats have expanded;
  // without one, the first window is focused, and with no windows none is.
  if (const Json* fw = m.get("focusedWindow")) {
    if (!fw->is_number_unsigned() || fw->get<std::size_t>() >= a.windows.size())
      fail(m.at("focusedWindow"), "expected the index of one of the windows");
    a.focusedWindow = fw->get<std::size_t>();
  } else if (!a.windows.empty()) {
    a.focusedWindow = 0;
  }
  m.done();
  return a;
}

SceneDisplay parseDisplay(const Json& j, const std::string& path) {
  Members m(j, path);
  SceneDisplay d;
  const Json* id = m.get("id");
  // Ids above UINT32_MAX are refused before the cast to DisplayId.
  if (!id || !id->is_number_unsigned() || id->get<std::uint64_t>() > UINT32_MAX)
    fail(m.at("id"), "expected a 32-bit unsigned integer");
  d.id = static_cast<platform::DisplayId>(id->get<std::uint64_t>());
  const Json* b = m.get("bounds");
  if (!b) fail(m.at("bounds"), "is required");
  d.bounds = parseRect(*b, m.at("bounds"));
  // With noMode set, "scale" is never read, so giving it as well is refused by done(); otherwise
  // the scale defaults to 1.
  if (m.boolean("noMode", false))
    d.scale.reset();
  else
    d.scale = m.optionalNumber("scale").value_or(1.0);
  d.main = m.boolean("main", false);
  m.done();
  return d;
}

}  // namespace

// Parses one element; repeat expansion still runs, so any repeat above 1 makes more than one
// element and is refused after it has expanded.
SceneElement parseElement(const std::string& text, const std::string& defaultRole) {
  // Parsing without exceptions: malformed text gives a discarded value, which is turned into a
  // SceneError.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) throw SceneError("the element is not valid JSON");
  std::vector<SceneElement> out;
  // Each top-level parse starts with a fresh budget on this thread.
  expandedElements = 0;
  parseElementInto(j, "element", defaultRole, out);
  if (out.size() != 1) throw SceneError("element: \"repeat\" is not allowed here");
  return out.front();
}

Scene parseScene(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) throw SceneError("the scene is not valid JSON");
  expandedElements = 0;
  Members m(j, "scene");
  Scene s;
  if (const Json* p = m.get("permissions")) {
    Members pm(*p, m.at("permissions"));
    // Within the permissions object, a permission that is not mentioned counts as granted.
    s.accessibilityTrusted = pm.boolean("accessibility", true);
    s.screenRecordingGranted = pm.boolean("screenRecording", true);
    pm.done();
  }
  if (const Json* ds = m.get("displays")) {
    if (!ds->is_array()) fail(m.at("displays"), "expected an array");
    std::set<platform::DisplayId> ids;
    for (std::size_t i = 0; i < ds->size(); ++i) {
      std::string path = m.at("displays") + "[" + std::to_string(i) + "]";
      auto d = parseDisplay((*ds)[i], path);
      // Display ids must be distinct within a scene.
      if (!ids.insert(d.id).second) fail(path, "display id " + std::to_string(d.id) + " is used twice");
      s.displays.push_back(d);
    }
  }
  if (auto onRequest = m.string("screenRecordingOnRequest")) {
    if (*onRequest == "deny")
      s.onScreenRecordingRequest = Scene::OnRequest::deny;
    else if (*onRequest == "grant")
      s.onScreenRecordingRequest = Scene::OnRequest::grant;
    else if (*onRequest == "grantLater")
      s.onScreenRecordingRequest = Scene::OnRequest::grantLater;
    else
      fail(m.at("screenRecordingOnRequest"), "expected deny, grant or grantLater");
  }
  if (auto later = m.optionalCount("grantAfterMs", kLongestDelayMs)) s.grantAfterMs = static_cast<int>(*later);
  if (const Json* wall = m.get("wallpaper")) s.wallpaper = parseColour(*wall, m.at("wallpaper"));
  if (auto home = m.string("home")) s.home = *home;
  s.files = m.strings("files");
  if (const Json* service = m.get("screenshotService")) {
    Members sm(*service, m.at("screenshotService"));
    SceneScreenshotService svc;
    if (auto delay = sm.optionalCount("delayMs", kLongestDelayMs)) svc.delayMs = static_cast<int>(*delay);
    if (const Json* refusal = sm.get("refusal")) {
      Members rm(*refusal, sm.at("refusal"));
      platform::ServiceError e;
      e.domain = rm.string("domain").value_or("com.apple.ScreenCaptureKit.SCStreamErrorDomain");
      double code = rm.number("code");
      // The code is read as a double, so it must be whole and within 32 bits before the cast.
      if (!(std::fabs(code) <= INT32_MAX) || code != std::floor(code)) fail(rm.at("code"), "expected a 32-bit integer");
      e.code = static_cast<long>(code);
      e.localizedDescription = rm.string("message").value_or("");
      rm.done();
      svc.refusal = e;
    }
    sm.done();
    s.screenshotService = svc;
  }
  if (const Json* pb = m.get("pasteboard")) {
    Members pm(*pb, m.at("pasteboard"));
    s.pasteboard.text = pm.string("text");
    for (const auto& type : pm.strings("types")) s.pasteboard.types.push_back(pasteboardTypeNamed(type));
    s.pasteboard.refusesWrites = pm.boolean("refusesWrites", false);
    pm.done();
  }
  std::set<Pid> pids;
  if (const Json* installed = m.get("installed")) {
    if (!installed->is_array()) fail(m.at("installed"), "expected an array");
    for (std::size_t i = 0; i < installed->size(); ++i) {
      std::string at = m.at("installed") + "[" + std::to_string(i) + "]";
      Members im((*installed)[i], at);
      SceneInstalled app;
      auto path = im.string("path");
      // The path must be absolute; an empty path fails here as well.
      if (!path || path->empty() || (*path)[0] != '/') fail(im.at("path"), "expected an absolute path");
      app.path = *path;
      app.bundleId = im.string("bundleId");
      app.name = im.string("name");
      const Json* pid = im.get("pid");
      // Checked the same way as a running application's pid.
      if (!pid || !pid->is_number_integer() || pid->get<std::int64_t>() <= 0 || pid->get<std::int64_t>() > INT32_MAX)
        fail(im.at("pid"), "expected a positive 32-bit integer");
      app.pid = static_cast<Pid>(pid->get<std::int64_t>());
      if (auto delay = im.optionalCount("launchDelayMs", kLongestDelayMs)) app.launchDelayMs = static_cast<int>(*delay);
      app.launchError = im.string("launchError");
      app.reportsNoProcess = im.boolean("reportsNoProcess", false);
      app.comesToFront = im.boolean("comesToFront", true);
      if (const Json* ws = im.get("windows")) {
        if (!ws->is_array()) fail(im.at("windows"), "expected an array");
        for (std::size_t k = 0; k < ws->size(); ++k)
          parseElementInto((*ws)[k], im.at("windows") + "[" + std::to_string(k) + "]", "AXWindow", app.windows);
      }
      im.done();
      s.installed.push_back(std::move(app));
    }
  }
  bool sawFrontmost = false;
  if (const Json* apps = m.get("applications")) {
    if (!apps->is_array()) fail(m.at("applications"), "expected an array");
    for (std::size_t i = 0; i < apps->size(); ++i) {
      std::string path = m.at("applications") + "[" + std::to_string(i) + "]";
      auto a = parseApplication((*apps)[i], path);
      // Two running applications may not share a pid.
      if (!pids.insert(a.pid).second) fail(path, "pid " + std::to_string(a.pid) + " is used twice");
      if (a.frontmost) {
        // At most one application may be frontmost; none at all is also allowed.
        if (sawFrontmost) fail(path, "only one application can be frontmost");
        sawFrontmost = true;
      }
      s.applications.push_back(std::move(a));
    }
  }
  // Runs after every top-level member has been read, so any misspelled top-level key fails here.
  m.done();
  return s;
}

Scene loadSceneFile(const std::string& path) {
  // Read in binary so the text reaches the JSON parser byte for byte.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw SceneError("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  // The folder is set before parsing, because parsePixels resolves relative PNG paths against it
  // while it parses; a bare file name has an empty parent and falls back to ".".
  sceneFolder() = std::filesystem::path(path).parent_path().string();
  if (sceneFolder().empty()) sceneFolder() = ".";
  Scene scene = parseScene(text.str());
  // The path is recorded only once parsing has succeeded; a failure throws before it is set.
  scene.file = path;
  return scene;
}

}  // namespace tessel::sim
