// The rules of who may command the daemon and which API servers it trusts,
// and the settings file that sets them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tolvar-daemon/daemon/api_trust.h"
#include "tolvar-daemon/daemon/daemon_settings.h"
#include "tolvar-daemon/daemon/local_user.h"
#include "tolvar-daemon/daemon/windows_token_user.h"

namespace tolvar::daemon {
namespace {

// Checks who may command the daemon and which API servers it accepts by feeding plain values
// through tables of cases, then reads settings from text and from real files. The policy built
// here is the starting point of the ControlPolicy tests; each call returns a fresh copy, so a test
// can change its own. Many checks compare whole message texts, so rewording a message fails here
// too. The SettingsFile tests at the end write into a temporary folder of their own and read it
// back through readSettingsFile.
ControlPolicy policy() {
  ControlPolicy p;
  p.daemonUser = {.id = "1000", .name = "alice", .groups = {"1000"}};
  p.users = {{"bob", "1001"}};
  // Peers carry group ids only, so "998" is what lets carol in, while the refusal text prints the
  // name "tolvar".
  p.groups = {{"tolvar", "998"}};
  p.administrators = "root";
  p.settingsPath = "/etc/tolvar/daemon.conf";
  return p;
}

// Each way in appears once, followed by near misses. Carol's match is her second group, so the
// whole list has to be searched. The last peer is in the listed group 998 and is still refused,
// because a matching group does not make up for an empty id.
TEST(ControlPolicy, ServesAdministratorsItsOwnUserAndTheConfiguredOnes) {
  const struct {
    LocalUser peer;
    bool served;
  } cases[] = {
      {{.id = "0", .name = "root", .administrator = true}, true},
      {{.id = "1000", .name = "alice"}, true},                               // the daemon's own user
      {{.id = "1001", .name = "bob"}, true},                                 // a configured user
      {{.id = "1002", .name = "carol", .groups = {"100", "998"}}, true},    // a member of tolvar
      {{.id = "1003", .name = "mallory", .groups = {"100", "1000"}}, false},  // alice's group is not enough
      {{.id = "65534", .name = "nobody", .groups = {"65534"}}, false},
      {{.id = "", .name = "", .groups = {"998"}}, false},  // no id: never
  };
  for (const auto& c : cases) EXPECT_EQ(mayControl(c.peer, policy()), c.served) << c.peer.name;
}

TEST(ControlPolicy, TheRefusalSaysWhoMayControlTheDaemonAndWhere) {
  EXPECT_EQ(refusalText({.id = "65534", .name = "nobody"}, policy()),
            "permission denied: user nobody may not control this daemon; it takes commands only from root, the "
            "daemon's own user alice, the user bob and members of the group tolvar (allow_users and allow_groups "
            "in /etc/tolvar/daemon.conf)");
  // Without users that part of the sentence drops out, and a second group turns "the group" into
  // "the groups". The hint about the settings and their file belongs to refusalText alone.
  ControlPolicy bare = policy();
  bare.users.clear();
  bare.groups = {{"tolvar", "998"}, {"wheel", "10"}};
  EXPECT_EQ(whoMayControl(bare), "root, the daemon's own user alice and members of the groups tolvar and wheel");
}

// A group counts only if its enabled flag is set and its deny-only flag is not; deny-only wins
// when both are set. The administrators group makes an administrator only when it is usable in
// this sense, whereas SYSTEM is one by its SID, even with no groups.
TEST(WindowsToken, OnlyUsableGroupsCountAndAdministratorsMustBeElevated) {
  const std::string user = "S-1-5-21-1-2-3-1001";
  const std::string tolvar = "S-1-5-21-1-2-3-1010";
  const struct {
    const char* what;
    std::string sid;
    std::vector<TokenGroup> groups;
    bool administrator;
    std::vector<std::string> usable;
  } cases[] = {
      {"elevated administrator", user, {{kAdministratorsSid, kSeGroupEnabled}}, true, {kAdministratorsSid}},
      {"filtered administrator (UAC)", user, {{kAdministratorsSid, kSeGroupUseForDenyOnly}}, false, {}},
      {"deny-only even if enabled", user, {{tolvar, kSeGroupEnabled | kSeGroupUseForDenyOnly}}, false, {}},
      {"member of a group", user, {{tolvar, kSeGroupEnabled}, {"S-1-1-0", kSeGroupEnabled}}, false,
       {tolvar, "S-1-1-0"}},
      {"disabled group", user, {{tolvar, 0}}, false, {}},
      {"a service as SYSTEM", kLocalSystemSid, {}, true, {}},
  };
  for (const auto& c : cases) {
    const LocalUser u = windowsTokenUser(c.sid, "", c.groups);
    EXPECT_EQ(u.id, c.sid) << c.what;
    EXPECT_EQ(u.name, c.sid) << c.what;  // no account name: the SID stands in
    EXPECT_EQ(u.administrator, c.administrator) << c.what;
    // Vectors compare in order, so the usable groups must keep the order of the token.
    EXPECT_EQ(u.groups, c.usable) << c.what;
  }
  // A group member is served through the same rule as on Linux.
  ControlPolicy p;
  // The daemon runs as SYSTEM here and bob is no administrator, so the group is the only thing
  // that can let him in.
  p.daemonUser = windowsTokenUser(kLocalSystemSid, "NT AUTHORITY\\SYSTEM", {});
  p.groups = {{"tolvar", tolvar}};
  EXPECT_TRUE(mayControl(windowsTokenUser(user, "PC\\bob", {{tolvar, kSeGroupEnabled}}), p));
  // The deny-only group is dropped while the user is built, so mayControl finds nothing to match.
  EXPECT_FALSE(mayControl(windowsTokenUser(user, "PC\\bob", {{tolvar, kSeGroupUseForDenyOnly}}), p));
}

TEST(ApiServerTrust, TrustsExactlyTheListedServersAndInDevelopmentLoopback) {
  auto production = ApiServerTrust::make({"https://api.tolvar.example", "http://10.1.2.3:8780/base"}, false,
                                         "/etc/tolvar/daemon.conf");
  ASSERT_TRUE(production) << production.error().text();
  auto development = ApiServerTrust::make({"https://api.tolvar.example", "http://10.1.2.3:8780/base"}, true,
                                          "/etc/tolvar/daemon.conf");
  ASSERT_TRUE(development);
  const struct {
    std::string url;
    bool production, development;
  } cases[] = {
      {"https://api.tolvar.example", true, true},
      {"https://API.tolvar.example:443/v1/", true, true},  // same scheme, host and port
      {"http://api.tolvar.example", false, false},         // another scheme
      {"https://api.tolvar.example:8443", false, false},   // another port
      {"https://api.tolvar.example.evil.test", false, false},
      {"https://evil.test@api.tolvar.example", false, false},  // user information is refused outright
      {"https://api.tolvar.example?x=1", false, false},
      {"http://10.1.2.3:8780", true, true},
      {"http://127.0.0.1:8780", false, true},
      {"http://127.0.0.1:41234/", false, true},  // a test's devserver on any port
      {"http://127.9.9.9:1", false, true},
      {"http://[::1]:8780", false, true},
      {"http://localhost:8780", false, true},
      {"http://198.51.100.1:8780", false, true},  // the demo's development stack
      {"http://198.51.100.1:8781", false, false},
      {"http://api.tolvar.test:8780", false, true},  // the same by the name the demo's DNS server gives it
      {"https://api.tolvar.test:8780", false, false},
      {"http://198.51.100.2:8780", false, false},
      {"ftp://127.0.0.1/", false, false},
      {"", false, false},
      {"not a url", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(production->check(c.url)), c.production) << c.url;
    EXPECT_EQ(static_cast<bool>(development->check(c.url)), c.development) << c.url;
  }
  // The URL is quoted as it was given, with its ":80", and the path handed to make tells the user
  // which file to edit.
  EXPECT_EQ(production->check("http://evil.test:80").error().text(),
            "untrusted API server \"http://evil.test:80\": this daemon starts only against the API servers of its "
            "setting api_urls (/etc/tolvar/daemon.conf)");
  // One bad entry fails the whole list, although the first one is valid, and the error names the
  // bad one.
  auto broken = ApiServerTrust::make({"https://ok.example", "mailto:x"}, false, "f");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("api_urls: API server \"mailto:x\" is not a plain http(s) URL"))
      << broken.error().text();
}

TEST(DaemonSettings, ParsesEveryKeyAndNamesTheLineOfAMistake) {
  DaemonSettings s;
  // One text mixes the accepted forms: comments on their own line or after a value, indentation,
  // no spaces around "=", a blank line, a CRLF ending, and lists split by commas or by spaces.
  ASSERT_TRUE(parseSettings("# who may command\n"
                            "allow_users = alice, bob\n"
                            "  allow_groups=tolvar   # the package's group\n"
                            "\n"
                            "api_urls = https://api.one.example https://api.two.example:8443\n"
                            "development = false\r\n"
                            "own_traffic = service-user\n",
                            "daemon.conf", s));
  EXPECT_EQ(s.allowUsers, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(s.allowGroups, (std::vector<std::string>{"tolvar"}));
  EXPECT_EQ(s.apiUrls, (std::vector<std::string>{"https://api.one.example", "https://api.two.example:8443"}));
  EXPECT_EQ(s.development, false);
  EXPECT_EQ(s.ownTraffic, OwnTrafficMode::serviceUser);
  // The default differs from the value parsed above, which shows that the own_traffic line took
  // effect.
  EXPECT_EQ(DaemonSettings{}.ownTraffic, OwnTrafficMode::cgroup);

  const struct {
    const char* text;
    const char* error;
  } mistakes[] = {
      {"allow_user = alice\n", "daemon.conf:1: unknown setting \"allow_user\""},
      {"\n\nallow_users\n", "daemon.conf:3: not a \"key = value\" line"},
      {"development = maybe\n", "daemon.conf:1: development: not true or false: \"maybe\""},
      {"own_traffic = uid\n", "daemon.conf:1: own_traffic: not cgroup or service-user: \"uid\""},
  };
  for (const auto& m : mistakes) {
    DaemonSettings ignored;
    auto status = parseSettings(m.text, "daemon.conf", ignored);
    ASSERT_FALSE(status) << m.text;
    EXPECT_EQ(status.error().text(), m.error);
  }
  // Every key has its help text, and a flag name of its own.
  for (const SettingKey& key : settingKeys()) {
    EXPECT_FALSE(key.help.empty()) << key.name;
    // This compares addresses: the lookup must return the table's own entry, not a copy. Two keys
    // sharing a name would fail, since one lookup cannot return both.
    EXPECT_EQ(findSettingKey(key.name), &key);
  }
}

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so this must be a writable array. It creates the
    // folder with mode 0700, which passes the folder check.
    char pattern[] = "/tmp/tolvar-settings-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    path_ = folder_ + "/daemon.conf";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  void write(const std::string& text, mode_t mode) {
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the mode changes.
    std::ofstream(path_) << text;
    // chmod sets the mode exactly, whereas the mode a new file gets depends on the umask.
    ASSERT_EQ(chmod(path_.c_str(), mode), 0);
  }
  // Files made by the test belong to the effective user, so the default owner fits whether or not
  // the tests run as root.
  Status read(DaemonSettings& s, unsigned owner = geteuid()) {
    return readSettingsFile(path_, s, {.ownerUid = owner});
  }

  std::string folder_;
  std::string path_;
};

TEST_F(SettingsFile, AMissingFileKeepsTheDefaultsAndAnOwnedOneIsRead) {
  DaemonSettings s;
  // No file is a success that leaves the settings untouched, not an error.
  ASSERT_TRUE(read(s));
  EXPECT_FALSE(s.apiUrls);
  write("allow_groups = tolvar\n", 0644);
  ASSERT_TRUE(read(s));
  EXPECT_EQ(s.allowGroups, std::vector<std::string>{"tolvar"});
}

TEST_F(SettingsFile, AFileOrFolderThatOthersCouldWriteIsRefused) {
  const std::string uid = std::to_string(geteuid());
  // Mode 0646 lets others write but not the group, so the bit for others alone causes the refusal.
  write("allow_groups = users\n", 0646);
  DaemonSettings s;
  auto status = read(s);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(),
            "settings file " + path_ + " is writable by other users: refusing its settings (chmod go-w)");
  // Nothing from a refused file may reach the caller's settings.
  EXPECT_TRUE(s.allowGroups.empty());

  if (getegid() != 0) {  // a group other than root's may write it
    write("allow_groups = users\n", 0664);
    EXPECT_FALSE(read(s));
  }

  write("allow_groups = users\n", 0644);
  // The file itself is back to 0644; whoever can write the folder could still replace it.
  ASSERT_EQ(chmod(folder_.c_str(), 0777), 0);
  status = read(s);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(),
            "settings folder " + folder_ + " is writable by other users: refusing its settings (chmod go-w)");
  // With the mode restored, only the owner can cause the next refusal.
  ASSERT_EQ(chmod(folder_.c_str(), 0700), 0);

  // Owned by someone else than the one it must belong to.
  status = read(s, geteuid() + 1);
  ASSERT_FALSE(status);
  // File and folder have the same owner here, and the message names the folder, so that is
  // reported first.
  EXPECT_EQ(status.error().text(), "settings folder " + folder_ + " is owned by uid " + uid + ", not uid " +
                                       std::to_string(geteuid() + 1) + ": refusing its settings");

  // A link is not followed: it could point anywhere.
  std::filesystem::rename(path_, folder_ + "/real.conf");
  // The link leads to the same acceptable file, so only the link itself can be the reason for
  // refusing.
  std::filesystem::create_symlink(folder_ + "/real.conf", path_);
  EXPECT_FALSE(read(s));
  EXPECT_TRUE(s.allowGroups.empty());
}

}  // namespace
}  // namespace tolvar::daemon
