#include "core/json_encode.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstring>

#include "base/utf8.h"

namespace tessel::wire {

namespace {

// rapidjson's RawValue transcodes byte by byte (about 9 ns a byte); a
// multi-megabyte base64 image needs a bulk copy. Prefix and EndValue keep
// the writer's commas and nesting right.
class Writer : public rapidjson::Writer<rapidjson::StringBuffer> {
 public:
  using rapidjson::Writer<rapidjson::StringBuffer>::Writer;
  void verbatimString(std::string_view text) {
    Prefix(rapidjson::kStringType);
    char* dst = os_->Push(text.size() + 2);
    dst[0] = '"';
    std::memcpy(dst + 1, text.data(), text.size());
    dst[text.size() + 1] = '"';
    EndValue(true);
  }
};

}  // namespace

struct JsonOut::Impl {
  rapidjson::StringBuffer buffer;
  Writer writer{buffer};
  std::string scratch;
};

JsonOut::JsonOut() : impl_(std::make_unique<Impl>()) {}
JsonOut::~JsonOut() = default;

void JsonOut::beginObject() { impl_->writer.StartObject(); }
void JsonOut::endObject() { impl_->writer.EndObject(); }
void JsonOut::beginArray() { impl_->writer.StartArray(); }
void JsonOut::endArray() { impl_->writer.EndArray(); }

void JsonOut::key(std::string_view name) {
  impl_->writer.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
}

void JsonOut::string(std::string_view text) {
  if (text.size() > UINT32_MAX) {
    ok_ = false;
    failure_ = "a string of " + std::to_string(text.size()) + " bytes is too long";
    impl_->writer.String("", 0);
    return;
  }
  if (isValidUtf8(text)) {
    impl_->writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return;
  }
  impl_->scratch.clear();
  appendSanitizedUtf8(impl_->scratch, text);
  impl_->writer.String(impl_->scratch.data(),
                       static_cast<rapidjson::SizeType>(impl_->scratch.size()));
}

void JsonOut::trustedAsciiString(std::string_view text) { impl_->writer.verbatimString(text); }

void JsonOut::integer(std::int64_t value) { impl_->writer.Int64(value); }
void JsonOut::unsignedInteger(std::uint64_t value) { impl_->writer.Uint64(value); }

void JsonOut::number(double value) {
  if (!std::isfinite(value)) {
    ok_ = false;
    failure_ = "a non-finite number cannot be written as JSON";
    impl_->writer.Int(0);  // keeps the writer's structure consistent
    return;
  }
  impl_->writer.Double(value);
}

void JsonOut::boolean(bool value) { impl_->writer.Bool(value); }

std::string JsonOut::take() {
  return std::string(impl_->buffer.GetString(), impl_->buffer.GetSize());
}

// ------------------------------------------------------------ objects ------

void encode(JsonOut& o, const Rect& r) {
  o.beginObject();
  o.key("x"); o.number(r.x);
  o.key("y"); o.number(r.y);
  o.key("width"); o.number(r.width);
  o.key("height"); o.number(r.height);
  o.endObject();
}

void encode(JsonOut& o, const AppResult& a) {
  o.beginObject();
  o.key("id"); o.string(a.id);
  o.key("name"); o.string(a.name);
  o.key("pid"); o.integer(a.pid);
  o.endObject();
}

namespace {
void encodeNodes(JsonOut& o, const std::vector<AxNode>& nodes) {
  o.beginArray();
  for (const auto& n : nodes) encode(o, n);
  o.endArray();
}
}  // namespace

void encode(JsonOut& o, const AxNode& n) {
  o.beginObject();
  o.key("ref"); o.string(n.ref);
  o.key("role"); o.string(n.role);
  if (n.label) { o.key("label"); o.string(*n.label); }
  if (n.value) { o.key("value"); o.string(*n.value); }
  o.key("enabled"); o.boolean(n.enabled);
  o.key("focused"); o.boolean(n.focused);
  if (n.frame) { o.key("frame"); encode(o, *n.frame); }
  if (!n.actions.empty()) {
    o.key("actions");
    o.beginArray();
    for (const auto& a : n.actions) o.string(a);
    o.endArray();
  }
  if (!n.children.empty()) {
    o.key("children");
    encodeNodes(o, n.children);
  }
  if (n.truncated) {
    o.key("truncated"); o.boolean(true);
    if (n.childrenNotRead) { o.key("childrenNotRead"); o.integer(*n.childrenNotRead); }
  }
  if (n.childrenNotOnScreen) { o.key("childrenNotOnScreen"); o.integer(*n.childrenNotOnScreen); }
  if (!n.showing) { o.key("showing"); o.boolean(false); }
  if (n.text) { o.key("text"); o.string(*n.text); }
  if (n.textLength) { o.key("textLength"); o.integer(*n.textLength); }
  if (n.name) { o.key("name"); o.string(*n.name); }
  if (n.nameFrom) { o.key("nameFrom"); o.string(wireName(*n.nameFrom)); }
  o.endObject();
}

void encode(JsonOut& o, const CaptureDisplay& d) {
  o.beginObject();
  o.key("displayId"); o.unsignedInteger(d.displayId);
  o.key("bounds"); encode(o, d.bounds);
  o.endObject();
}

void encode(JsonOut& o, const ObserveSession& s) {
  o.beginObject();
  o.key("pid"); o.integer(s.pid);
  o.key("appId"); o.string(s.appId);
  o.key("startedAt"); o.integer(s.startedAt);
  o.key("stopAtMs"); o.integer(s.stopAtMs);
  o.key("intervalMs"); o.integer(s.intervalMs);
  o.key("content"); o.string(wireName(s.content));
  o.key("samples"); o.integer(s.samples);
  o.endObject();
}

// ------------------------------------------------------------ results ------

void encode(JsonOut& o, const ActionEffect& e) {
  o.beginObject();
  o.key("settledMs"); o.integer(e.settledMs);
  o.key("observed"); o.boolean(e.observed);
  if (e.focusMoved) {
    o.key("focus");
    o.beginObject();
    if (e.focusFrom) { o.key("from"); encode(o, *e.focusFrom); }
    if (e.focusTo) { o.key("to"); encode(o, *e.focusTo); }
    o.endObject();
  }
  if (e.targetBefore || e.targetAfter) {
    o.key("target");
    o.beginObject();
    if (e.targetBefore) { o.key("before"); encode(o, *e.targetBefore); }
    if (e.targetAfter) { o.key("after"); encode(o, *e.targetAfter); }
    o.endObject();
  }
  if (!e.windowsOpened.empty()) { o.key("windowsOpened"); encodeNodes(o, e.windowsOpened); }
  if (!e.windowsClosed.empty()) { o.key("windowsClosed"); encodeNodes(o, e.windowsClosed); }
  if (!e.windowsRetitled.empty()) { o.key("windowsRetitled"); encodeNodes(o, e.windowsRetitled); }
  o.key("notifications"); o.integer(e.notifications);
  if (e.warning) { o.key("warning"); o.string(*e.warning); }
  o.endObject();
}

void encode(JsonOut& o, const ActionResult& r) {
  o.beginObject();
  o.key("ok"); o.boolean(r.ok);
  o.key("method"); o.string(wireName(r.method));
  if (r.effect) { o.key("effect"); encode(o, *r.effect); }
  o.endObject();
}

void encode(JsonOut& o, const PingResult& r) {
  o.beginObject();
  o.key("protocolVersion"); o.integer(r.protocolVersion);
  o.key("platform"); o.string(r.platform);
  o.key("helperVersion"); o.string(r.helperVersion);
  o.endObject();
}

void encode(JsonOut& o, const StatusResult& r) {
  o.beginObject();
  o.key("installed"); o.boolean(r.installed);
  o.key("protocolVersion"); o.integer(r.protocolVersion);
  o.key("accessibilityTrusted"); o.boolean(r.accessibilityTrusted);
  o.key("screenRecordingGranted"); o.boolean(r.screenRecordingGranted);
  if (r.message) { o.key("message"); o.string(*r.message); }
  o.endObject();
}

void encode(JsonOut& o, const ObserveStatusResult& r) {
  o.beginObject();
  o.key("observing"); o.boolean(r.observing);
  o.key("sessions");
  o.beginArray();
  for (const auto& s : r.sessions) encode(o, s);
  o.endArray();
  o.endObject();
}

void encode(JsonOut& o, const AxTreeResult& r) {
  o.beginObject();
  o.key("app"); encode(o, r.app);
  o.key("nodes"); encodeNodes(o, r.nodes);
  o.key("generation"); o.integer(r.generation);
  if (r.notice) { o.key("notice"); o.string(*r.notice); }
  if (r.truncated) { o.key("truncated"); o.boolean(true); }
  if (r.windowsNotRead > 0) { o.key("windowsNotRead"); o.integer(r.windowsNotRead); }
  o.endObject();
}

void encode(JsonOut& o, const AxTreeDiffResult& r) {
  o.beginObject();
  o.key("app"); encode(o, r.app);
  o.key("nodes"); encodeNodes(o, r.nodes);
  o.key("generation"); o.integer(r.generation);
  o.key("sinceGeneration"); o.integer(r.sinceGeneration);
  o.key("baselineComparable"); o.boolean(r.baselineComparable);
  o.key("unchanged"); o.boolean(r.unchanged);
  if (r.notice) { o.key("notice"); o.string(*r.notice); }
  if (r.truncated) { o.key("truncated"); o.boolean(true); }
  if (r.windowsNotRead > 0) { o.key("windowsNotRead"); o.integer(r.windowsNotRead); }
  o.endObject();
}

void encode(JsonOut& o, const FrontmostAppResult& r) {
  o.beginObject();
  o.key("id"); o.string(r.id);
  o.key("name"); o.string(r.name);
  o.key("pid"); o.integer(r.pid);
  if (r.title) { o.key("title"); o.string(*r.title); }
  o.endObject();
}

void encode(JsonOut& o, const OpenApplicationResult& r) {
  o.beginObject();
  o.key("app"); encode(o, r.app);
  o.key("launched"); o.boolean(r.launched);
  o.key("frontmost"); o.boolean(r.frontmost);
  o.endObject();
}

void encode(JsonOut& o, const CaptureResult& r) {
  o.beginObject();
  o.key("width"); o.integer(r.width);
  o.key("height"); o.integer(r.height);
  o.key("scale"); o.number(r.scale);
  o.key("format"); o.string(r.format);
  o.key("dataBase64"); o.trustedAsciiString(r.dataBase64);
  o.key("excludedPids");
  o.beginArray();
  for (Pid p : r.excludedPids) o.integer(p);
  o.endArray();
  o.key("display"); encode(o, r.display);
  o.endObject();
}

void encode(JsonOut& o, const ClipboardReadResult& r) {
  o.beginObject();
  o.key("text"); o.string(r.text);
  o.key("length"); o.integer(r.length);
  o.key("hasNonTextContent"); o.boolean(r.hasNonTextContent);
  o.endObject();
}

void encode(JsonOut& o, const CursorResult& r) {
  o.beginObject();
  o.key("x"); o.number(r.x);
  o.key("y"); o.number(r.y);
  o.endObject();
}

void encode(JsonOut& o, const SettleResult& r) {
  o.beginObject();
  o.key("settled"); o.boolean(r.settled);
  o.key("waitedMs"); o.integer(r.waitedMs);
  o.key("reason"); o.string(wireName(r.reason));
  if (r.frameSamples) { o.key("frameSamples"); o.integer(*r.frameSamples); }
  if (r.notifications) { o.key("notifications"); o.integer(*r.notifications); }
  o.endObject();
}

void encode(JsonOut& o, const ForceAccessibilityResult& r) {
  o.beginObject();
  o.key("applied"); o.boolean(r.applied);
  o.key("treePopulated"); o.boolean(r.treePopulated);
  o.key("waitedMs"); o.integer(r.waitedMs);
  o.key("rootNodeCount"); o.integer(r.rootNodeCount);
  o.endObject();
}

void encode(JsonOut& o, const ListAppsResult& apps) {
  o.beginArray();
  for (const auto& a : apps) encode(o, a);
  o.endArray();
}

void encodeError(JsonOut& o, std::int64_t id, const HelperError& e) {
  o.beginObject();
  o.key("id"); o.integer(id);
  o.key("ok"); o.boolean(false);
  o.key("error");
  o.beginObject();
  o.key("code"); o.string(wireString(e.code));
  o.key("message"); o.string(e.message);
  if (e.retryable) { o.key("retryable"); o.boolean(*e.retryable); }
  o.endObject();
  o.endObject();
}

}  // namespace tessel::wire
