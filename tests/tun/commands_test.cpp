// The network configuration's commands: the exact argument lists Windows
// gets, their quoting, and the runner that executes a program without a
// shell.
#include <gtest/gtest.h>

#include "tolvar/tun/commands.h"

namespace tolvar::tun {
namespace {

using Args = std::vector<std::string>;

// Prefix 20 leaves four bits for the third octet, 11110000, hence 240. Prefixes 0 and 32 are the
// ends of the range. A mask made by shifting a 32-bit value cannot shift by 32, which C++ leaves
// undefined, so 0 needs its own row.
TEST(CommandsTest, NetmasksFromPrefixes) {
  const std::vector<std::pair<int, std::string>> cases = {
      {16, "255.255.0.0"}, {24, "255.255.255.0"}, {20, "255.255.240.0"}, {0, "0.0.0.0"}, {32, "255.255.255.255"},
      {1, "128.0.0.0"}};
  for (const auto& [prefix, mask] : cases) EXPECT_EQ(netmaskText(prefix), mask) << prefix;
}

TEST(CommandsTest, NetworkConfigurationIsExactlyTheseArgumentLists) {
  struct Case {
    Command command;
    std::string program;
    Args args;
  };
  // resolvectlSetDns yields two commands and their order is checked by index: first the server,
  // then the domain "~.", which makes systemd-resolved send lookups for all names to this link.
  const std::vector<Case> cases = {
      {netshSetAddress("tolvar", "10.0.0.7", netmaskText(16)), "netsh",
       {"interface", "ip", "set", "address", "name=tolvar", "static", "10.0.0.7", "255.255.0.0"}},
      {netshSetDns("tolvar", "1.1.1.1"), "netsh", {"interface", "ip", "set", "dns", "name=tolvar", "static", "1.1.1.1"}},
      {routeAddDefault("10.0.0.7", 23), "route",
       {"add", "0.0.0.0", "mask", "0.0.0.0", "10.0.0.7", "metric", "5", "if", "23"}},
      {routeDeleteDefault(23), "route", {"delete", "0.0.0.0", "mask", "0.0.0.0", "if", "23"}},
      {routeAddHost("198.51.100.4", "192.168.1.1", 7), "route",
       {"add", "198.51.100.4", "mask", "255.255.255.255", "192.168.1.1", "metric", "1", "if", "7"}},
      {routeDeleteHost("198.51.100.4"), "route", {"delete", "198.51.100.4", "mask", "255.255.255.255"}},
      {resolvectlSetDns("tolvar", "1.1.1.1")[0], "resolvectl", {"dns", "tolvar", "1.1.1.1"}},
      {resolvectlSetDns("tolvar", "1.1.1.1")[1], "resolvectl", {"domain", "tolvar", "~."}},
      {resolvectlRevert("tolvar"), "resolvectl", {"revert", "tolvar"}},
  };
  // Arguments are compared as a list, so two of them joined into one string would fail even if
  // they read the same when printed.
  for (const auto& c : cases) {
    EXPECT_EQ(c.command.program, c.program);
    EXPECT_EQ(c.command.args, c.args);
  }
}

TEST(CommandsTest, WindowsCommandLinesSplitBackIntoTheSameArguments) {
  // A backslash is doubled only where a quote follows it. The directory's last backslash meets the
  // closing quote and becomes two, while the pair inside a\\b stays as it is. An empty argument
  // needs its own quotes or it would vanish from the line.
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"plain", "name=tolvar"}, "netsh plain name=tolvar"},
      {{"with space"}, "netsh \"with space\""},
      {{""}, "netsh \"\""},
      {{"say \"hi\""}, R"(netsh "say \"hi\"")"},
      {{"C:\\dir with space\\"}, R"(netsh "C:\dir with space\\")"},
      {{"a\\\\b c"}, R"(netsh "a\\b c")"},
      {{"back\\\"slash quote"}, R"(netsh "back\\\"slash quote")"},
  };
  for (const auto& [args, line] : cases) EXPECT_EQ(windowsCommandLine({"netsh", args}), line);
}

TEST(CommandsTest, ProgramsRunWithTheirArgumentsVerbatimAndFailuresAreErrors) {
  // `test` compares its arguments: it succeeds only if each reached it whole,
  // so a shell that split or interpreted them would fail it.
  const std::string tricky = "a b; echo $HOME `id` > /tmp/never";
  EXPECT_TRUE(runProgram({"test", {tricky, "=", tricky}}));
  // `false` does start, so this covers a nonzero exit status, apart from the program below that
  // cannot be started.
  auto failed = runProgram({"false", {}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "false exited with status 1");
  auto missing = runProgram({"tolvar-no-such-program", {}});
  ASSERT_FALSE(missing);
  // Searched for within the text, so the wording around it may vary.
  EXPECT_NE(missing.error().text().find("failed to run tolvar-no-such-program"), std::string::npos);
  EXPECT_EQ(describe({"route", {"delete", "0.0.0.0"}}), "route delete 0.0.0.0");
}

}  // namespace
}  // namespace tolvar::tun
