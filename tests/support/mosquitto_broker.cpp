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

#include "tolvar/net/tcp.h"

namespace tolvar::testing {
namespace {

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  // mosquitto drops to its own user when started as root: it must read these.
  ::chmod(path.c_str(), 0644);
}

}  // namespace

uint16_t freeLoopbackPort() {
  auto listener = net::TcpListener::listen("127.0.0.1", 0);
  if (!listener) throw std::runtime_error(listener.error().text());
  return listener->localPort();
}

MosquittoBroker::MosquittoBroker(const TestPki& pki)
    : MosquittoBroker(pki.caPem(), pki.issueServer({"127.0.0.1", "localhost"})) {}

MosquittoBroker::MosquittoBroker(const std::string& caPem, const PemPair& server, uint16_t port,
                                 const std::string& accessRules) {
  char pattern[] = "/tmp/tolvar-mosquitto-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  ::chmod(dir_.c_str(), 0755);
  port_ = port != 0 ? port : freeLoopbackPort();

  writeFile(dir_ + "/ca.pem", caPem);
  writeFile(dir_ + "/server.pem", server.certPem);
  writeFile(dir_ + "/server.key", server.keyPem);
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
                                          (accessRules.empty() ? std::string()
                                                               : fmt::format("use_identity_as_username true\n"
                                                                             "acl_file {}/broker.acl\n",
                                                                             dir_)));
  if (!accessRules.empty()) writeFile(dir_ + "/broker.acl", accessRules);
  // The broker runs as its own user and must be able to write its log.
  writeFile(dir_ + "/mosquitto.log", "");
  ::chmod((dir_ + "/mosquitto.log").c_str(), 0666);
  if (!start()) throw std::runtime_error("mosquitto did not start");
}

MosquittoBroker::~MosquittoBroker() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool MosquittoBroker::start() {
  if (process_) return true;
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir_ + "/mosquitto.conf"});
  // The broker tells nothing when it listens: try its port until it answers.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (net::TcpSocket::connect("127.0.0.1", port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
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
