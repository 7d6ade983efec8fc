// `tessel-computer-use-helper trace DIR`: what a session trace holds, for a
// person at a terminal.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "base/utf8.h"
#include "front/trace/session_trace.h"

namespace tessel::front {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Formats with a fixed count of decimals, e.g. fixed(1.5) gives "1.5" and fixed(3, 0) gives "3".
std::string fixed(double v, int decimals = 1) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// Binary megabytes: 1572864 bytes is 1.5 MiB and prints as "1.5 MB".
std::string megabytes(std::uint64_t bytes) { return fixed(static_cast<double>(bytes) / (1024.0 * 1024.0)) + " MB"; }

// Why a call failed, in one line: the host's error, the MCP error or the
// tool's own error text.
std::string failure(const Json& answer) {
  // A reason is found only in an object. An answer kept as a string, or a record with no answer,
  // gives an empty reason.
  if (!answer.is_object()) return "";
  if (answer.contains("error") && answer["error"].is_object()) {
    const Json& e = answer["error"];
    // A numeric code is dumped and a string code is kept without quotes, so {"code": -32602,
    // "message": "bad"} gives "-32602: bad".
    std::string code =
        e.contains("code") ? (e["code"].is_string() ? e["code"].get<std::string>() : e["code"].dump()) : std::string();
    return code + ": " + e.value("message", "");
  }
  if (answer.contains("result") && answer["result"].is_object()) {
    const Json& r = answer["result"];
    // Only the first text block of an MCP result's content is used as the reason.
    if (r.contains("content") && r["content"].is_array())
      for (const auto& block : r["content"])
        if (block.is_object() && block.value("type", "") == "text") return block.value("text", "");
  }
  return "";
}

// Only '\n' becomes a space.
std::string oneLine(std::string text, std::size_t characters) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  if (utf8Characters(text) <= characters) return text;
  // Keeps characters - 1 characters and adds the ellipsis, so the line is exactly `characters`
  // long: with 100, a 150-character text becomes 99 characters and "…".
  return std::string(utf8PrefixCharacters(text, characters - 1)) + "\u2026";
}

}  // namespace

std::string traceSummary(const fs::path& directory) {
  std::ifstream in(directory / "trace.jsonl", std::ios::binary);
  if (!in) throw TraceError(directory.string() + " holds no session trace (no trace.jsonl)");

  struct Row {
    std::size_t count = 0;
    std::size_t failed = 0;
    std::vector<double> ms;
  };
  std::map<std::string, Row> byName;
  std::vector<std::pair<double, std::string>> slowest;
  std::vector<std::string> failures;
  std::size_t sessions = 0, calls = 0, actions = 0, unreadable = 0;
  std::size_t picturesNamed = 0, picturesKept = 0, picturesAbsent = 0;
  std::string first, last;
  std::string line;
  while (std::getline(in, line)) {
    // Parsing without exceptions yields a discarded value on bad input. That value is not an
    // object, so it lands here, along with any valid JSON that is not an object.
    Json record = Json::parse(line, nullptr, false);
    if (!record.is_object()) {
      ++unreadable;
      continue;
    }
    if (record.value("type", "") == "session") {
      ++sessions;
      continue;
    }
    // Records of any other type are skipped without being counted.
    if (record.value("type", "") != "call") continue;
    ++calls;
    std::string at = record.value("at", "");
    // ISO 8601 times in one format sort as text in time order, so the string comparison finds the
    // earliest and latest.
    if (first.empty() || at < first) first = at;
    if (at > last) last = at;
    const std::string name = record.value("name", "?");
    const double ms = record.value("ms", 0.0);
    const bool ok = record.value("ok", false);
    // The map orders the table by call name.
    Row& row = byName[name];
    ++row.count;
    row.ms.push_back(ms);
    const std::string where = "step " + std::to_string(record.value("step", 0)) + " " + name;
    if (!ok) {
      ++row.failed;
      failures.push_back(where + ": " + oneLine(failure(record.value("answer", Json())), 100));
    }
    slowest.emplace_back(ms, where);
    if (record.contains("action")) ++actions;
    if (record.contains("pictures") && record["pictures"].is_object()) {
      for (const auto& [which, value] : record["pictures"].items()) {
        (void)which;
        // A path is a string; anything else records why the picture was not taken.
        if (!value.is_string()) {
          ++picturesAbsent;
          continue;
        }
        ++picturesNamed;
        std::error_code error;
        // The path is relative to the directory. A failed check counts the picture as not kept.
        if (fs::exists(directory / value.get<std::string>(), error)) ++picturesKept;
      }
    }
  }

  std::uint64_t bytes = 0;
  std::error_code error;
  // Sums every regular file under the directory, records and page included; entries that raise
  // errors are skipped.
  for (const auto& entry : fs::recursive_directory_iterator(directory, error))
    if (entry.is_regular_file(error)) bytes += entry.file_size(error);

  std::ostringstream out;
  out << "Session trace in " << directory.string() << ": " << calls << (calls == 1 ? " call" : " calls") << " in "
      << sessions << (sessions == 1 ? " session" : " sessions");
  if (!first.empty()) out << ", " << first << " to " << last;
  out << "\n";
  if (unreadable) out << "  (" << unreadable << " unreadable lines skipped)\n";
  if (!byName.empty()) {
    // Width is at least 4, the length of the "call" heading, so the header's padding never goes
    // negative.
    std::size_t width = 4;
    for (const auto& [name, row] : byName) width = std::max(width, name.size());
    out << "\n  " << std::string("call") << std::string(width - 4, ' ') << "  count  failed  median ms  total ms\n";
    for (auto& [name, row] : byName) {
      // Each row holds at least one time, since a row is made only when a call is counted.
      std::sort(row.ms.begin(), row.ms.end());
      double total = 0;
      for (double v : row.ms) total += v;
      // With an odd count the middle value is the median, e.g. {3, 5, 10} gives 5; with an even
      // count it is the mean of the two middle values, e.g. {3, 5, 10, 20} gives 7.5.
      double median = row.ms.size() % 2 ? row.ms[row.ms.size() / 2]
                                        : (row.ms[row.ms.size() / 2 - 1] + row.ms[row.ms.size() / 2]) / 2;
      char text[160];
      std::snprintf(text, sizeof text, "  %-*s  %5zu  %6zu  %9s  %8s\n", static_cast<int>(width), name.c_str(),
                    row.count, row.failed, fixed(median).c_str(), fixed(total).c_str());
      out << text;
    }
  }
  if (!failures.empty()) {
    out << "\nFailed calls:\n";
    // Lists the first ten failures in file order and counts the rest.
    for (std::size_t i = 0; i < failures.size() && i < 10; ++i) out << "  " << failures[i] << "\n";
    if (failures.size() > 10) out << "  \u2026 and " << failures.size() - 10 << " more\n";
  }
  if (!slowest.empty()) {
    // The stable sort puts the slowest first and keeps file order among equal times; five are
    // shown.
    std::stable_sort(slowest.begin(), slowest.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    out << "\nSlowest calls:\n";
    for (std::size_t i = 0; i < slowest.size() && i < 5; ++i)
      out << "  " << slowest[i].second << ": " << fixed(slowest[i].first) << " ms\n";
  }
  out << "\n"
      << actions << (actions == 1 ? " action" : " actions") << "; pictures: " << picturesKept << " of " << picturesNamed
      << " kept";
  // A picture is counted as dropped when it was named in a record but its file is no longer on
  // disk.
  if (picturesNamed > picturesKept)
    out << " (" << picturesNamed - picturesKept << " dropped to keep the trace within its size limit)";
  if (picturesAbsent) out << ", " << picturesAbsent << " not taken";
  out << "; " << megabytes(bytes) << " on disk.\n";
  out << "Open " << (directory / "index.html").string() << " in a browser to step through the calls.\n";
  return out.str();
}

}  // namespace tessel::front
