// tolvar-devserver: the development stand-in for the operator's API server
// and accounts backend.
// Flags are documented in devstack/README.md and by --help.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tolvar/base/program_info.h"
#include "devstack/broker_access.h"
#include "devstack/dev_server.h"
#include "devstack/store.h"
#include "tolvar/log/logger.h"
#include "tolvar/net/netip.h"

namespace {

using namespace tolvar;
using namespace tolvar::devstack;

// Printed by the help path and appended to several parse errors. The defaults in it are plain
// text: "localhost" for --broker-host repeats Flags::brokerHost, so the two must change together.
constexpr const char* kUsage = R"(usage: tolvar-devserver --db FILE [options]

  --db FILE               SQLite file with all state (created if missing)
  --host ADDR             listen address (default 127.0.0.1; another than loopback
                          needs --jwt-secret)
  --port N                listen port (default 8780; 0 picks a free one)
  --name NAME             a DNS name the server is also reached by: its backend
                          answers requests that name it
  --seed FILE             apply a seed file (users, tokens, domains, portals) at start
  --session-ttl-ms N      a session not renewed for N ms expires (default 30000)
  --broker-cert-out DIR   write ca.crt, broker.crt and broker.key for the broker,
                          and its access rules broker.acl (see devstack/README.md),
                          into DIR, then exit
  --broker-host NAME      the broker's name in its certificate (default localhost;
                          an IP address goes in as one; 127.0.0.1 and ::1 are
                          always included)
  --jwt-secret TEXT       HS256 secret of the accounts backend (32+ characters;
                          the default is a public development value)
  --jwt-secret-file FILE  the same from the file's first line (an argument is
                          visible to every local user)
  --access-token-ttl-s N  lifetime of the backend's access tokens (default 3600)
  --print-anon-key        print the anonymous API key for the secret, then exit
)";

// What parseFlags collected. An empty seedPath or brokerCertDir means the flag was not given. main
// tests printAnonKey before brokerCertDir, so with both set only the key is printed.
struct Flags {
  DevServerOptions server;
  std::string seedPath;
  std::string brokerCertDir;
  std::string brokerHost = "localhost";
  bool printAnonKey = false;
};

// Binary mode keeps the bytes as they are, line ends included; the caller that wants one line cuts
// it itself. An empty file gives an empty string, not an error.
Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errorf("cannot read {}", path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// stoi stops at the first character it cannot use, so `used` must reach the end of the text: "80x"
// gives 80 with used 2 of 3 and is refused. Text without digits and values too large for int make
// stoi throw; both end in the same error as a value out of range.
Result<int> number(const std::string& text, int min, int max) {
  try {
    size_t used = 0;
    int value = std::stoi(text, &used);
    if (used == text.size() && value >= min && value <= max) return value;
  } catch (...) {
  }
  return errorf("not a number in [{}, {}]: {}", min, max, text);
}

// One pass over the arguments, where a flag with a value consumes the next argument through `++i`.
// A repeated flag overwrites the earlier value. The first bad argument ends parsing.
Result<Flags> parseFlags(int argc, char** argv) {
  Flags flags;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Help travels as an error, which main would print to stderr with exit code 2. This matters
    // only for arguments that answerHelpOrVersion in main has not already answered.
    if (flag == "--help" || flag == "-h") return Error(kUsage);
    if (flag == "--print-anon-key") {
      flags.printAnonKey = true;
      continue;
    }
    // Guards the `++i` below, which would otherwise read past the end of args. It runs before the
    // flag is recognised, so switches without a value must be handled above it.
    if (i + 1 >= args.size()) return errorf("{} needs a value\n{}", flag, kUsage);
    const std::string& value = args[++i];
    if (flag == "--db") {
      flags.server.dbPath = value;
    } else if (flag == "--host") {
      flags.server.host = value;
    } else if (flag == "--name") {
      flags.server.name = value;
    } else if (flag == "--port") {
      auto port = number(value, 0, 65535);
      if (!port.ok()) return port.error();
      flags.server.port = *port;
    } else if (flag == "--seed") {
      flags.seedPath = value;
    } else if (flag == "--session-ttl-ms") {
      // The upper bound is one day, 86400000 ms, which still fits the int that number() returns.
      auto ttl = number(value, 1, 24 * 3600 * 1000);
      if (!ttl.ok()) return ttl.error();
      flags.server.service.sessionTtl = std::chrono::milliseconds(*ttl);
    } else if (flag == "--broker-cert-out") {
      flags.brokerCertDir = value;
    } else if (flag == "--broker-host") {
      flags.brokerHost = value;
    } else if (flag == "--jwt-secret" || flag == "--jwt-secret-file") {
      std::string secret = value;
      if (flag == "--jwt-secret-file") {
        auto content = readFile(value);
        if (!content.ok()) return content.error();
        // Only the first line counts, so the newline an editor adds does not become part of the
        // secret: "abc\r\n" gives "abc". Without a line break find_first_of returns npos and
        // substr keeps the whole text.
        secret = content->substr(0, content->find_first_of("\r\n"));
      }
      // Checked after the file's line is cut, so both flags obey the same minimum. size() counts
      // bytes, not characters.
      if (secret.size() < kMinJwtSecretBytes) return errorf("{} needs {}+ characters", flag, kMinJwtSecretBytes);
      flags.server.jwtSecret = secret;
    } else if (flag == "--access-token-ttl-s") {
      auto ttl = number(value, 1, 7 * 24 * 3600);
      if (!ttl.ok()) return ttl.error();
      flags.server.auth.accessTokenLifetime = std::chrono::seconds(*ttl);
    } else {
      return errorf("unknown flag {}\n{}", flag, kUsage);
    }
  }
  // Tested after the loop so that the order of flags does not matter. The anonymous key depends on
  // the secret alone, which is why printing it needs no database.
  if (flags.server.dbPath.empty() && !flags.printAnonKey) return errorf("--db is required\n{}", kUsage);
  return flags;
}

// The file gets its final mode as it is made: a key must never exist, not
// even for a moment, with more access than it ends with.
Status writeFile(const std::string& path, const std::string& content, mode_t mode) {
  // Removing the old file first lets the O_EXCL open below create a new one, so the old file's
  // mode and owner are not carried over. A missing file is fine.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errorf("cannot write {}", path);
  // O_EXCL makes this fail if anything, even a symbolic link, has appeared at the path since the
  // unlink.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errorf("cannot write {}", path);
  // The umask may have taken bits the broker needs; nothing is in it yet.
  bool written = ::fchmod(fd, mode) == 0;
  // write may take only part of the data: if 600 of 1000 bytes go out, the next round starts at
  // 600 and asks for 400. An interrupted call is repeated at the same offset; any other failure,
  // or 0 bytes, ends the loop. Empty content skips it.
  for (size_t done = 0; written && done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
  // close stands first in the condition so that the descriptor is released even after a failed
  // write. An error from close also counts as a failed write.
  written = ::close(fd) == 0 && written;
  if (!written) return errorf("cannot write {}", path);
  return success();
}

// Takes the authority from the database named by --db, issues the broker's certificate from it and
// writes four files. The first failure stops the work and leaves the files already written. The
// directory must exist, since writeFile creates files only.
Status writeBrokerCertificate(const Flags& flags) {
  auto store = Store::open(flags.server.dbPath);
  if (!store.ok()) return store.error();
  auto ca = CertificateAuthority::loadOrCreate(*store);
  if (!ca.ok()) return ca.error();
  // A broker reached by an address (one in a network namespace, say) is
  // named by that address, which clients check against the IP names.
  std::vector<std::string> dnsNames = {flags.brokerHost};
  std::vector<std::string> ipAddresses = {"127.0.0.1", "::1"};
  if (auto address = netip::Address::parse(flags.brokerHost); address.ok()) {
    dnsNames.clear();
    ipAddresses.push_back(address->toString());
  }
  auto issued = ca->issueServer(flags.brokerHost, dnsNames, ipAddresses);
  if (!issued.ok()) return issued.error();
  const std::string& dir = flags.brokerCertDir;
  // The broker may run as its own user: its key is readable by the group
  // of the directory's owner only, never by everyone.
  if (auto s = writeFile(dir + "/ca.crt", ca->certPem(), 0644); !s.ok()) return s;
  if (auto s = writeFile(dir + "/broker.crt", issued->certPem, 0644); !s.ok()) return s;
  if (auto s = writeFile(dir + "/broker.key", issued->keyPem, 0640); !s.ok()) return s;
  if (auto s = writeFile(dir + "/broker.acl", brokerAccessRules(), 0644); !s.ok()) return s;
  log::info("Devserver wrote the broker certificate for {} to {}", flags.brokerHost, dir);
  return success();
}

}  // namespace

// Exit codes: 2 for bad arguments, 1 for a step that failed, 0 for a finished one-shot task or a
// stop by signal.
int main(int argc, char** argv) {
  if (auto answered = tolvar::answerHelpOrVersion(argc, argv, "tolvar-devserver", kUsage)) return *answered;
  auto flags = parseFlags(argc, argv);
  if (!flags.ok()) {
    std::fprintf(stderr, "%s\n", flags.error().text().c_str());
    return 2;
  }
  if (flags->printAnonKey) {
    std::printf("%s\n", anonKey(JwtCodec(flags->server.jwtSecret)).c_str());
    return 0;
  }
  if (!flags->brokerCertDir.empty()) {
    auto written = writeBrokerCertificate(*flags);
    if (!written.ok()) log::error("Devserver failed: {}", written.error());
    return written.ok() ? 0 : 1;
  }
  if (!flags->seedPath.empty()) {
    auto seed = readFile(flags->seedPath);
    if (!seed.ok()) {
      log::error("Devserver failed: {}", seed.error());
      return 1;
    }
    flags->server.seedJson = std::move(*seed);
  }

  // Signals are taken by sigwait on this thread; every other thread (made
  // after this) inherits the blocked mask.
  // A shell starts background jobs with SIGINT ignored; it still means stop.
  ::signal(SIGINT, SIG_DFL);
  // sigwait needs these signals blocked beforehand. One that arrives while the server is still
  // starting stays pending and is taken by sigwait afterwards, instead of killing the process
  // halfway.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // The options are moved out here, so flags->server must not be read after this line.
  auto server = DevServer::start(std::move(flags->server));
  if (!server.ok()) {
    log::error("Devserver failed: {}", server.error());
    return 1;
  }
  int signal = 0;
  sigwait(&stopSignals, &signal);
  log::info("Devserver stopping");
  (*server)->stop();
  return 0;
}
