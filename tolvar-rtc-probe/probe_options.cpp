/*
 * Turns the command line into a ProbeOptions and that into the connection's configuration.
 * parseOptions() walks the arguments once, checks ranges as it goes, and leaves the rules that
 * span several options until the end, when their order no longer matters. The first problem found
 * ends the parse with an error.
 */
#include "probe_options.h"

#include <charconv>

namespace tolvar::probe {

namespace {

// Accepts only text that is a number from end to end. "12x" fails because parsing stops before the
// end, empty text and overflow fail through the error code, and "-1" fails for unsigned types, for
// which from_chars takes no minus sign.
template <typename T>
Result<T> number(const std::string& text, const std::string& option, T minimum, T maximum) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < minimum || value > maximum) {
    return errorf(Errc::invalid, "{} needs a number from {} to {}", option, minimum, maximum);
  }
  return value;
}

}  // namespace

Result<ProbeOptions> parseOptions(const std::vector<std::string>& arguments) {
  ProbeOptions options;
  bool roleGiven = false;
  bool modeGiven = false;
  std::string pendingUser, pendingPass;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Moves i onto the value, so the loop does not read it as an option. Whatever follows is taken
    // as it stands: "--user --pass" makes "--pass" the user name.
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= arguments.size()) return errorf(Errc::invalid, "{} needs a value", argument);
      return arguments[++i];
    };
    auto numberValue = [&]<typename T>(T minimum, T maximum) -> Result<T> {
      auto text = value();
      if (!text) return text.error();
      return number<T>(*text, argument, minimum, maximum);
    };
    // If both roles are given, the later one wins.
    if (argument == "--offer" || argument == "--answer") {
      options.offer = argument == "--offer";
      roleGiven = true;
    } else if (argument == "--echo") {
      options.echo = true;
      modeGiven = true;
    } else if (argument == "--send") {
      // The minimum of 1 leaves a sendCount of 0 to mean that --send was not given, which the
      // check after the loop relies on.
      auto count = numberValue(uint32_t{1}, uint32_t{100000000});
      if (!count) return count.error();
      options.sendCount = *count;
      modeGiven = true;
    } else if (argument == "--size") {
      auto size = numberValue(size_t{1}, size_t{262144});
      if (!size) return size.error();
      options.size = *size;
    } else if (argument == "--timeout") {
      auto seconds = numberValue(1, 86400);
      if (!seconds) return seconds.error();
      options.timeoutSeconds = *seconds;
    } else if (argument == "--handshake-deadline") {
      auto seconds = numberValue(1, 3600);
      if (!seconds) return seconds.error();
      options.handshakeDeadlineSeconds = *seconds;
    } else if (argument == "--local") {
      options.local = true;
    } else if (argument == "--relay-only") {
      options.relayOnly = true;
    } else if (argument == "--stun" || argument == "--turn") {
      auto url = value();
      if (!url) return url.error();
      options.iceServers.push_back({*url, "", ""});
    } else if (argument == "--user" || argument == "--pass") {
      auto text = value();
      if (!text) return text.error();
      (argument == "--user" ? pendingUser : pendingPass) = *text;
    } else {
      return errorf(Errc::invalid, "unknown option {}", argument);
    }
  }
  if (!roleGiven) return Error("one of --offer and --answer is required", Errc::invalid);
  // modeGiven alone would let --echo and --send through together, hence the second test.
  if (!modeGiven || (options.echo && options.sendCount > 0)) {
    return Error("exactly one of --echo and --send N is required", Errc::invalid);
  }
  // Done after the loop so that --user and --pass may come before or after --turn. One pair serves
  // all the "turn:" URLs; if either option is repeated, its last value counts.
  for (auto& server : options.iceServers) {
    if (server.url.rfind("turn:", 0) == 0) {
      server.username = pendingUser;
      server.password = pendingPass;
    }
  }
  return options;
}

rtc::Configuration configurationFor(const ProbeOptions& options) {
  rtc::Configuration configuration;
  configuration.iceServers = options.iceServers;
  configuration.relayOnly = options.relayOnly;
  // Zero leaves the deadline that the configuration already carries.
  if (options.handshakeDeadlineSeconds > 0) {
    configuration.handshakeDeadline = std::chrono::seconds(options.handshakeDeadlineSeconds);
  }
  if (options.local) {
    configuration.allowLoopback = true;
  } else {
    configuration.localAddresses = {"127.0.0.1"};
  }
  return configuration;
}

}  // namespace tolvar::probe
