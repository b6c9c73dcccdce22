#include "tolvar-ctl/redact.h"

#include <regex>
#include <vector>

namespace tolvar::ctl {
namespace {

struct Rule {
  std::regex pattern;
  std::string replacement;
};

const std::vector<Rule>& rules() {
  static const std::vector<Rule> kRules = [] {
    const auto icase = std::regex::ECMAScript | std::regex::icase;
    const std::string removed(kRemoved);
    return std::vector<Rule>{
        // Authorization and cookie headers: the whole value.
        {std::regex(R"(((?:proxy-)?authorization|cookie|set-cookie|apikey|x-api-key)(\s*[:=]\s*)[^\r\n]*)", icase),
         "$1$2" + removed},
        {std::regex(R"((bearer|basic)\s+[A-Za-z0-9._~+/=-]+)", icase), "$1 " + removed},
        // JSON Web Tokens.
        {std::regex(R"(eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*)"), removed},
        // "key": "value" for keys that name a secret.
        {std::regex(R"rx(("[A-Za-z0-9_-]{0,64}(?:token|password|passwd|secret|key|credential)[A-Za-z0-9_-]{0,64}"\s*:\s*)"(?:[^"\\]|\\.)*")rx",
                    icase),
         "$1\"" + removed + "\""},
        // key=value and key: value on a line.
        {std::regex(R"(([A-Za-z0-9_.-]{0,64}(?:token|password|passwd|secret|_key|-key|credential)[A-Za-z0-9_.-]{0,64})(\s*[=:]\s*)("[^"]*"|'[^']*'|[^\s,;&]+))",
                    icase),
         "$1$2" + removed},
        // URLs with a password in them.
        {std::regex(R"(([a-z][a-z0-9+.-]*://[^/\s:@]+:)[^/\s@]+@)", icase), "$1" + removed + "@"},
        // Long base64 or hex runs: keys, ciphertexts and tokens in any other
        // spelling. Signatures (UUIDs) have dashes every few characters and
        // stay.
        {std::regex(R"([A-Za-z0-9+/_]{40,}={0,2})"), removed},
    };
  }();
  return kRules;
}

// The regular expressions of the standard library recurse per character
// and backtrack: lines are cut to this length before they meet one, and
// the names around a secret's key word are bounded.
constexpr size_t kMaxLineBytes = 4096;

// Private keys span lines: each PEM block goes whole, by plain search.
std::string withoutPrivateKeys(std::string_view text) {
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t begin = text.find("-----BEGIN ", at);
    const size_t marker = begin == std::string_view::npos ? begin : text.find("PRIVATE KEY-----", begin);
    const size_t lineEnd = begin == std::string_view::npos ? begin : text.find('\n', begin);
    if (begin == std::string_view::npos || marker == std::string_view::npos || marker > lineEnd) {
      out.append(text.substr(at));
      return out;
    }
    out.append(text.substr(at, begin - at));
    out.append(kRemoved);
    const size_t end = text.find("-----END ", marker);
    const size_t endClose = end == std::string_view::npos ? end : text.find("-----", end + 9);
    // An unterminated block: everything after its start goes.
    if (endClose == std::string_view::npos) return out;
    at = endClose + 5;
  }
}

std::string redactLine(std::string_view line) {
  std::string out(line.substr(0, kMaxLineBytes));
  for (const auto& rule : rules()) out = std::regex_replace(out, rule.pattern, rule.replacement);
  if (line.size() > kMaxLineBytes) out += " [cut]";
  return out;
}

}  // namespace

std::string redactSecrets(std::string_view text) {
  const std::string keyless = withoutPrivateKeys(text);
  const std::string_view rest = keyless;
  std::string out;
  out.reserve(rest.size());
  size_t at = 0;
  while (at < rest.size()) {
    const size_t end = rest.find('\n', at);
    const size_t stop = end == std::string_view::npos ? rest.size() : end;
    out += redactLine(rest.substr(at, stop - at));
    if (end == std::string_view::npos) break;
    out += '\n';
    at = end + 1;
  }
  return out;
}

}  // namespace tolvar::ctl
