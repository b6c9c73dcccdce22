/*
 * Runs bounded GET and POST requests through libcurl, reusing easy handles from a pool. Both
 * public calls go to perform, which takes a handle from the pool or creates one, sets its options
 * afresh, blocks for the transfer and gives the handle back before judging the outcome. The body
 * arrives through a callback into a capped sink on perform's stack. A completed answer of whatever
 * HTTP status is a response, not an error; statusError turns one into an error. The mutex guards
 * only the idle list, so transfers on separate handles run in parallel.
 */
#include "tolvar/ordell/http_client.h"

#include <curl/curl.h>

#include <mutex>

namespace tolvar::ordell {
namespace {

struct HeaderListFree {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListFree>;

// Concurrent first callers wait in call_once until the set-up has finished, so none can create a
// handle halfway through it.
void initializeCurlOnce() {
  // Global set-up must happen once, before any easy handle exists.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
  std::string body;
  size_t limit = 0;
  bool overflowed = false;
};

// Called once per received chunk. A chunk that would cross the limit is dropped whole: with a
// limit of 10 and 8 bytes held, 2 more fit but 3 abort the transfer and leave the body at 8.
size_t collectBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t bytes = size * count;
  if (sink->body.size() + bytes > sink->limit) {
    sink->overflowed = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  sink->body.append(data, bytes);
  return bytes;
}

// libcurl asks this at least about once a second, also while nothing
// moves; a non-zero answer aborts the transfer.
int abortWhenCancelled(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(cancel)->stop_requested() ? 1 : 0;
}

}  // namespace

Error statusError(const HttpResponse& response) {
  std::string_view body = response.body;
  if (body.size() > kMaxErrorBodyBytes) {
    // body[cut] is the first byte left out, so a continuation byte there means a split character.
    // If a three-byte character starts at 8190, cut goes from 8192 to 8190 and the character is
    // left out whole. Three steps suffice, as UTF-8 has at most three continuation bytes.
    size_t cut = kMaxErrorBodyBytes;
    // Step back over UTF-8 continuation bytes so no character is split.
    for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80; ++i) --cut;
    body = body.substr(0, cut);
  }
  Errc code = response.status == 403 ? Errc::forbidden : Errc::failed;
  return errorf(code, "{}: {}", response.status, body);
}

// The header types handles as void* and so needs no libcurl include; the cast back happens here.
void detail::EasyFree::operator()(void* easy) const noexcept { curl_easy_cleanup(static_cast<CURL*>(easy)); }

HttpClient::HttpClient(HttpOptions options) : options_(options) { initializeCurlOnce(); }

HttpClient::~HttpClient() = default;

// Takes the most recently released handle, or creates one outside the lock. The result is null
// when libcurl cannot create a handle, so the caller must check it.
HttpClient::Easy HttpClient::acquire() {
  {
    std::lock_guard lock(idleMutex_);
    if (!idle_.empty()) {
      Easy easy = std::move(idle_.back());
      idle_.pop_back();
      return easy;
    }
  }
  return Easy(curl_easy_init());
}

void HttpClient::release(Easy easy) {
  // Reset drops the options but keeps the handle's connection cache.
  curl_easy_reset(static_cast<CURL*>(easy.get()));
  std::lock_guard lock(idleMutex_);
  // With the pool full, the handle is destroyed instead, which also closes its cached connections.
  if (idle_.size() < options_.maxIdleHandles) idle_.push_back(std::move(easy));
}

void HttpClient::closeIdleConnections() {
  // Declared outside the locked block so that the handles are destroyed after the mutex is
  // released; closing connections then holds up no other request.
  std::vector<Easy> closing;
  {
    std::lock_guard lock(idleMutex_);
    closing.swap(idle_);
  }
}

Result<HttpResponse> HttpClient::get(const std::string& url, const std::vector<std::string>& headers,
                                     std::stop_token cancel) {
  return perform("Get", url, headers, nullptr, cancel);
}

Result<HttpResponse> HttpClient::post(const std::string& url, const std::vector<std::string>& headers,
                                      const std::string& body, std::stop_token cancel) {
  // The non-null pointer is what selects POST, so an empty body is still posted.
  return perform("Post", url, headers, &body, cancel);
}

Result<HttpResponse> HttpClient::perform(const char* method, const std::string& url,
                                         const std::vector<std::string>& headers, const std::string* body,
                                         const std::stop_token& cancel) {
  if (cancel.stop_requested()) return errorf(Errc::cancelled, "{} \"{}\": context canceled", method, url);
  Easy easy = acquire();
  if (!easy) return errorf("{} \"{}\": cannot create HTTP handle", method, url);
  CURL* curl = static_cast<CURL*>(easy.get());

  HeaderList headerList;
  for (const auto& line : headers) {
    // Append returns the list's head, or null with the old list intact, so ownership changes only
    // after success. The release before the reset matters: reset alone would free the very nodes
    // that the new head leads to.
    curl_slist* extended = curl_slist_append(headerList.get(), line.c_str());
    if (!extended) return errorf("{} \"{}\": out of memory", method, url);
    (void)headerList.release();
    headerList.reset(extended);
  }

  BodySink sink;
  sink.limit = options_.maxResponseBytes;
  // Zeroed so that an empty text afterwards means libcurl gave no detail of its own.
  char errorText[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which does not work in a multi-threaded
  // process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.totalTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, options_.lowSpeedBytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.lowSpeedTime.count()));
  // libcurl does not copy the header list, so headerList must outlive the transfer.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  // Progress callbacks are off by default, so NOPROGRESS must be cleared for the cancel check to
  // run at all.
  if (cancel.stop_possible()) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortWhenCancelled);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &cancel);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // The body is not copied and must stay alive during the transfer. Its explicit size lets it
    // contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }

  CURLcode rc = curl_easy_perform(curl);
  // Stays 0 when no response arrived. It must be read before release, after which another thread
  // may own the handle.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The handle must not keep pointers into this frame once it is pooled.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  release(std::move(easy));

  if (sink.overflowed && status != 200 && status != 0) {
    // Only a prefix of a refusal's body is ever reported, so a cut one serves.
    return HttpResponse{status, std::move(sink.body)};
  }
  // A cut 200 body would be taken for a complete answer, so it is an error. This check comes
  // before rc, which would show only a generic write error.
  if (sink.overflowed) {
    return errorf("{} \"{}\": response body exceeds {} bytes", method, url, options_.maxResponseBytes);
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) return errorf(Errc::cancelled, "{} \"{}\": context canceled", method, url);
  if (rc != CURLE_OK) {
    std::string reason = errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(rc));
    // The connect, total and low-speed limits all end in this one libcurl code.
    Errc code = rc == CURLE_OPERATION_TIMEDOUT ? Errc::timeout : Errc::failed;
    return errorf(code, "{} \"{}\": {}", method, url, reason);
  }
  return HttpResponse{status, std::move(sink.body)};
}

}  // namespace tolvar::ordell
