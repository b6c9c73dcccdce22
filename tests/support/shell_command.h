#pragma once

// Shell commands that set up or inspect a test's namespaces and routing.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tolvar::testing {

// True when `command` ran and exited 0.
inline bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// What `command` printed on its standard output.
inline std::string output(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
    ::pclose(pipe);
  }
  return text;
}

}  // namespace tolvar::testing
