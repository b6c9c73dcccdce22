/*
 * Converts a binary SID to text, copying the buffer Windows allocated before LocalFree releases
 * it.
 */
#include <windows.h>
#include <sddl.h>

#include "tolvar-daemon/daemon/windows_sid.h"

namespace tolvar::daemon {

std::string sidText(void* sid) {
  LPSTR text = nullptr;
  if (!ConvertSidToStringSidA(static_cast<PSID>(sid), &text)) return {};
  std::string out(text);
  LocalFree(text);
  return out;
}

}  // namespace tolvar::daemon
