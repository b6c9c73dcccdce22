/*
 * Decides which API servers the daemon may be started against. apiOrigin reduces a URL to scheme,
 * host and port; ApiServerTrust collects such origins from the settings and compares the one of a
 * start request with them. trustedApiServersOnly puts this check in front of another Skiv factory,
 * so the wrapped Skiv is created only after its URL was accepted. Both sides of a comparison go
 * through apiOrigin, so spelling differences it evens out don't matter.
 */
#include "tolvar-daemon/daemon/api_trust.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "tolvar/net/netip.h"

namespace tolvar::daemon {
namespace {

// The development stack as scripts/lib/mesh-demo.sh runs it: on a
// documentation address that exists only in the demo's namespaces, and by
// the name the demo's own DNS server gives it (.test never resolves
// anywhere else).
constexpr const char* kDemoStackUrls[] = {"http://198.51.100.1:8780", "http://api.tolvar.test:8780"};

struct UrlDeleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};

// Owns a string handed out by curl_url_get, which must be released with curl_free and not with
// delete.
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

// A part that is present but empty counts as absent.
bool hasPart(CURLU* url, CURLUPart part) {
  CurlText value;
  return curl_url_get(url, part, &value.text, 0) == CURLUE_OK && value.text && *value.text;
}

// Goes through unsigned char because tolower is undefined for negative char values.
std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool isLoopback(const std::string& host) {
  if (host == "localhost") return true;
  auto address = netip::Address::parse(host);
  if (!address) return false;
  const auto& bytes = address->bytes16();
  if (address->isV4()) return bytes[12] == 127;
  return address->sameAs(netip::Address::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

}  // namespace

Result<ApiOrigin> apiOrigin(std::string_view text) {
  const auto invalid = [&](std::string_view why) {
    return errorf(Errc::invalid, "API server \"{}\" is not a plain http(s) URL: {}", text, why);
  };
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return Error("out of memory");
  // curl needs a terminating zero, which a string_view doesn't promise.
  const std::string copy(text);
  if (auto rc = curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0); rc != CURLUE_OK) {
    return invalid(curl_url_strerror(rc));
  }
  if (hasPart(url.get(), CURLUPART_USER) || hasPart(url.get(), CURLUPART_PASSWORD) ||
      hasPart(url.get(), CURLUPART_OPTIONS)) {
    return invalid("it carries user information");
  }
  if (hasPart(url.get(), CURLUPART_QUERY) || hasPart(url.get(), CURLUPART_FRAGMENT)) {
    return invalid("it carries a query or fragment");
  }
  ApiOrigin origin;
  CurlText scheme, host, port;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_PORT, &port.text, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    return invalid("no scheme, host or port");
  }
  origin.scheme = lower(scheme.text);
  if (origin.scheme != "http" && origin.scheme != "https") return invalid("the scheme is not http or https");
  origin.host = lower(host.text);
  // curl returns IPv6 hosts in brackets; without them "[::1]" becomes "::1", which isLoopback can
  // parse as an address.
  if (origin.host.size() > 2 && origin.host.front() == '[' && origin.host.back() == ']') {
    origin.host = origin.host.substr(1, origin.host.size() - 2);
  }
  const std::string_view portText = port.text;
  // The whole text must be a number that fits the port's type; 0 is refused as well.
  if (auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), origin.port);
      ec != std::errc() || end != portText.data() + portText.size() || origin.port == 0) {
    return invalid("no valid port");
  }
  return origin;
}

// One bad entry fails the whole call rather than being skipped, so a typing error in the setting
// shows up at once.
Result<ApiServerTrust> ApiServerTrust::make(const std::vector<std::string>& urls, bool development,
                                            std::string settingsPath) {
  ApiServerTrust trust;
  for (const std::string& url : urls) {
    auto origin = apiOrigin(url);
    if (!origin) return origin.error().wrap("api_urls: ");
    trust.trusted_.push_back(std::move(*origin));
  }
  if (development) {
    // Dereferenced without a check: these constants must stay URLs that apiOrigin accepts.
    for (const char* url : kDemoStackUrls) trust.trusted_.push_back(*apiOrigin(url));
  }
  trust.development_ = development;
  trust.settingsPath_ = std::move(settingsPath);
  return trust;
}

// Accepts a listed origin and, in development, loopback hosts on whatever port. A URL that doesn't
// parse gets the same refusal as an unlisted one, naming the settings file to change.
Status ApiServerTrust::check(std::string_view url) const {
  const auto refused = [&] {
    return errorf(Errc::forbidden,
                  "untrusted API server \"{}\": this daemon starts only against the API servers of its setting "
                  "api_urls ({})",
                  url, settingsPath_);
  };
  auto origin = apiOrigin(url);
  if (!origin) return refused();
  if (std::ranges::find(trusted_, *origin) != trusted_.end()) return success();
  if (development_ && isLoopback(origin->host)) return success();
  return refused();
}

std::vector<std::string> buildApiUrls() {
  std::string url = TOLVAR_API_URL;
  // No URL means an empty list; an empty entry would have no scheme for apiOrigin to find.
  if (url.empty()) return {};
  return {url};
}

bool developmentBuild() { return TOLVAR_DEVELOPMENT_BUILD != 0; }

namespace {

// Stands in for the real Skiv, which exists only from the first accepted Start on. Until then Stop
// succeeds, Ended is false, and status and device name are empty.
class TrustedApiSkiv final : public Skiv {
 public:
  TrustedApiSkiv(SkivFactory inner, std::shared_ptr<const ApiServerTrust> trust)
      : newInner_(std::move(inner)), trust_(std::move(trust)) {}

  Status Start(const SkivStartParams& params, std::stop_token cancel) override {
    // The check comes first, so a refused start creates nothing and leaves an earlier inner Skiv
    // in place.
    if (auto trusted = trust_->check(params.apiBaseUrl); !trusted) return trusted;
    // An accepted start replaces the previous inner Skiv with a new one.
    inner_ = newInner_();
    return inner_->Start(params, std::move(cancel));
  }
  Status Stop() override { return inner_ ? inner_->Stop() : success(); }
  bool Ended() const override { return inner_ && inner_->Ended(); }
  std::optional<anchor::AnchorStatus> status() const override { return inner_ ? inner_->status() : std::nullopt; }
  std::string deviceName() const override { return inner_ ? inner_->deviceName() : std::string(); }

 private:
  SkivFactory newInner_;
  std::shared_ptr<const ApiServerTrust> trust_;
  std::unique_ptr<Skiv> inner_;
};

}  // namespace

SkivFactory trustedApiServersOnly(SkivFactory inner, ApiServerTrust trust) {
  // The list is shared and const, so the Skivs from this factory use one copy, which lives as long
  // as the last of them or the factory.
  auto shared = std::make_shared<const ApiServerTrust>(std::move(trust));
  return [inner = std::move(inner), shared] { return std::make_unique<TrustedApiSkiv>(inner, shared); };
}

}  // namespace tolvar::daemon
