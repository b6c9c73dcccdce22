/*
 * Runs a small HTTP/1.1 server that passes signalling between a browser page and a callback. One
 * thread accepts connections and gives each its own thread, which reads a single request, answers
 * it and closes. Lines for the browser wait in a queue that the next poll drains, while posted
 * reports are kept for good so that waiters can search them. One mutex guards the queue, the
 * reports and the stop flag, and one condition variable announces changes to all three.
 */
#include "browser_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace tolvar::rtc::testing {

namespace {

bool sendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection closed
    // by the browser into an error return instead of a SIGPIPE that would kill the test process.
    ssize_t sent = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

void respond(int fd, const std::string& type, const std::string& body) {
  sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body);
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

BrowserBridge::BrowserBridge(std::function<void(const std::string&)> toProbe) : toProbe_(std::move(toProbe)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener_, 16);
  // The port was left at zero for bind, so the kernel chose a free one; getsockname reads it back
  // for port().
  socklen_t length = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

BrowserBridge::~BrowserBridge() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // Wakes the blocked accept4 with an error so that serve() ends its loop and joins its clients.
  // The flag set before it releases waiting polls early, and the descriptor is closed only after
  // the join, when no thread uses it any more.
  shutdown(listener_, SHUT_RDWR);
  thread_.join();
  close(listener_);
}

void BrowserBridge::toBrowser(const std::string& line) {
  std::lock_guard lock(mutex_);
  pending_.push_back(line);
  changed_.notify_all();
}

std::optional<std::string> BrowserBridge::waitReport(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  // The predicate runs before the first wait and scans from the oldest report, so one that arrived
  // before this call is found too. On a timeout the result stays empty.
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& report : reports_) {
      if (report.find(text) != std::string::npos) {
        found = report;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::string> BrowserBridge::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

void BrowserBridge::serve() {
  std::vector<std::thread> clients;
  for (;;) {
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) break;
    clients.emplace_back([this, client] {
      handle(client);
      close(client);
    });
  }
  for (auto& thread : clients) thread.join();
}

void BrowserBridge::handle(int client) {
  std::string request;
  char buffer[16384];
  size_t headerEnd = std::string::npos;
  // The shift binds tighter than the comparison, so the header may grow to about 1 MiB before
  // reading stops.
  while (headerEnd == std::string::npos && request.size() < 1 << 20) {
    pollfd descriptor{client, POLLIN, 0};
    if (poll(&descriptor, 1, 5000) <= 0) return;
    ssize_t got = recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    request.append(buffer, static_cast<size_t>(got));
    headerEnd = request.find("\r\n\r\n");
  }
  if (headerEnd == std::string::npos) return;
  size_t contentLength = 0;
  // The search is case-sensitive, and a match beyond the header's end is ignored. The 15 skips
  // "Content-Length:" itself; without the header the body counts as empty.
  if (auto at = request.find("Content-Length:"); at != std::string::npos && at < headerEnd) {
    contentLength = std::strtoul(request.c_str() + at + 15, nullptr, 10);
  }
  // The 4 is the blank line's CRLFCRLF: with headerEnd 200 and a length of 50, reading goes on
  // until 254 bytes are in.
  while (request.size() < headerEnd + 4 + contentLength && request.size() < 1 << 20) {
    ssize_t got = recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    request.append(buffer, static_cast<size_t>(got));
  }
  std::string body = request.substr(headerEnd + 4, contentLength);
  std::string firstLine = request.substr(0, request.find("\r\n"));
  // rfind at position 0 is a prefix test. "GET /poll" has to be tried before "GET /", which would
  // match it as well.
  if (firstLine.rfind("POST /signal", 0) == 0) {
    // Runs on this connection's thread without the mutex held, so the callback may call
    // toBrowser() without a deadlock.
    toProbe_(body);
    respond(client, "text/plain", "ok");
  } else if (firstLine.rfind("POST /report", 0) == 0) {
    {
      std::lock_guard lock(mutex_);
      reports_.push_back(body);
    }
    changed_.notify_all();
    respond(client, "text/plain", "ok");
  } else if (firstLine.rfind("GET /poll", 0) == 0) {
    std::unique_lock lock(mutex_);
    // After two seconds without a line the answer is an empty array, and the page simply polls
    // again.
    changed_.wait_for(lock, std::chrono::seconds(2), [&] { return stopping_ || !pending_.empty(); });
    std::string lines = "[";
    while (!pending_.empty()) {
      if (lines.size() > 1) lines += ",";
      lines += jsonString(pending_.front());
      pending_.pop_front();
    }
    lines += "]";
    // Writing to the socket can block, so the lock is released first and toBrowser() and other
    // connections can go on.
    lock.unlock();
    respond(client, "application/json", lines);
  } else if (firstLine.rfind("GET /", 0) == 0) {
    respond(client, "text/html", browserTestPage());
  } else {
    sendAll(client, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
}

}  // namespace tolvar::rtc::testing
