#include "tests/support/mosquitto_broker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "tests/support/process_sockets.h"

namespace tolvar::testing {
namespace {

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  // mosquitto drops to its own user when started as root: it must read these.
  ::chmod(path.c_str(), 0644);
}

}  // namespace

MosquittoBroker::MosquittoBroker(const TestPki& pki)
    : MosquittoBroker(pki.caPem(), pki.issueServer({"127.0.0.1", "localhost"})) {}

MosquittoBroker::MosquittoBroker(const std::string& caPem, const PemPair& server, uint16_t port,
                                 const std::string& accessRules) {
  char pattern[] = "/tmp/tolvar-mosquitto-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  ::chmod(dir_.c_str(), 0755);
  writeFiles(caPem, server, accessRules);
  if (port != 0) {
    port_ = port;
    if (!start()) throw std::runtime_error("mosquitto did not start");
    return;
  }
  // A port of its own choosing: another program may hold one (mosquitto
  // then exits at once), so try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    reserved_ = ReservedPort();
    port_ = reserved_.port();
    if (start()) return;
  }
  throw std::runtime_error("mosquitto did not start");
}

void MosquittoBroker::writeFiles(const std::string& caPem, const PemPair& server, const std::string& accessRules) {
  writeFile(dir_ + "/ca.pem", caPem);
  writeFile(dir_ + "/server.pem", server.certPem);
  writeFile(dir_ + "/server.key", server.keyPem);
  if (!accessRules.empty()) writeFile(dir_ + "/broker.acl", accessRules);
  // The broker runs as its own user and must be able to write its log.
  writeFile(dir_ + "/mosquitto.log", "");
  ::chmod((dir_ + "/mosquitto.log").c_str(), 0666);
  accessRules_ = !accessRules.empty();
}

void MosquittoBroker::writeConfig() {
  writeFile(dir_ + "/mosquitto.conf", fmt::format(R"(per_listener_settings false
allow_anonymous true
persistence false
log_dest file {}/mosquitto.log
log_type error
log_type warning
log_type notice
listener {} 127.0.0.1
cafile {}/ca.pem
certfile {}/server.pem
keyfile {}/server.key
require_certificate true
tls_version tlsv1.2
)",
                                                  dir_, port_, dir_, dir_, dir_) +
                                          (!accessRules_ ? std::string()
                                                               : fmt::format("use_identity_as_username true\n"
                                                                             "acl_file {}/broker.acl\n",
                                                                             dir_)));
}

MosquittoBroker::~MosquittoBroker() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool MosquittoBroker::start() {
  if (process_) return true;
  writeConfig();
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir_ + "/mosquitto.conf"});
  // The broker tells nothing when it listens: look for its own listening
  // socket (a connect could reach another process on the port), until it
  // exits (a taken port) or a deadline generous for a loaded machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (processListensOn(process_->pid(), port_, SOCK_STREAM)) return true;
    if (process_->hasExited()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream log(dir_ + "/mosquitto.log");
  fmt::print(stderr, "mosquitto did not listen on port {}:\n{}\n", port_,
             std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()));
  process_->signal(SIGKILL);
  process_->wait();
  process_.reset();
  return false;
}

void MosquittoBroker::stop() {
  if (!process_) return;
  process_->signal(SIGTERM);
  process_->wait();
  process_.reset();
}

}  // namespace tolvar::testing
