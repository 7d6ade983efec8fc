#pragma once
// Names made of words, as platforms write them.

#include <string>
#include <string_view>

namespace tessel {

// The words in upper camel case: "show menu" -> "ShowMenu",
// "tree-item" -> "TreeItem". Spaces, hyphens and underscores part words;
// letters that are already upper case stay so.
std::string upperCamelCase(std::string_view words);

}  // namespace tessel
