#pragma once

// tolvar-ctl status [--json] [--watch [--count N]]

namespace tolvar::ctl {

// argv[0] is "status"; returns the exit code.
int runStatus(int argc, char** argv);

}  // namespace tolvar::ctl
