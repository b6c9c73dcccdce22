// tolvar-portal: runs one anchor in the portal role behind a TUN device of
// its own and exports the local networks the API server lists for it.
// The anchor token comes from a file or standard input, never from the
// arguments, which every local user can read.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "tolvar/observe/metrics_listen.h"
#include "tolvar/observe/metrics_server.h"
#include "tolvar/observe/prometheus_text.h"
#include "tolvar/base/program_info.h"
#include "tolvar-portal/portal.h"
#include "tolvar/log/logger.h"
#include "tolvar/tun/own_traffic.h"

namespace {

constexpr std::string_view kUsage = R"(usage: tolvar-portal --api URL --name NAME --domain DOMAIN --region REGION
                     [--private] [--token-file FILE] [--device NAME] [--exit-via INTERFACE]
                     [--metrics-listen ADDRESS:PORT [--metrics-listen-any]] [--verbose]

Runs a portal of the domain: an anchor in the portal role behind the TUN
device NAME (default tolvar-portal), exporting the local networks the API
server lists for it. Needs CAP_NET_ADMIN (root).

  --api URL             base URL of the API server
  --name NAME           the portal's name at the API server
  --domain DOMAIN       the domain and its region
  --region REGION
  --private             the domain is private (default: public)
  --token-file FILE     the anchor token, on the file's first line; without
                        it the first line of standard input
  --device NAME         the TUN device's name; it must contain "tolvar"
  --exit-via INTERFACE  offer exit to public IPv4 addresses, masqueraded on
                        INTERFACE (nftables); without it the portal answers
                        for no public address
  --metrics-listen ADDRESS:PORT
                        serve Prometheus metrics at http://ADDRESS:PORT/metrics
                        (off by default); 0.0.0.0 or :: (every interface)
                        also needs --metrics-listen-any
  --verbose             log Debug lines too

SIGINT or SIGTERM stop the portal and remove what it set up.
)";

// Cuts only at the end: "abc \r\n" becomes "abc", while leading blanks and tabs stay. Text made up
// of nothing but these characters comes back empty, which readToken reports as no token.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Takes one line and ignores whatever follows it. An unopened file, an empty input and a blank
// first line all end in false, so the caller has one message for them and must not use `token`
// then.
bool readToken(const std::string& file, std::string& token) {
  if (file.empty()) {
    std::getline(std::cin, token);
  } else {
    std::ifstream in(file);
    if (!in) return false;
    std::getline(in, token);
  }
  token = trimmed(token);
  return !token.empty();
}

}  // namespace

int main(int argc, char** argv) {
  // An answered request ends the program here, before signals are blocked or a thread exists, so
  // nothing has to be undone.
  if (auto answered = tolvar::answerHelpOrVersion(argc, argv, "tolvar-portal", kUsage)) return *answered;
  // Before any thread or socket exists: a socket stays in the cgroup it was
  // made in. The portal routes nothing of the machine into a tunnel, so it
  // goes on without; its own traffic then follows the machine's routes.
  auto ownTraffic = tolvar::tun::OwnTrafficCgroup::enter("tolvar-portal");
  if (!ownTraffic) {
    tolvar::log::error("Failed to keep the portal's own traffic out of tunnels: {}", ownTraffic.error());
  }
  sigset_t interrupts;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  // Every thread started later inherits this mask. That leaves the two signals pending for sigwait
  // in the thread below; unblocked, their default action would end the process before Portal::Stop
  // could remove the table and the forwarding.
  pthread_sigmask(SIG_BLOCK, &interrupts, nullptr);

  tolvar::portal::PortalParams params;
  std::string tokenFile;
  std::string metricsListen;
  bool metricsAnyInterface = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      // data() may go to a C function because the view covers a whole string literal, which ends
      // in a zero byte.
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    // Options without a value are handled before the lookup below, which takes the next argument
    // as the value of whatever it finds.
    if (arg == "--private") {
      params.isPublic = false;
      continue;
    }
    if (arg == "--verbose") {
      tolvar::log::logger().setMinimumLevel(tolvar::log::Level::Debug);
      continue;
    }
    if (arg == "--metrics-listen-any") {
      metricsAnyInterface = true;
      continue;
    }
    // Picks the string that the option fills; null marks an unknown argument. A repeated option
    // overwrites the earlier value, so "--name a --name b" leaves "b".
    std::string* value = arg == "--api"          ? &params.apiBaseUrl
                         : arg == "--name"       ? &params.name
                         : arg == "--domain"     ? &params.domain
                         : arg == "--region"     ? &params.region
                         : arg == "--token-file" ? &tokenFile
                         : arg == "--device"     ? &params.device
                         : arg == "--exit-via"   ? &params.exitInterface
                         : arg == "--metrics-listen" ? &metricsListen
                                                 : nullptr;
    // With argc 4 and "--name" at index 3, i + 1 is 4 and there is no value to take. The exit code
    // is 2 for a bad command line or a missing token, against 1 for a portal or metrics server
    // that fails to start.
    if (!value || i + 1 >= argc) {
      std::fprintf(stderr, "tolvar-portal: %s %.*s\n%s", value ? "missing value for" : "unknown argument",
                   static_cast<int>(arg.size()), arg.data(), kUsage.data());
      return 2;
    }
    *value = argv[++i];
  }
  if (params.apiBaseUrl.empty() || params.name.empty() || params.domain.empty() || params.region.empty()) {
    std::fprintf(stderr, "tolvar-portal: --api, --name, --domain and --region are required\n%s", kUsage.data());
    return 2;
  }
  if (params.device.find("tolvar") == std::string::npos) {
    std::fprintf(stderr, "tolvar-portal: the device's name must contain \"tolvar\"\n");
    return 2;
  }
  // Both names are later put between quotes in nft scripts without escaping, so they are checked
  // before anything uses them. An empty exit interface is valid and means no exit.
  for (const auto* name : {&params.device, &params.exitInterface}) {
    if (!name->empty() && !tolvar::portal::isPlainInterfaceName(*name)) {
      std::fprintf(stderr, "tolvar-portal: %s is not an interface name (at most 15 of A-Z a-z 0-9 - _ .)\n",
                   name->c_str());
      return 2;
    }
  }
  // Stays empty without --metrics-listen, and no metrics server is started then.
  std::optional<tolvar::observe::MetricsListen> metricsAt;
  if (!metricsListen.empty()) {
    auto parsed = tolvar::observe::parseMetricsListen(metricsListen, metricsAnyInterface);
    if (!parsed) {
      std::fprintf(stderr, "tolvar-portal: --metrics-listen: %s\n", parsed.error().text().c_str());
      return 2;
    }
    metricsAt = std::move(*parsed);
  }
  // Read after the checks of the arguments, so a wrong command line fails at once instead of first
  // waiting for a line on standard input.
  if (!readToken(tokenFile, params.anchorToken)) {
    std::fprintf(stderr, "tolvar-portal: no anchor token in %s\n",
                 tokenFile.empty() ? "standard input" : tokenFile.c_str());
    return 2;
  }

  // A signal cancels a start in progress as well as a running portal.
  std::stop_source stop;
  // Takes one signal and ends. Both signals stay blocked in the process, so a second Ctrl-C during
  // the teardown remains pending and does not cut it short.
  std::thread signals([&] {
    int signal = 0;
    while (sigwait(&interrupts, &signal) != 0) {
    }
    stop.request_stop();
  });

  int exitCode = 0;
  {
    tolvar::portal::Portal portal;
    // A failed start also reaches portal.Stop() below, because Start leaves behind whatever it had
    // set up by then.
    if (auto started = portal.Start(params, stop.get_token()); !started) {
      tolvar::log::error("Failed to start the portal: {}", started.error());
      exitCode = 1;
    } else {
      tolvar::log::info("Portal {} runs on {}", params.name, params.device);
      std::unique_ptr<tolvar::observe::MetricsServer> metrics;
      if (metricsAt) {
        auto served = tolvar::observe::MetricsServer::start(
            {.host = metricsAt->host, .port = metricsAt->port},
            [&portal] {
              // The shared pointer keeps this anchor alive while its status is read, even if the
              // keeper replaces it meanwhile. While an anchor is still starting the pointer is
              // null, and the page is built without a status.
              auto anchor = portal.runningAnchor();
              return tolvar::observe::prometheusText(anchor ? std::optional(anchor->status()) : std::nullopt);
            });
        // Metrics that were asked for but can't be served end the run: the stop request makes the
        // wait below return at once, so the portal is taken down again.
        if (!served) {
          tolvar::log::error("Failed to serve metrics: {}", served.error());
          exitCode = 1;
          stop.request_stop();
        } else {
          metrics = std::move(*served);
        }
      }
      // An anchor that ends by itself is replaced by the portal: it runs
      // until it is asked to stop.
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      // The predicate is never true and nothing notifies `wake`, so only the stop token ends this
      // wait, at once if the stop was requested earlier. The mutex guards no data; the wait merely
      // needs a lock.
      wake.wait(lock, stop.get_token(), [] { return false; });
      // Before the portal goes: the page reads its anchor.
      if (metrics) metrics->stop();
    }
    // Called here rather than left to the destructor, whose own call then finds the work done.
    portal.Stop();
  }
  if (!stop.stop_requested()) pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  tolvar::log::info("Portal stopped");
  return exitCode;
}
