#include <cerrno>

#include <unistd.h>

#include "tolvar/log/logger.h"

namespace tolvar::log {

void StdoutSink::write(std::string_view line) noexcept {
  // One write(2) per line: pipes keep writes up to PIPE_BUF whole, and a
  // longer line is finished with further writes. A closed pipe (the GUI went
  // away) must not end the process: SIGPIPE is ignored by the program entry,
  // so the write just fails and the line is lost.
  std::lock_guard lock(mutex_);
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace tolvar::log
