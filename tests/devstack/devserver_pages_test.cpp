// The pages behind the GUI's Help, Console and Terms links: each answers
// with a self-contained HTML page that says what it is.

#include <httplib.h>

#include "tests/devstack/devserver_fixture.h"
#include "tolvar/base/dev_stack.h"

namespace tolvar::devstack::testing {
namespace {

TEST_F(DevServerTest, ServesThePagesTheGuiLinksTo) {
  struct Case {
    const char* path;
    const char* heading;
  } cases[] = {
      {kDevStackHelpPath, "<h1>Help</h1>"},
      {kDevStackConsolePath, "<h1>Console</h1>"},
      {kDevStackTermsPath, "<h1>Terms of Service</h1>"},
  };
  httplib::Client client("127.0.0.1", server_->port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = client.Get(c.path);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(res->body.find(c.heading), std::string::npos) << res->body;
    // Nothing loaded from elsewhere: no links, scripts, images or imports.
    for (const char* reference : {"src=", "href=", "url(", "@import", "<script"}) {
      EXPECT_EQ(res->body.find(reference), std::string::npos) << reference;
    }
  }
}

}  // namespace
}  // namespace tolvar::devstack::testing
