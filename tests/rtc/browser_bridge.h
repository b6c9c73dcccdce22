#pragma once

// The signalling bridge between a headless Chromium and tolvar-rtc-probe: a
// tiny HTTP server on 127.0.0.1 that serves the test page, hands the
// browser's signalling lines to the probe and long-polls the probe's lines
// back to the browser. The page reports its outcome with POST /report.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvar::rtc::testing {

class BrowserBridge {
 public:
  // `toProbe` receives each line the browser posts.
  explicit BrowserBridge(std::function<void(const std::string&)> toProbe);
  ~BrowserBridge();

  int port() const { return port_; }
  void toBrowser(const std::string& line);
  // Waits for a report line from the page that contains `text`.
  std::optional<std::string> waitReport(const std::string& text, std::chrono::milliseconds timeout);
  std::vector<std::string> reports() const;

 private:
  void serve();
  void handle(int client);

  std::function<void(const std::string&)> toProbe_;
  int listener_ = -1;
  int port_ = 0;
  bool stopping_ = false;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> pending_;
  std::vector<std::string> reports_;
  std::thread thread_;
};

// The page: role "offer" or "answer", mode "echo" or "send" with a count and
// a size, the same message pattern as the probe.
std::string browserTestPage();

}  // namespace tolvar::rtc::testing
