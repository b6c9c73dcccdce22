#pragma once

// A DNS server for tests, on a UDP socket the test made (in a network
// namespace of its own, say): it knows one name.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <string>
#include <thread>

namespace tolvar::tun::testing {

// A DNS server that knows one name: its A record, NOERROR without records
// for its other types, NXDOMAIN for every other name.
class TinyDnsServer {
 public:
  TinyDnsServer(int socket, std::string name, std::array<uint8_t, 4> address)
      : socket_(socket), name_(std::move(name)), address_(address), thread_([this] { serve(); }) {}
  ~TinyDnsServer() {
    stop_ = true;
    thread_.join();
    ::close(socket_);
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd readable{socket_, POLLIN, 0};
      if (::poll(&readable, 1, 50) <= 0) continue;
      uint8_t query[512];
      sockaddr_storage from{};
      socklen_t fromSize = sizeof from;
      const ssize_t size = ::recvfrom(socket_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
      if (size < 12) continue;
      std::string answer = respond(query, static_cast<size_t>(size));
      if (!answer.empty()) {
        (void)::sendto(socket_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromSize);
      }
    }
  }

  std::string respond(const uint8_t* query, size_t size) const {
    if (query[4] != 0 || query[5] != 1) return {};  // one question
    size_t at = 12;
    std::string name;
    while (at < size && query[at] != 0) {
      const size_t length = query[at];
      if (length > 63 || at + 1 + length >= size) return {};
      if (!name.empty()) name += '.';
      for (size_t i = 0; i < length; ++i) name += static_cast<char>(std::tolower(query[at + 1 + i]));
      at += 1 + length;
    }
    if (at + 5 > size) return {};
    const size_t questionEnd = at + 5;
    const bool known = name == name_;
    const bool wantsA = query[at + 1] == 0 && query[at + 2] == 1;
    std::string reply(reinterpret_cast<const char*>(query), questionEnd);
    reply[2] = static_cast<char>(0x80 | (query[2] & 0x79));  // a response, opcode and RD kept
    reply[3] = static_cast<char>(0x80 | (known ? 0 : 3));    // RA; NOERROR or NXDOMAIN
    reply[6] = reply[8] = reply[9] = reply[10] = reply[11] = 0;
    reply[7] = known && wantsA ? 1 : 0;
    if (known && wantsA) {
      const char record[] = {'\xc0', '\x0c', 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      reply.append(record, sizeof record);
      reply.append(reinterpret_cast<const char*>(address_.data()), address_.size());
    }
    return reply;
  }

  int socket_;
  std::string name_;
  std::array<uint8_t, 4> address_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tolvar::tun::testing
