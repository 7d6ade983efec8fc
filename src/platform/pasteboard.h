#pragma once
// The general pasteboard (the clipboard).

#include <optional>
#include <string>
#include <vector>

namespace tessel::platform {

// Type names of the pasteboard that hold text.
namespace PasteboardTypes {
inline constexpr const char* string = "public.utf8-plain-text";
inline constexpr const char* rtf = "public.rtf";
inline constexpr const char* html = "public.html";
inline constexpr const char* tabularText = "public.utf8-tab-separated-values-text";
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
