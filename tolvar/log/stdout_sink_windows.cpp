/*
 * Writes a line to the standard output handle under a lock, dropping what a failed write leaves.
 */
#include <windows.h>

#include "tolvar/log/logger.h"

namespace tolvar::log {

void StdoutSink::write(std::string_view line) noexcept {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  std::lock_guard lock(mutex_);
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    DWORD written = 0;
    // Zero bytes written also ends the loop, which would otherwise never advance.
    if (!WriteFile(out, data, static_cast<DWORD>(left), &written, nullptr) || written == 0) return;
    data += written;
    left -= written;
  }
}

}  // namespace tolvar::log
