#pragma once
// Writing all of a piece of bytes to a file descriptor, however many
// writes the kernel takes for it: the lines the helper answers with, the
// MCP server's messages and the log all go out this way.

#include <string_view>

namespace tessel {

// Writes every byte, retrying interrupted writes. False when the reader is
// gone (or the descriptor fails): what was not written is dropped, since
// nobody is left to read it.
bool writeAll(int fd, std::string_view bytes);

}  // namespace tessel
