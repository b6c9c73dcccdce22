#include "tolvar-ctl/status_command.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "tolvar-ctl/daemon_client.h"
#include "tolvar-ctl/interrupt_wait.h"
#include "tolvar-ctl/status_text.h"

namespace tolvar::ctl {
namespace {

constexpr std::string_view kUsage =
    "usage: tolvar-ctl status [--json] [--watch [--count N]] [--daemon-port N] [--timeout SECONDS]\n";
// A watch ends by itself after this many refreshes unless told otherwise
// (one a second: a day).
constexpr long kDefaultWatchCount = 86400;

struct StatusArgs {
  bool json = false;
  bool watch = false;
  long count = kDefaultWatchCount;
  int port = 3000;
  int timeoutSeconds = 10;
};

// Accepts a positive number that fills the whole argument: for "10s" stol uses 2 of 3 characters,
// so it is refused. out may be changed even then and counts only when the result is true.
bool parseNumber(const char* text, long& out) {
  try {
    size_t used = 0;
    out = std::stol(text, &used);
    return used == std::string_view(text).size() && out > 0;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<StatusArgs> parse(int argc, char** argv) {
  StatusArgs args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    long value = 0;
    if (arg == "--json") {
      args.json = true;
    } else if (arg == "--watch") {
      args.watch = true;
    } else if ((arg == "--count" || arg == "--daemon-port" || arg == "--timeout") && i + 1 < argc &&
               parseNumber(argv[i + 1], value)) {
      // Skips the value, which parseNumber has already read.
      ++i;
      if (arg == "--count") args.count = value;
      if (arg == "--daemon-port") {
        if (value > 65535) return std::nullopt;
        args.port = static_cast<int>(value);
      }
      // Capped before the cast to int: 5000 becomes 3600 seconds.
      if (arg == "--timeout") args.timeoutSeconds = static_cast<int>(std::min(value, 3600L));
    } else {
      return std::nullopt;
    }
  }
  return args;
}

}  // namespace

int runStatus(int argc, char** argv) {
  auto args = parse(argc, argv);
  if (!args) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  const auto timeout = std::chrono::seconds(args->timeoutSeconds);
  const auto port = static_cast<uint16_t>(args->port);
  if (!args->watch) {
    auto status = requestStatus("127.0.0.1", port, timeout);
    if (!status) {
      std::fprintf(stderr, "tolvar-ctl: %s\n", status.error().text().c_str());
      return 1;
    }
    const std::string text = args->json ? statusJson(*status) : statusText(*status);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }

  // Created for a watch only, since it changes how signals are handled; a single status keeps the
  // usual Ctrl-C.
  InterruptWait interrupts;
  std::optional<TrafficSample> previous;
  for (long refresh = 0; refresh < args->count; ++refresh) {
    // The first page comes at once; the pause lies between refreshes.
    if (refresh > 0 && !interrupts.wait(std::chrono::seconds(1))) break;
    auto status = requestStatus("127.0.0.1", port, timeout);
    // Taken once the answer is in, so the time between two samples includes the request itself.
    const auto now = std::chrono::steady_clock::now();
    std::string text;
    if (!status) {
      text = "tolvar-ctl: " + status.error().text() + "\n";
      // A failed request doesn't end the watch, but throughput returns only after two successful
      // answers in a row.
      previous.reset();
    } else {
      text = args->json ? statusJson(*status) : statusText(*status, previous, now);
      previous = sampleOf(*status, now);
    }
    // A page per refresh on a terminal; JSON documents follow each other.
    if (!args->json) std::fputs("\x1b[H\x1b[2J", stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Without a flush, a page could sit in the buffer during the pause, above all when output goes
    // to a pipe.
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace tolvar::ctl
