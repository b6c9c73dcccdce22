#pragma once

// A Windows security identifier in its text form ("S-1-5-32-544"), for the
// rules that compare users and groups by SID. Windows only.

#include <string>

namespace tolvar::daemon {

// The text of `sid` (a PSID), or empty when Windows cannot convert it.
std::string sidText(void* sid);

}  // namespace tolvar::daemon
