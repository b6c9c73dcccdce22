// tolvar-daemon: takes IPC_START and IPC_STOP from the GUI on 127.0.0.1:3000
// and runs the client tunnel. It needs no arguments and reads no file or
// environment; --port, --no-tunnel (every start refused) and --verbose
// (Debug lines too) are for development only.

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "tolvar-daemon/daemon/daemon.h"
#include "tolvar-daemon/interrupt.h"
#include "tolvar/base/program_info.h"
#include "tolvar/log/logger.h"

namespace {

constexpr std::string_view kUsage =
    "usage: tolvar-daemon [--port N] [--no-tunnel] [--verbose]\n"
    "       tolvar-daemon --help | --version\n";

bool parsePort(std::string_view text, uint16_t& port) {
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), port);
  return err == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (auto answered = tolvar::answerHelpOrVersion(argc, argv, "tolvar-daemon", kUsage)) return *answered;
  tolvar::daemon::blockInterrupts();

  tolvar::daemon::DaemonOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc && parsePort(argv[i + 1], options.port)) {
      ++i;
      continue;
    }
    if (arg == "--verbose") {
      tolvar::log::logger().setMinimumLevel(tolvar::log::Level::Debug);
      continue;
    }
    if (arg == "--no-tunnel") {
      options.newSkiv = tolvar::daemon::NewUnavailableSkiv;
      continue;
    }
    std::fputs(kUsage.data(), stderr);
    return 2;
  }

  auto daemon = tolvar::daemon::Daemon::NewDaemon(options);
  if (!daemon) {
    std::fprintf(stderr, "%s\n", daemon.error().text().c_str());
    return 1;
  }
  (*daemon)->Start();
  tolvar::daemon::waitForInterrupt();
  (*daemon)->Stop();
  tolvar::daemon::reportStopped();
  return 0;
}
