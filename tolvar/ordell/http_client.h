#pragma once

// The anchor's HTTP client for the Ordell (libcurl). Requests are bounded in
// time and size, since a dead or stalling server must not hang an anchor's
// start or stop, and an answer is outside input: the body kept is capped.
// Redirects are never followed and only http and https are spoken. Idle
// connections are kept for reuse until closeIdleConnections().

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "tolvar/base/result.h"

namespace tolvar::ordell {

struct HttpOptions {
  std::chrono::milliseconds connectTimeout{30000};
  // A request whose transfer stays under lowSpeedBytes per second for
  // lowSpeedTime is abandoned, and none lasts longer than totalTimeout.
  std::chrono::milliseconds totalTimeout{120000};
  long lowSpeedBytes = 1;
  std::chrono::seconds lowSpeedTime{30};
  size_t maxResponseBytes = 4 * 1024 * 1024;
  size_t maxIdleHandles = 4;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// How much of a refusal's body its error text keeps: the text ends up in
// logs and in replies to the GUI.
inline constexpr size_t kMaxErrorBodyBytes = 8 * 1024;

// "<status>: <body>" ("500: " for an empty body), the body cut to
// kMaxErrorBodyBytes on a character boundary. 403 is Errc::forbidden.
Error statusError(const HttpResponse& response);

namespace detail {
struct EasyFree {
  void operator()(void* easy) const noexcept;
};
}  // namespace detail

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});
  ~HttpClient();

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // `headers` are whole header lines ("Accept: application/json"). A
  // transport failure reads `Get "<url>": <reason>`. A request whose `cancel`
  // fires is abandoned within about a second (`Get "<url>": context
  // canceled`, Errc::cancelled).
  Result<HttpResponse> get(const std::string& url, const std::vector<std::string>& headers,
                           std::stop_token cancel = {});
  Result<HttpResponse> post(const std::string& url, const std::vector<std::string>& headers,
                            const std::string& body, std::stop_token cancel = {});

  // Closes the connections kept for reuse; requests in flight are unaffected.
  void closeIdleConnections();

  const HttpOptions& options() const noexcept { return options_; }

 private:
  using Easy = std::unique_ptr<void, detail::EasyFree>;

  Result<HttpResponse> perform(const char* method, const std::string& url, const std::vector<std::string>& headers,
                               const std::string* body, const std::stop_token& cancel);
  Easy acquire();
  void release(Easy easy);

  const HttpOptions options_;
  std::mutex idleMutex_;
  std::vector<Easy> idle_;
};

}  // namespace tolvar::ordell
