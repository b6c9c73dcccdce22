/*
 * Turns ICE server URLs into host, port and kind, and resolves host names to numeric addresses
 * with a time limit. The parser touches no network and leaves the host as text. resolveHost()
 * blocks its caller while a detached thread runs getaddrinfo(), which has no timeout of its own;
 * the two share a heap-allocated result.
 */
#include "tolvar/rtc/ice_server.h"

#include <arpa/inet.h>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <thread>

namespace tolvar::rtc {

// Strips the URL from both ends: scheme, query, optional slashes, then host and port.
// "turn:[::1]:3478?transport=udp" gives turn, host "::1" and port 3478. Schemes match in lower
// case only.
Result<IceServerUrl> parseIceServerUrl(std::string_view url) {
  IceServerUrl parsed;
  std::string_view rest;
  if (url.substr(0, 5) == "stun:") {
    parsed.turn = false;
    rest = url.substr(5);
  } else if (url.substr(0, 5) == "turn:") {
    parsed.turn = true;
    rest = url.substr(5);
  } else {
    return errorf(Errc::invalid, "unsupported ICE server URL {} (stun: or turn: only)", url);
  }
  if (auto query = rest.find('?'); query != std::string_view::npos) {
    std::string_view parameters = rest.substr(query + 1);
    rest = rest.substr(0, query);
    if (parameters != "transport=udp") return errorf(Errc::invalid, "unsupported ICE server transport in {}", url);
  }
  if (rest.starts_with("//")) rest.remove_prefix(2);
  std::string_view portText;
  // Brackets mark an IPv6 address, whose own colons would otherwise be taken for the port
  // separator.
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return errorf(Errc::invalid, "malformed ICE server URL {}", url);
    parsed.host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (rest.starts_with(":")) portText = rest.substr(1);
    else if (!rest.empty()) return errorf(Errc::invalid, "malformed ICE server URL {}", url);
  } else {
    auto colon = rest.rfind(':');
    parsed.host = rest.substr(0, colon);
    if (colon != std::string_view::npos) portText = rest.substr(colon + 1);
  }
  if (parsed.host.empty()) return errorf(Errc::invalid, "ICE server URL {} has no host", url);
  // With no port, or nothing after the colon, the port keeps the default of IceServerUrl.
  if (!portText.empty()) {
    auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), parsed.port);
    // Rejects trailing characters ("3478x"), values too large for the port's type, and zero.
    if (error != std::errc() || end != portText.data() + portText.size() || parsed.port == 0) {
      return errorf(Errc::invalid, "ICE server URL {} has an invalid port", url);
    }
  }
  return parsed;
}

// Numeric addresses are returned as they are, without a thread or a lookup.
Result<std::string> resolveHost(const std::string& host, std::chrono::milliseconds timeout) {
  unsigned char buffer[sizeof(in6_addr)];
  if (inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1) return host;

  struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::string address;
    std::string failure;
  };
  // Shared ownership lets the thread finish and store its result after the caller has timed out
  // and returned.
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* results = nullptr;
    int error = getaddrinfo(host.c_str(), nullptr, &hints, &results);
    std::string address;
    for (addrinfo* entry = results; error == 0 && entry != nullptr; entry = entry->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      const void* raw = entry->ai_family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr);
      if (inet_ntop(entry->ai_family, raw, text, sizeof text) == nullptr) continue;
      // Prefers IPv4: the first IPv6 address is kept as a fallback, and the first IPv4 one
      // replaces it and ends the search.
      if (address.empty() || entry->ai_family == AF_INET) address = text;
      if (entry->ai_family == AF_INET) break;
    }
    if (results != nullptr) freeaddrinfo(results);
    std::lock_guard lock(lookup->mutex);
    lookup->finished = true;
    if (error != 0) {
      lookup->failure = gai_strerror(error);
    } else if (address.empty()) {
      lookup->failure = "no address";
    }
    lookup->address = address;
    lookup->done.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mutex);
  // The predicate covers a lookup that finished before the wait began, as well as spurious
  // wakeups.
  if (!lookup->done.wait_for(lock, timeout, [&] { return lookup->finished; })) {
    return errorf(Errc::timeout, "resolving {} timed out", host);
  }
  if (!lookup->failure.empty()) return errorf("failed to resolve {}: {}", host, lookup->failure);
  return lookup->address;
}

}  // namespace tolvar::rtc
