/*
 * Builds request URLs from a base URL with libcurl's URL API, while handling the query text
 * itself. Both builders start with prepare, which checks the scheme and swaps the path, and end
 * with finish, which attaches the query as plain text. Between the two, getUrl decodes, merges and
 * re-encodes the base query, while postUrl carries it over as it stands.
 */
#include "tolvar/ordell/request_url.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

namespace tolvar::ordell {
namespace {

struct UrlFree {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
struct TextFree {
  void operator()(char* text) const noexcept { curl_free(text); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;
using CurlText = std::unique_ptr<char, TextFree>;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One malformed escape voids the whole text: "a%2Fb+c" gives "a/b c", but "%4" and "%zz" give no
// value.
std::optional<std::string> queryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // The bounds checks make an escape cut off by the end of the text count as malformed.
      int hi = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// An absent part and a failed read both give nullopt. The text is copied out and libcurl's own
// allocation freed. No decoding is asked for, so escapes stay as they are.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
  CurlText owned(raw);
  return std::string(raw);
}

// Parses the base URL, allows http and https only, and puts `path` in place.
Result<UrlHandle> prepare(std::string_view baseUrl, std::string_view path) {
  UrlHandle url(curl_url());
  if (!url) return Error("out of memory");
  std::string base(baseUrl);
  if (auto rc = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK) {
    return errorf(Errc::invalid, "parse \"{}\": {}", base, curl_url_strerror(rc));
  }
  auto scheme = part(url.get(), CURLUPART_SCHEME).value_or("");
  // The parser also accepts other schemes that libcurl supports, so the choice is narrowed here.
  if (scheme != "http" && scheme != "https") {
    return errorf(Errc::invalid, "unsupported protocol scheme \"{}\"", scheme);
  }
  std::string pathText(path);
  curl_url_set(url.get(), CURLUPART_PATH, pathText.c_str(), 0);
  // finish appends the query at the very end of the text, where a remaining fragment would swallow
  // it.
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  return url;
}

// The URL with `query` appended as it stands: the URL API would re-case its
// escapes, and the query is already in its final form.
Result<std::string> finish(UrlHandle url, const std::string& query) {
  curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0);
  auto text = part(url.get(), CURLUPART_URL);
  if (!text) return Error("cannot build request URL", Errc::invalid);
  if (!query.empty()) *text += "?" + query;
  return *text;
}

}  // namespace

// "a=1&&b;c=2&a=3&d" gives a the values 1 and 3 and d one empty value; the empty pair and the one
// with a semicolon are skipped.
QueryValues parseQuery(std::string_view raw) {
  QueryValues values;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    auto pair = raw.substr(0, amp);
    // Without the npos case, amp + 1 would wrap to 0 and the loop would never end.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first equals sign splits, so "k=a=b" has the value "a=b".
    auto eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    values[*key].push_back(std::move(*value));
  }
  return values;
}

std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes above 127 give table indexes from 0 to 15: 0xC3 becomes %C3.
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string encodeQuery(const QueryValues& values) {
  std::string out;
  // Values of one key keep their order, and a key with an empty list writes nothing.
  for (const auto& [key, list] : values) {
    for (const auto& value : list) {
      if (!out.empty()) out.push_back('&');
      out += queryEscape(key);
      out.push_back('=');
      out += queryEscape(value);
    }
  }
  return out;
}

Result<std::string> getUrl(std::string_view baseUrl, std::string_view path,
                           const std::vector<std::pair<std::string, std::string>>& set) {
  auto url = prepare(baseUrl, path);
  if (!url.ok()) return url.error();
  QueryValues query = parseQuery(part(url->get(), CURLUPART_QUERY).value_or(""));
  // Replaces all values the base query had for the key: b=2&a=1 with a set to 9 ends as a=9&b=2.
  // If the set repeats a key, the last entry wins.
  for (const auto& [key, value] : set) query[key] = {value};
  return finish(std::move(*url), encodeQuery(query));
}

Result<std::string> postUrl(std::string_view baseUrl, std::string_view path) {
  auto url = prepare(baseUrl, path);
  if (!url.ok()) return url.error();
  // Read before finish, which clears the query from the handle.
  auto query = part(url->get(), CURLUPART_QUERY).value_or("");
  return finish(std::move(*url), query);
}

}  // namespace tolvar::ordell
