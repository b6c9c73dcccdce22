#pragma once

// tolvar-ctl bugreport [--output FILE] [--log FILE]: one file a user can
// attach to an issue, with every secret removed.

#include <chrono>
#include <cstdint>
#include <string>

namespace tolvar::ctl {

struct BugReportSources {
  uint16_t daemonPort = 3000;
  std::chrono::milliseconds timeout{10000};
  // The daemon's log file; empty: the system journal's unit tolvar-daemon.
  std::string logFile;
  size_t logLines = 300;
};

// The report's text, secrets removed.
std::string buildBugReport(const BugReportSources& sources);

// argv[0] is "bugreport"; returns the exit code.
int runBugReport(int argc, char** argv);

}  // namespace tolvar::ctl
