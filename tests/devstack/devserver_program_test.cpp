// The tolvar-devserver program itself: flags, the listening line, a clean
// stop on SIGTERM, and the broker certificate files.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/devstack/devserver_fixture.h"
#include "tests/support/child_process.h"

namespace tolvar::devstack::testing {
namespace {

using tolvar::testing::ChildProcess;

class DevServerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tolvar-devprog-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ + "/seed.json") << kSeed;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
};

TEST_F(DevServerProgram, ServesUntilSigterm) {
  ChildProcess server({TOLVAR_DEVSERVER_PATH, "--db", dir_ + "/db", "--port", "0", "--seed", dir_ + "/seed.json",
                       "--session-ttl-ms", "5000"});
  std::smatch match;
  std::string line;
  const std::regex listening("listening on http://127\\.0\\.0\\.1:([0-9]+)");
  for (int i = 0; i < 20 && !std::regex_search(line, match, listening); ++i) line = server.readLine().value_or("");
  ASSERT_FALSE(match.empty()) << "no listening line";
  int port = std::stoi(match[1]);

  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/skiv/public?skiv_name=x&domain_name=demo&region=local",
                        {{"Authorization", std::string("Bearer ") + kAliceToken}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("BEGIN CERTIFICATE"), std::string::npos);

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
  struct stat info {};
  ASSERT_EQ(::stat((dir_ + "/db").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 077, 0u);  // holds the CA key and token hashes
}

TEST_F(DevServerProgram, WritesTheBrokerCertificate) {
  ChildProcess writer({TOLVAR_DEVSERVER_PATH, "--db", dir_ + "/db", "--broker-cert-out", dir_, "--broker-host",
                       "kelm.test"});
  EXPECT_EQ(writer.wait(), 0) << writer.stderrText();
  for (const char* name : {"ca.crt", "broker.crt", "broker.key", "broker.acl"}) {
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/" + name)) << name;
  }
  struct stat info {};
  ASSERT_EQ(::stat((dir_ + "/broker.key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07, 0u);  // never readable by everyone
}

TEST_F(DevServerProgram, PrintsTheSameAnonymousKeyEverywhere) {
  auto printed = [](std::vector<std::string> args) {
    args.insert(args.begin(), TOLVAR_DEVSERVER_PATH);
    ChildProcess program(args);
    std::string line = program.readLine().value_or("");
    EXPECT_EQ(program.wait(), 0);
    return line;
  };
  std::string key = printed({"--print-anon-key"});
  EXPECT_EQ(key.size(), 209u);  // as long as a hosted project's
  EXPECT_EQ(key, anonKey(JwtCodec(kDefaultJwtSecret)));
  EXPECT_EQ(printed({"--print-anon-key"}), key);
  EXPECT_NE(printed({"--jwt-secret", "another-secret-of-at-least-32-characters", "--print-anon-key"}), key);
}

TEST_F(DevServerProgram, RefusesBadFlags) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--port", "8780"},
                                        std::vector<std::string>{"--db", "x", "--port", "70000"},
                                        std::vector<std::string>{"--db", "x", "--bogus", "1"},
                                        std::vector<std::string>{"--db", "x", "--jwt-secret", "too-short"}}) {
    args.insert(args.begin(), TOLVAR_DEVSERVER_PATH);
    ChildProcess bad(args);
    EXPECT_EQ(bad.wait(), 2);
  }
}

}  // namespace
}  // namespace tolvar::devstack::testing
