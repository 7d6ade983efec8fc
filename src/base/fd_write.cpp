/*
 * Loops on write(2) until every byte is out. It resumes after a partial write, retries after EINTR
 * and returns false on any other failure.
 */
#include "base/fd_write.h"

#include <unistd.h>

#include <cerrno>

namespace tessel {

bool writeAll(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace tessel
