#pragma once
// The general pasteboard (the clipboard).

#include <optional>
#include <string>
#include <vector>

namespace tessel::platform {

// Type names of the pasteboard that hold text. Types are MIME types, as
// Linux clipboards and the web name them; a desktop with names of its own
// turns them into these.
namespace PasteboardTypes {
inline constexpr const char* string = "text/plain;charset=utf-8";
inline constexpr const char* rtf = "text/rtf";
inline constexpr const char* html = "text/html";
inline constexpr const char* tabularText = "text/tab-separated-values";
}  // namespace PasteboardTypes

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // The plain-text contents, if any.
  virtual std::optional<std::string> string() = 0;
  // Every type the contents are offered as.
  virtual std::vector<std::string> types() = 0;
  virtual void clearContents() = 0;
  // False when the pasteboard refuses the text.
  virtual bool setString(const std::string& text) = 0;
};

}  // namespace tessel::platform
