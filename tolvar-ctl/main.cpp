// tolvar-ctl: the daemon's command-line client for headless use and scripts.
//   tolvar-ctl up    signs in, takes an anchor token and sends IPC_START
//   tolvar-ctl down  sends IPC_STOP
// Both print the daemon's answer and exit non-zero on IPC_NACK or no answer.
//   tolvar-ctl status  the tunnel, its peers and their traffic (status_command.cpp)
//   tolvar-ctl bugreport  one file for an issue, secrets removed (bugreport_command.cpp)

#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <string_view>

#include "tolvar/base/program_info.h"
#include "tolvar-ctl/backend_sign_in.h"
#include "tolvar-ctl/bugreport_command.h"
#include "tolvar-ctl/daemon_client.h"
#include "tolvar-ctl/password_prompt.h"
#include "tolvar-ctl/status_command.h"
#include "tolvar/base/dev_stack.h"
#include "tolvar/crypto/uuid.h"

namespace {

// Printed through data() with fputs, which needs the terminating zero a string literal brings. The
// defaults named for up and down live in main's option map and must change together with this
// text.
constexpr std::string_view kUsage = R"(usage: tolvar-ctl up --domain DOMAIN --region REGION [--private] [--email E-MAIL]
                      [--backend URL] [--api URL] [--anon-key KEY]
                      [--daemon-port N] [--timeout SECONDS]
       tolvar-ctl down [--daemon-port N] [--timeout SECONDS]
       tolvar-ctl status [--json] [--watch [--count N]] [--daemon-port N] [--timeout SECONDS]
       tolvar-ctl bugreport [--output FILE] [--log FILE] [--daemon-port N] [--timeout SECONDS]

up signs in at the backend (the password from standard input, or a prompt on
a terminal), takes an anchor token from the API server and asks the daemon
on 127.0.0.1 to connect this machine to the domain; down disconnects it.
status shows the tunnel, its peers (direct or relayed, round trip, bytes
each way), routes and streams; --json for scripts; --watch refreshes it
every second with each peer's throughput until Ctrl-C (or N refreshes).
bugreport writes the status, the daemon's recent log (the journal, or the
file given with --log), versions and the tunnel's rules, routes and
addresses to one file, with tokens, keys and passwords removed.

  --email E-MAIL    default demo@tolvar.test (the development stack's user)
  --backend URL     the accounts backend, default http://127.0.0.1:8780
  --api URL         the API server, default the backend's URL
  --anon-key KEY    the backend's anonymous key, default the development stack's
  --daemon-port N   the daemon's IPC port, default 3000
  --timeout SECONDS how long to wait for the daemon's answer, default 60
)";

// Turns the outcome of a command into output and exit code. An answer goes to standard output even
// when it is a refusal; a failure to get one goes to standard error. Only IPC_ACK gives 0, so a
// script can rely on the code alone.
int report(const tolvar::Result<tolvar::ctl::DaemonAnswer>& answer) {
  if (!answer) {
    std::fprintf(stderr, "tolvar-ctl: %s\n", answer.error().text().c_str());
    return 1;
  }
  std::printf("%s %s\n", answer->acknowledged ? "IPC_ACK" : "IPC_NACK", answer->text.c_str());
  return answer->acknowledged ? 0 : 1;
}

int fail(const tolvar::Error& error) {
  std::fprintf(stderr, "tolvar-ctl: %s\n", error.text().c_str());
  return 1;
}

}  // namespace

// Dispatches on argv[1]. status and bugreport parse their own arguments, while up and down share
// the option loop below. Exit code 2 stands for wrong usage, 1 for a failed or refused command.
int main(int argc, char** argv) {
  if (auto answered = tolvar::answerHelpOrVersion(argc, argv, "tolvar-ctl", kUsage)) return *answered;
  // Shifted by one, so that the subcommand's name becomes its argv[0] and its options start at
  // index 1.
  if (argc >= 2 && std::string_view(argv[1]) == "status") return tolvar::ctl::runStatus(argc - 1, argv + 1);
  if (argc >= 2 && std::string_view(argv[1]) == "bugreport") return tolvar::ctl::runBugReport(argc - 1, argv + 1);
  if (argc < 2 || (std::string_view(argv[1]) != "up" && std::string_view(argv[1]) != "down")) {
    const bool help = argc >= 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h");
    // Help that was asked for is normal output with code 0; a missing or unknown command gets the
    // same text on standard error with code 2.
    std::fputs(kUsage.data(), help ? stdout : stderr);
    return help ? 0 : 2;
  }
  const bool up = std::string_view(argv[1]) == "up";
  // Holds the defaults and is also the list of known options: a name without an entry here is an
  // unknown argument. std::less<> lets find take the string_view directly. down accepts the
  // options of up as well and ignores them.
  std::map<std::string, std::string, std::less<>> options = {
      {"--email", "demo@tolvar.test"}, {"--backend", tolvar::kDevStackUrl}, {"--api", ""},
      {"--anon-key", tolvar::kDevStackAnonKey}, {"--daemon-port", "3000"}, {"--timeout", "60"},
      {"--domain", ""}, {"--region", ""}};
  bool isPublic = true;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The one option without a value, so it is handled before the lookup that expects one.
    if (arg == "--private") {
      isPublic = false;
      continue;
    }
    auto option = options.find(arg);
    if (option == options.end() || i + 1 >= argc) {
      std::fprintf(stderr, "tolvar-ctl: %s %s\n%s", option == options.end() ? "unknown argument" : "missing value for",
                   argv[i], kUsage.data());
      return 2;
    }
    // Takes the next argument whatever it looks like: in "up --domain --region eu" the domain
    // becomes "--region" and "eu" is then an unknown argument. A repeated option keeps its last
    // value.
    option->second = argv[++i];
  }
  int port = 0;
  int timeoutSeconds = 0;
  try {
    port = std::stoi(options["--daemon-port"]);
    timeoutSeconds = std::stoi(options["--timeout"]);
  } catch (const std::exception&) {
    // A value that is no number, or too large for an int, ends up in the range check below. With
    // "--timeout abc" the port was already 3000, so it is reset to make that check fail.
    port = 0;
  }
  // The upper bound keeps the later casts to uint16_t exact; 70000 would otherwise turn into port
  // 4464.
  if (port <= 0 || port > 65535 || timeoutSeconds <= 0) {
    std::fprintf(stderr, "tolvar-ctl: --daemon-port and --timeout take positive numbers\n");
    return 2;
  }
  const std::chrono::milliseconds timeout = std::chrono::seconds(timeoutSeconds);

  // Stopping needs no account, so down leaves before the password is read and the backend is
  // contacted.
  if (!up) {
    return report(tolvar::ctl::sendCommand("127.0.0.1", static_cast<uint16_t>(port), tolvar::IPC_STOP,
                                           tolvar::IpcStop(), timeout));
  }

  // Checked before readPassword, so that nobody types a password for a command that cannot run.
  if (options["--domain"].empty() || options["--region"].empty()) {
    std::fprintf(stderr, "tolvar-ctl: up needs --domain and --region\n");
    return 2;
  }
  // Without --api, the backend's URL serves for both. readPassword runs while this is filled in,
  // so it may block on input here.
  tolvar::ctl::SignInParams signIn{.backendUrl = options["--backend"],
                                   .anonKey = options["--anon-key"],
                                   .apiUrl = options["--api"].empty() ? options["--backend"] : options["--api"],
                                   .email = options["--email"],
                                   .password = tolvar::ctl::readPassword()};
  // The HTTP client goes (with its kept connections) before the tunnel comes:
  // their closing packets would otherwise enter it.
  tolvar::Result<std::string> anchorToken = tolvar::Error("");
  {
    // These limits apply to the HTTP requests; --timeout covers the wait for the daemon's answer.
    tolvar::ordell::HttpClient http(tolvar::ordell::HttpOptions{.connectTimeout = std::chrono::seconds(10),
                                                                .totalTimeout = std::chrono::seconds(30)});
    auto accessToken = tolvar::ctl::signIn(http, signIn);
    // Returning here is the one way to leave the block with the placeholder error still in
    // anchorToken.
    if (!accessToken) return fail(accessToken.error());
    anchorToken = tolvar::ctl::anchorToken(http, signIn.apiUrl, *accessToken);
  }
  if (!anchorToken) return fail(anchorToken.error());
  // A new UUID is drawn on each run, so starting twice sends two different anchor names.
  auto anchorName = tolvar::crypto::uuidV4();
  if (!anchorName) return fail(anchorName.error());

  tolvar::IpcStart start;
  // The same URL that issued the anchor token, so the daemon gets a matching pair.
  start.set_api_base_url(signIn.apiUrl);
  start.set_anchor_token(*anchorToken);
  start.set_anchor_name(*anchorName);
  start.set_domain_name(options["--domain"]);
  start.set_region(options["--region"]);
  // The trailing underscore comes from protobuf, which adds it to field names that are C++
  // keywords.
  start.set_public_(isPublic);
  return report(tolvar::ctl::sendCommand("127.0.0.1", static_cast<uint16_t>(port), tolvar::IPC_START, start, timeout));
}
