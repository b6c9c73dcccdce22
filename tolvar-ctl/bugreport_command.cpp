/*
 * Collects what is needed to look into a problem with the daemon into one text file: versions, the
 * daemon's status, its log and the system's routing state. runBugReport() reads the options into a
 * BugReportSources, has buildBugReport() gather the sections, and writes the result. A source that
 * fails leaves its error text in its section, so a report is still made when the daemon is down.
 * Secrets are removed once, from the finished text.
 */
#include "tolvar-ctl/bugreport_command.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

#include "tolvar-ctl/daemon_client.h"
#include "tolvar-ctl/redact.h"
#include "tolvar-ctl/status_text.h"
#include "tolvar/base/program_info.h"

#ifdef _WIN32
#define popen _popen
#define pclose _pclose
#endif

namespace tolvar::ctl {
namespace {

// The routing table of the full tunnel (tun/full_tunnel.h).
constexpr unsigned kTunnelTable = 29814;
// A command's output is cut here: the report stays a size one attaches.
constexpr size_t kMaxCommandOutput = 256 * 1024;

// Standard output and error of a fixed command line (no user text in it).
std::string commandOutput(const std::string& command) {
  // Standard error is joined in, so the message of a missing or refused tool ends up in the
  // report.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "(could not run)\n";
  std::string output;
  char buffer[4096];
  size_t n = 0;
  // The size is checked before each append, so the output can pass the limit by less than one
  // buffer. Closing the pipe early may end the command with a failure, and the status line then
  // follows the cut text.
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0 && output.size() < kMaxCommandOutput) {
    output.append(buffer, n);
  }
  const int status = pclose(pipe);
  if (status != 0) output += fmt::format("(exit status {})\n", status);
  return output;
}

std::string lastLines(const std::string& path, size_t count) {
  std::ifstream in(path);
  if (!in) return fmt::format("(cannot read {})\n", path);
  std::deque<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(std::move(line));
    // Holds at most `count` lines however long the file is. With a count of 2 and the lines a, b,
    // c, the push of c drops a.
    if (lines.size() > count) lines.pop_front();
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The name comes from the daemon's answer and goes into a shell command line, so only letters,
// digits and three punctuation marks pass: "tolvar0" does, "a b" and "a;b" do not. Linux interface
// names have at most 15 characters.
bool isPlainDeviceName(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.';
    if (!plain) return false;
  }
  return true;
}

void section(std::string& out, std::string_view title, std::string_view body) {
  out += fmt::format("\n== {} ==\n", title);
  out += body;
  // Ends the body with a newline if it has none, so that whatever follows starts on its own line.
  if (!body.empty() && body.back() != '\n') out += '\n';
}

}  // namespace

std::string buildBugReport(const BugReportSources& sources) {
  std::string report = "tolvar bug report\n";
  report += fmt::format("created: {:%Y-%m-%d %H:%M:%S} UTC\n",
                        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
  report += fmt::format("tolvar-ctl version: {}\n", kVersion);
#ifndef _WIN32
  report += "system: " + commandOutput("uname -srvmo");
#endif

  // Stays in use when the daemon does not answer or reports a name that is not plain.
  std::string device = "tolvar";
  auto status = requestStatus("127.0.0.1", sources.daemonPort, sources.timeout);
  if (status) {
    if (isPlainDeviceName(status->device())) device = status->device();
    section(report, "daemon status", statusText(*status));
  } else {
    section(report, "daemon status", "no status: " + status.error().text());
  }

  if (!sources.logFile.empty()) {
    section(report, fmt::format("daemon log ({}, last {} lines)", sources.logFile, sources.logLines),
            lastLines(sources.logFile, sources.logLines));
  } else {
#ifdef _WIN32
    section(report, "daemon log", "(give the daemon's log file with --log FILE)\n");
#else
    section(report, fmt::format("daemon log (journal of tolvar-daemon, last {} lines)", sources.logLines),
            commandOutput(fmt::format("journalctl --no-pager -o short-iso -u tolvar-daemon -n {}", sources.logLines)) +
                "(a daemon run by hand logs to its terminal: give its log file with --log FILE)\n");
#endif
  }

#ifndef _WIN32
  section(report, "ip rule", commandOutput("ip rule show"));
  section(report, fmt::format("ip route show table {}", kTunnelTable),
          commandOutput(fmt::format("ip route show table {}", kTunnelTable)));
  section(report, fmt::format("ip address show dev {}", device), commandOutput("ip address show dev " + device));
#else
  section(report, "routes", commandOutput("route print"));
#endif
  // Runs over the whole text, so it also covers logs and command output. A new section has to be
  // added before this line.
  return redactSecrets(report);
}

// Returns 0 when the report is written, 1 when the file cannot be written and 2 for wrong usage.
int runBugReport(int argc, char** argv) {
  constexpr std::string_view kUsage =
      "usage: tolvar-ctl bugreport [--output FILE] [--log FILE] [--daemon-port N] [--timeout SECONDS]\n";
  BugReportSources sources;
  std::string output;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Each option takes a value, so an argument in last place has none and is a usage error.
    if (i + 1 >= argc) {
      std::fputs(kUsage.data(), stderr);
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--output") {
      output = value;
    } else if (arg == "--log") {
      sources.logFile = value;
    } else if (arg == "--daemon-port" || arg == "--timeout") {
      long number = 0;
      try {
        number = std::stol(value);
      } catch (const std::exception&) {
        // Text that is no number, or one too large for a long, becomes 0 and is turned down by the
        // range check below.
        number = 0;
      }
      // The port has to be checked before the cast to 16 bits, which would turn 70000 into 4464.
      // The last condition limits the timeout to a day.
      if (number <= 0 || (arg == "--daemon-port" && number > 65535) || number > 3600 * 24) {
        std::fputs(kUsage.data(), stderr);
        return 2;
      }
      if (arg == "--daemon-port") sources.daemonPort = static_cast<uint16_t>(number);
      if (arg == "--timeout") sources.timeout = std::chrono::seconds(number);
    } else {
      std::fputs(kUsage.data(), stderr);
      return 2;
    }
  }
  // The default name carries the time to the second, so reports made at different times do not
  // replace each other.
  if (output.empty()) {
    output = fmt::format("tolvar-bugreport-{:%Y%m%d-%H%M%S}.txt",
                         std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
  }
  const std::string report = buildBugReport(sources);
  // Binary mode keeps Windows from turning each newline into two characters. An existing file of
  // that name is replaced.
  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  if (!file || !file.write(report.data(), static_cast<std::streamsize>(report.size()))) {
    std::fprintf(stderr, "tolvar-ctl: cannot write %s\n", output.c_str());
    return 1;
  }
  std::printf("Wrote %s: check it before you attach it; tokens, keys and passwords are removed.\n", output.c_str());
  return 0;
}

}  // namespace tolvar::ctl
