// tolvar-rtc-probe: one peer of the WebRTC stack, signalled by JSON lines on
// stdin/stdout, logging to stderr. See probe_options.h for the options.

#include <cstdio>
#include <malloc.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "tolvar/base/program_info.h"
#include "json_lines.h"
#include "probe_options.h"
#include "probe_session.h"
#include "tolvar/log/logger.h"

namespace {

class StderrSink final : public tolvar::log::LogSink {
 public:
  void write(std::string_view line) noexcept override {
    size_t done = 0;
    while (done < line.size()) {
      ssize_t written = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
      if (written <= 0) return;
      done += static_cast<size_t>(written);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (auto answered = tolvar::answerHelpOrVersion(argc, argv, "tolvar-rtc-probe", tolvar::probe::kUsage)) {
    return *answered;
  }
  // usrsctp allocates and frees its buffers per packet; without this glibc
  // gives the top of the heap back to the kernel and asks for it again
  // thousands of times a second.
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  static StderrSink sink;
  tolvar::log::logger().setSink(&sink);
  // The probe is a diagnostic tool: the stack's debug lines (DTLS version
  // and cipher, dropped input) belong in its log.
  tolvar::log::logger().setMinimumLevel(tolvar::log::Level::Debug);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  auto options = tolvar::probe::parseOptions(arguments);
  if (!options) {
    std::fprintf(stderr, "tolvar-rtc-probe: %s\n%s", options.error().text().c_str(), tolvar::probe::kUsage);
    return 2;
  }
  tolvar::probe::LineWriter out(stdout);
  auto session = std::make_unique<tolvar::probe::ProbeSession>(*options, out);
  if (auto status = session->start(); !status) {
    tolvar::log::error("Probe failed to start: {}", status.error());
    return 1;
  }
  // The reader is detached: a blocking read of stdin cannot be interrupted,
  // and the process ends with the session.
  std::thread([raw = session.get()] {
    // Lines longer than any description or candidate are skipped whole, so
    // that a peer cannot make the probe buffer without bound.
    constexpr size_t kMaxLine = 256 * 1024;
    std::string line;
    bool skipping = false;
    for (int c; (c = std::getchar()) != EOF;) {
      if (c != '\n') {
        if (line.size() < kMaxLine) {
          line.push_back(static_cast<char>(c));
        } else {
          skipping = true;
        }
        continue;
      }
      if (!skipping) raw->handleLine(line);
      line.clear();
      skipping = false;
    }
    raw->inputClosed();
  }).detach();
  int code = session->wait();
  session->shutdown();
  std::fflush(stdout);
  // The reader thread may still touch the session: end the process here.
  std::_Exit(code);
}
