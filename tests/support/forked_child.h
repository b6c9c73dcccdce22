#pragma once

// Runs a test body in a forked child, which may move between cgroups and
// namespaces or change its routing without touching the test runner.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace tolvar::testing {

// What `body`, run in a forked child, reported: empty when all went as
// expected, otherwise what did not.
inline std::string inChild(const std::function<std::string()>& body) {
  int pipe[2];
  if (::pipe(pipe) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe[0]);
    const std::string report = body();
    (void)!::write(pipe[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe[1]);
  std::string report;
  char buffer[512];
  ssize_t got = 0;
  while ((got = ::read(pipe[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<size_t>(got));
  ::close(pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) report += " (the child did not exit)";
  return report;
}

}  // namespace tolvar::testing
