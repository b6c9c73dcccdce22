/*
 * Turns the text of a settings file into a DaemonSettings. The parser cuts the text into lines,
 * looks each name up in the key table and calls that row's apply function, which checks the value
 * and writes one field. The functions share no state but the struct handed to them, and a bad line
 * ends parsing with an error naming its place.
 */
#include "tolvar-daemon/daemon/daemon_settings.h"

#include <algorithm>
#include <array>

namespace tolvar::daemon {
namespace {

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// "a, b c" -> {"a", "b", "c"}: names and URLs hold neither commas nor spaces.
std::vector<std::string> list(std::string_view value) {
  // For "a, b" the comma at 1 yields "a", the space at 2 yields an empty piece that is dropped,
  // and the search from 3 finds no separator, so the end is clamped to 4 and yields "b".
  std::vector<std::string> items;
  size_t start = 0;
  while (start < value.size()) {
    const size_t end = std::min(value.find_first_of(", \t", start), value.size());
    if (end > start) items.emplace_back(value.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

Status applyAllowUsers(DaemonSettings& s, std::string_view value) {
  s.allowUsers = list(value);
  return success();
}

Status applyAllowGroups(DaemonSettings& s, std::string_view value) {
  s.allowGroups = list(value);
  return success();
}

Status applyApiUrls(DaemonSettings& s, std::string_view value) {
  // An empty value still sets the optional, to an empty list, which differs from the key being
  // absent.
  s.apiUrls = list(value);
  return success();
}

Status applyDevelopment(DaemonSettings& s, std::string_view value) {
  // The comparison is exact, so "True" or "on" is an error and the field keeps its earlier value.
  if (value == "true" || value == "yes" || value == "1") {
    s.development = true;
  } else if (value == "false" || value == "no" || value == "0") {
    s.development = false;
  } else {
    return errorf(Errc::invalid, "not true or false: \"{}\"", value);
  }
  return success();
}

Status applyOwnTraffic(DaemonSettings& s, std::string_view value) {
  if (value == "cgroup") {
    s.ownTraffic = OwnTrafficMode::cgroup;
  } else if (value == "service-user") {
    s.ownTraffic = OwnTrafficMode::serviceUser;
  } else {
    return errorf(Errc::invalid, "not cgroup or service-user: \"{}\"", value);
  }
  return success();
}

constexpr std::array kKeys = {
    SettingKey{"allow_users", "users served besides root and the daemon's own user (names, comma-separated)", true,
               applyAllowUsers},
    SettingKey{"allow_groups", "groups whose members are served (names, comma-separated)", true, applyAllowGroups},
    SettingKey{"api_urls", "the API servers a start may name (scheme://host:port, comma-separated)", true,
               applyApiUrls},
    SettingKey{"development",
               "also trust loopback API servers and the development stack (in the file: true or false)", false,
               applyDevelopment},
    SettingKey{"own_traffic",
               "how the daemon's own traffic stays out of the tunnel: cgroup (root) or service-user (a routing "
               "rule on the uid the daemon runs as; never root)",
               true, applyOwnTraffic},
};

}  // namespace

std::span<const SettingKey> settingKeys() { return kKeys; }

// The pointer leads into the constant table, so it stays valid for the whole run; null means the
// name is unknown.
const SettingKey* findSettingKey(std::string_view name) {
  for (const SettingKey& key : kKeys) {
    if (key.name == name) return &key;
  }
  return nullptr;
}

// Lines are applied as they are read, so an error leaves the earlier lines' changes in `settings`.
// A repeated key replaces the earlier value, lists included.
Status parseSettings(std::string_view text, std::string_view origin, DaemonSettings& settings) {
  size_t lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    // Without a final newline `end` is already the text's size; the clamp keeps remove_prefix
    // within bounds and ends the loop.
    text.remove_prefix(std::min(end + 1, text.size()));
    // A # cuts the line wherever it stands, even inside a value. Trimming also drops the '\r' of
    // CRLF files.
    line = trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    // Only the first = separates, so a value may contain more of them.
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      return errorf(Errc::invalid, "{}:{}: not a \"key = value\" line", origin, lineNumber);
    }
    const std::string_view name = trim(line.substr(0, equals));
    const SettingKey* key = findSettingKey(name);
    if (!key) return errorf(Errc::invalid, "{}:{}: unknown setting \"{}\"", origin, lineNumber, name);
    if (auto s = key->apply(settings, trim(line.substr(equals + 1))); !s) {
      return s.error().wrap(fmt::format("{}:{}: {}: ", origin, lineNumber, name));
    }
  }
  return success();
}

}  // namespace tolvar::daemon
