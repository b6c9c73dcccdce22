#pragma once

// A real coturn (TURN over UDP, long-term credentials) on 127.0.0.1 for the
// tests that need a relayed path.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/process_sockets.h"
#include "tests/support/reserved_port.h"

namespace tolvar::testing {

inline constexpr const char* kTurnServer = "/usr/bin/turnserver";

// coturn on 127.0.0.1 with one long-term user, ended by its PID.
class Coturn {
 public:
  static constexpr const char* kUser = "tolvar";
  static constexpr const char* kPassword = "secret-pass";

  Coturn() {
    directory_ = std::filesystem::temp_directory_path() / ("tolvar-coturn-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory_);
    auto config = directory_ / "turnserver.conf";
    int relayBase = 40000 + (getpid() % 200) * 100;
    std::ofstream(config) << "listening-ip=127.0.0.1\n"
                          << "listening-port=" << port_.port() << "\n"
                          << "relay-ip=127.0.0.1\n"
                          << "min-port=" << relayBase << "\nmax-port=" << relayBase + 99 << "\n"
                          << "realm=tolvar.test\nlt-cred-mech\nuser=tolvar:secret-pass\n"
                          << "allow-loopback-peers\nno-cli\nno-tls\nno-dtls\nno-tcp-relay\nfingerprint\n"
                          << "no-multicast-peers\nsimple-log\nno-stdout-log\n"
                          << "log-file=" << (directory_ / "turn.log").string() << "\n"
                          << "pidfile=" << (directory_ / "turnserver.pid").string() << "\n"
                          << "userdb=" << (directory_ / "turndb").string() << "\n";
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{kTurnServer, "-c", config.string()});
    // Ready once its own socket holds the port and its admin thread, which
    // starts last (after the listeners and the user database), is up. A
    // server that never gets there fails the test here, with its log.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready_ && std::chrono::steady_clock::now() < deadline && !process_->hasExited()) {
      std::ifstream log(directory_ / "turn.log");
      std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      ready_ = text.find("admin thread") != std::string::npos &&
               processListensOn(process_->pid(), port_.port(), SOCK_DGRAM);
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ready_) {
      std::ifstream log(directory_ / "turn.log");
      ADD_FAILURE() << "coturn did not come up on port " << port_.port() << ":\n" << log.rdbuf();
    }
  }
  bool ready() const { return ready_; }
  ~Coturn() {
    if (process_) {
      kill(process_->pid(), SIGTERM);
      process_->wait(std::chrono::seconds(5));
    }
    std::filesystem::remove_all(directory_);
  }
  // By name: libnice takes addresses only, so the stack resolves it itself.
  std::string url() const { return "turn:localhost:" + std::to_string(port_.port()) + "?transport=udp"; }

 private:
  ReservedPort port_;
  bool ready_ = false;
  std::filesystem::path directory_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace tolvar::testing
