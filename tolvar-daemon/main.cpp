// tolvar-daemon: takes IPC_START and IPC_STOP from the GUI on 127.0.0.1:3000
// and runs the client tunnel. It needs no arguments: its settings file
// (/etc/tolvar/daemon.conf; see daemon/daemon_settings.h) says who besides
// root and its own user may command it and which API servers it trusts, and
// flags of the same names override the file. --port, --no-tunnel (every
// start refused) and --verbose (Debug lines too) are for development.
// --metrics-listen serves the tunnel's metrics for Prometheus (off by
// default; see observe/metrics_listen.h for which addresses it takes).

#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvar-daemon/daemon/api_trust.h"
#include "tolvar-daemon/daemon/client_tunnel.h"
#include "tolvar-daemon/daemon/daemon.h"
#include "tolvar-daemon/daemon/daemon_settings.h"
#include "tolvar-daemon/daemon/peer_user.h"
#include "tolvar-daemon/interrupt.h"
#include "tolvar/base/program_info.h"
#include "tolvar/log/logger.h"
#include "tolvar/observe/metrics_listen.h"
#include "tolvar/observe/metrics_server.h"
#include "tolvar/observe/prometheus_text.h"
#include "tolvar/tun/own_traffic.h"

#include <fmt/format.h>

namespace {

bool parsePort(std::string_view text, uint16_t& port) {
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), port);
  return err == std::errc() && end == text.data() + text.size();
}

std::string usageText() {
  std::string text = fmt::format(
      "usage: tolvar-daemon [--config FILE] [--port N] [--no-tunnel] [--verbose]\n"
      "                     [--metrics-listen ADDRESS:PORT [--metrics-listen-any]] [SETTINGS]\n"
      "       tolvar-daemon --help | --version\n"
      "  --config FILE   settings file (default {})\n"
      "  --metrics-listen ADDRESS:PORT  serve Prometheus metrics at http://ADDRESS:PORT/metrics\n"
      "                  (off by default); 0.0.0.0 or :: also needs --metrics-listen-any\n"
      "settings, each overriding the file's key of the same name:\n",
      tolvar::daemon::defaultSettingsPath());
  for (const auto& key : tolvar::daemon::settingKeys()) {
    std::string flag = "--" + std::string(key.name);
    for (char& c : flag) c = c == '_' ? '-' : c;
    if (key.flagTakesValue) flag += " VALUE";
    text += fmt::format("  {:<24} {}\n", flag, key.help);
  }
  return text;
}

// The setting a flag names: "--allow-groups" -> allow_groups.
const tolvar::daemon::SettingKey* settingOfFlag(std::string_view arg) {
  if (!arg.starts_with("--")) return nullptr;
  std::string name(arg.substr(2));
  for (char& c : name) c = c == '-' ? '_' : c;
  return tolvar::daemon::findSettingKey(name);
}

tolvar::Result<std::vector<tolvar::daemon::NamedId>> resolve(const std::vector<std::string>& names, bool groups) {
  std::vector<tolvar::daemon::NamedId> out;
  for (const std::string& name : names) {
    auto id = groups ? tolvar::daemon::groupIdByName(name) : tolvar::daemon::userIdByName(name);
    if (!id) return id.error().wrap(groups ? "allow_groups: " : "allow_users: ");
    out.push_back({name, std::move(*id)});
  }
  return out;
}

int fail(const tolvar::Error& error) {
  std::fprintf(stderr, "%s\n", error.text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto answered = tolvar::answerHelpOrVersion(argc, argv, "tolvar-daemon", usageText())) return *answered;

  tolvar::daemon::DaemonOptions options;
  std::string settingsPath = tolvar::daemon::defaultSettingsPath();
  bool withTunnel = true;
  std::string metricsListen;
  bool metricsAnyInterface = false;
  std::vector<std::pair<const tolvar::daemon::SettingKey*, std::string>> flags;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc && parsePort(argv[i + 1], options.port)) {
      ++i;
      continue;
    }
    if (arg == "--config" && i + 1 < argc) {
      settingsPath = argv[++i];
      continue;
    }
    if (arg == "--verbose") {
      tolvar::log::logger().setMinimumLevel(tolvar::log::Level::Debug);
      continue;
    }
    if (arg == "--no-tunnel") {
      withTunnel = false;
      continue;
    }
    if (arg == "--metrics-listen" && i + 1 < argc) {
      metricsListen = argv[++i];
      continue;
    }
    if (arg == "--metrics-listen-any") {
      metricsAnyInterface = true;
      continue;
    }
    if (const auto* key = settingOfFlag(arg)) {
      if (!key->flagTakesValue) {
        flags.emplace_back(key, "true");
        continue;
      }
      if (i + 1 < argc) {
        flags.emplace_back(key, argv[++i]);
        continue;
      }
    }
    std::fputs(usageText().c_str(), stderr);
    return 2;
  }

  tolvar::daemon::DaemonSettings settings;
  if (auto s = tolvar::daemon::readSettingsFile(settingsPath, settings); !s) return fail(s.error());
  for (const auto& [key, value] : flags) {
    if (auto s = key->apply(settings, value); !s) return fail(s.error().wrap(fmt::format("--{}: ", key->name)));
  }

  // Before any thread or socket exists (reading the settings makes none): a
  // socket stays in the cgroup it was made in. Without it the daemon still
  // answers, but every full tunnel is refused (its own lookups and
  // connections would enter the tunnel). As a service user the rules on its
  // uid do this instead, and there is no cgroup it could make.
  std::optional<tolvar::tun::OwnTrafficCgroup> ownTrafficCgroup;
  tolvar::tun::OwnTrafficExemption ownTraffic;
  if (settings.ownTraffic == tolvar::daemon::OwnTrafficMode::serviceUser) {
    auto exemption = tolvar::tun::OwnTrafficExemption::ofThisUser();
    if (!exemption) return fail(exemption.error().wrap("own_traffic = service-user: "));
    ownTraffic = *exemption;
  } else if (auto entered = tolvar::tun::OwnTrafficCgroup::enter("tolvar-daemon"); entered) {
    ownTrafficCgroup.emplace(std::move(*entered));
  } else {
    tolvar::log::error("Failed to keep the daemon's own traffic out of the tunnel: {}", entered.error());
  }
  tolvar::daemon::blockInterrupts();

  auto users = resolve(settings.allowUsers, false);
  if (!users) return fail(users.error());
  auto groups = resolve(settings.allowGroups, true);
  if (!groups) return fail(groups.error());
  options.policy.users = std::move(*users);
  options.policy.groups = std::move(*groups);
  options.policy.settingsPath = settingsPath;

  if (withTunnel) {
    auto trust = tolvar::daemon::ApiServerTrust::make(settings.apiUrls.value_or(tolvar::daemon::buildApiUrls()),
                                                      settings.development.value_or(tolvar::daemon::developmentBuild()),
                                                      settingsPath);
    if (!trust) return fail(trust.error());
    options.newSkiv = tolvar::daemon::trustedApiServersOnly(
        [ownTraffic]() -> std::unique_ptr<tolvar::daemon::Skiv> {
          tolvar::daemon::ClientTunnelOptions tunnel;
          tunnel.ownTraffic = ownTraffic;
          return std::make_unique<tolvar::daemon::skiv>(std::move(tunnel));
        },
        std::move(*trust));
  } else {
    // Refuses every start before anything is sent anywhere.
    options.newSkiv = tolvar::daemon::NewUnavailableSkiv;
  }

  std::optional<tolvar::observe::MetricsListen> metricsAt;
  if (!metricsListen.empty()) {
    auto parsed = tolvar::observe::parseMetricsListen(metricsListen, metricsAnyInterface);
    if (!parsed) return fail(parsed.error().wrap("--metrics-listen: "));
    metricsAt = std::move(*parsed);
  }

  auto daemon = tolvar::daemon::Daemon::NewDaemon(options);
  if (!daemon) return fail(daemon.error());
  std::unique_ptr<tolvar::observe::MetricsServer> metrics;
  if (metricsAt) {
    auto served = tolvar::observe::MetricsServer::start(
        {.host = metricsAt->host, .port = metricsAt->port},
        [&daemon] { return tolvar::observe::prometheusText((*daemon)->anchorStatus()); });
    if (!served) return fail(served.error());
    metrics = std::move(*served);
  }
  (*daemon)->Start();
  tolvar::daemon::waitForInterrupt();
  // Before the daemon stops: the page reads its tunnel.
  if (metrics) metrics->stop();
  (*daemon)->Stop();
  tolvar::daemon::reportStopped();
  return 0;
}
