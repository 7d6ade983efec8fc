#include "base/words.h"

namespace tessel {

std::string upperCamelCase(std::string_view words) {
  std::string out;
  out.reserve(words.size());
  bool upper = true;
  for (char c : words) {
    if (c == ' ' || c == '-' || c == '_') {
      upper = true;
      continue;
    }
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out += c;
    upper = false;
  }
  return out;
}

}  // namespace tessel
