// Two tolvar-rtc-probe processes wired stdout to stdin, in both roles.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "tests/support/child_process.h"

namespace tolvar::rtc {
namespace {

using tolvar::testing::ChildProcess;
using namespace std::chrono_literals;

// Copies lines from one probe to the other until the source ends; keeps the
// "result" line.
void relay(ChildProcess& from, ChildProcess& to, std::string& result, std::atomic<bool>& stop) {
  // The read times out every 200 ms so that `stop` is noticed even when a probe stays silent.
  while (!stop.load()) {
    auto line = from.readLine(200ms);
    if (!line) {
      // No line can mean a quiet spell or the end of the output; only the end leaves the loop
      // here.
      if (from.outputEnded()) break;
      continue;
    }
    // The result line is kept and also forwarded like the others. If several came, the last would
    // win.
    if (line->find("\"result\"") != std::string::npos) result = *line;
    to.writeLine(*line);
  }
  // Passes the end of one probe's output on to the other as the end of its input.
  to.closeInput();
}

struct Roles {
  const char* name;
  std::vector<std::string> sender;
  std::vector<std::string> echoer;
};

class ProbePair : public ::testing::TestWithParam<Roles> {};

TEST_P(ProbePair, EchoesEveryMessageByteForByte) {
  const Roles& roles = GetParam();
  // Takes its list by value, so the program name in front and the timeout behind are added to a
  // copy and the shared test parameter stays as it is.
  auto command = [](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), TOLVAR_RTC_PROBE);
    arguments.push_back("--timeout");
    arguments.push_back("60");
    return arguments;
  };
  ChildProcess sender(command(roles.sender));
  ChildProcess echoer(command(roles.echoer));
  // Junk on the signalling channel is ignored by both.
  for (auto* probe : {&sender, &echoer}) {
    // Written before the relay threads start, so the junk comes ahead of all real signalling and
    // no two threads write to one probe.
    probe->writeLine("not json at all");
    probe->writeLine(R"({"type":"mystery","x":1})");
    probe->writeLine(R"({"type":"candidate","candidate":"candidate:garbage"})");
    probe->writeLine("[1,2,3]");
  }
  std::atomic<bool> stop{false};
  std::string result, unused;
  std::thread forward([&] { relay(sender, echoer, result, stop); });
  std::thread backward([&] { relay(echoer, sender, unused, stop); });
  // 90 s is longer than the probes' own 60 s limit, so a probe that gets stuck can end by itself
  // and report why.
  int senderExit = sender.wait(90s);
  int echoExit = echoer.wait(20s);
  stop = true;
  // Both joins come before the checks: a failed ASSERT returns early, and destroying a thread not
  // yet joined would terminate the program. They also make `result` readable here without a lock.
  forward.join();
  backward.join();
  EXPECT_EQ(senderExit, 0) << sender.stderrText();
  EXPECT_EQ(echoExit, 0) << echoer.stderrText();
  // Exceptions are turned off, so an empty or broken line gives a value that is not an object, and
  // the next check can show the sender's stderr.
  auto parsed = nlohmann::json::parse(result, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << "no result line; sender stderr:\n" << sender.stderrText();
  EXPECT_EQ(parsed["ok"], true) << result;
  EXPECT_EQ(parsed["messages"], 3000);
  EXPECT_EQ(parsed["size"], 1200);
  EXPECT_EQ(parsed["bytes"], 3000 * 1200);
  EXPECT_GT(parsed["mbps"].get<double>(), 0.0);
}

// The same exchange runs with each side offering once; the name of each case becomes the end of
// its test name.
INSTANTIATE_TEST_SUITE_P(
    BothRoles, ProbePair,
    ::testing::Values(Roles{"SenderOffers", {"--offer", "--send", "3000", "--size", "1200"}, {"--answer", "--echo"}},
                      Roles{"SenderAnswers", {"--answer", "--send", "3000", "--size", "1200"}, {"--offer", "--echo"}}),
    [](const ::testing::TestParamInfo<Roles>& info) { return std::string(info.param.name); });

TEST(Probe, RefusesBadOptionsWithUsage) {
  // In turn: no options, a role without a task, two tasks at once, a count that is not a number,
  // an unknown option. Each must exit with 2, apart from the 1 of a run that failed.
  for (std::vector<std::string> arguments : std::vector<std::vector<std::string>>{
           {}, {"--offer"}, {"--offer", "--echo", "--send", "3"}, {"--answer", "--send", "x"}, {"--bogus"}}) {
    arguments.insert(arguments.begin(), TOLVAR_RTC_PROBE);
    ChildProcess probe(arguments);
    EXPECT_EQ(probe.wait(10s), 2);
    EXPECT_NE(probe.stderrText().find("usage:"), std::string::npos);
  }
}

TEST(Probe, ReportsFailureWhenThePeerNeverAnswers) {
  // Nobody answers the offer, so the probe's 2 s limit ends it. Each read waits 5 s, longer than
  // that, and `last` is left holding the final line printed.
  ChildProcess probe({TOLVAR_RTC_PROBE, "--offer", "--send", "10", "--timeout", "2"});
  std::optional<std::string> line;
  std::string last;
  while ((line = probe.readLine(5s))) last = *line;
  EXPECT_EQ(probe.wait(5s), 1);
  EXPECT_NE(last.find("bye"), std::string::npos);
}

}  // namespace
}  // namespace tolvar::rtc
