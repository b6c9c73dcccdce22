#pragma once

// Stand-ins for the operator's web pages that the GUI links to (Help,
// Console, Terms of Service): small self-contained HTML, so that a user of
// the demo who follows a link reads what it is instead of a 404.

namespace httplib {
class Server;
}

namespace tolvar::devstack {

void registerInfoPages(httplib::Server& server);

}  // namespace tolvar::devstack
