/*
 * Serves three static HTML pages under paths shared through dev_stack.h. Each page is put together
 * once, at registration, from a common frame and a fixed body, and every request then gets the
 * same finished text.
 */
#include "devstack/info_pages.h"

#include <httplib.h>

#include <string>

#include "tolvar/base/dev_stack.h"

namespace tolvar::devstack {
namespace {

// Plain HTML with inline style only: the pages load nothing from elsewhere.
std::string page(const char* title, const char* body) {
  // Title and body go in without HTML escaping, so both must be markup written in the source and
  // not text from outside. The title appears twice, in the title element and in the heading.
  // Starting with a std::string is what lets `+` join the pieces.
  return std::string(R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)") + title + R"( (Tolvar development stack)</title>
<style>body{font-family:sans-serif;max-width:40em;margin:2em auto;padding:0 1em;line-height:1.5}
code{background:#eee;padding:0 .2em}</style></head>
<body><h1>)" + title + "</h1>\n<p><em>A development stand-in served by <code>tolvar-devserver</code>; "
         "the operator's own page takes its place in a real deployment.</em></p>\n" +
         body + "\n</body></html>\n";
}

// The raw string ends at the first closing parenthesis directly followed by a double quote, so the
// markup must not contain that pair. The account and domain names are typed in here, not read from
// the store, and need changing by hand when the demo's change.
constexpr const char* kHelp = R"(<h2>Connecting</h2>
<ol>
<li>Start the stack: <code>scripts/devstack</code>. It prints the demo user's e-mail and password
(<code>demo-user</code>, <code>demo-password</code>).</li>
<li>Start the GUI (<code>skiv</code>) and sign in with them; its defaults reach this stack.</li>
<li>Pick the public domain <code>demo</code> (or <code>demo-private</code>) and press Connect.</li>
</ol>
<h2>When something goes wrong</h2>
<p>The daemon log is in the GUI: the terminal button at the top opens the daemon screen with the
daemon's output. The devserver's own log (sign-up and recovery codes included) is the output of
<code>scripts/devstack</code>.</p>)";

// Also fixed text: the list of services does not follow from the registered routes.
constexpr const char* kConsole = R"(<p>The operator's web console (accounts, domains, portals, billing) is not part of the
development stack. Here the seed file and <code>scripts/devstack</code> make the users, domains and
portals.</p>
<h2>What this devserver offers</h2>
<ul>
<li>The API server: anchor configuration, leases and sessions, <code>/auth/token</code>.</li>
<li>The accounts backend: <code>/auth/v1</code> (sign-up, sign-in, codes) and <code>/rest/v1</code> (domains,
portals, profile).</li>
<li>The certificates of its broker, a mosquitto with mutual TLS run by <code>scripts/devstack</code>.</li>
<li>These pages: Help, Console and Terms.</li>
</ul>)";

constexpr const char* kTerms = R"(<p>A placeholder for the operator's terms of service. The development stack runs on this
machine only, for development and demonstration; it makes no promise and keeps its state in its own
folder.</p>)";

// The handler outlives this call, so it takes ownership of the page text by move. It only reads
// that text, so requests handled at the same time can share it.
void serve(httplib::Server& server, const char* path, std::string html) {
  server.Get(path, [html = std::move(html)](const httplib::Request&, httplib::Response& res) {
    res.set_content(html, "text/html; charset=utf-8");
  });
}

}  // namespace

void registerInfoPages(httplib::Server& server) {
  serve(server, kDevStackHelpPath, page("Help", kHelp));
  serve(server, kDevStackConsolePath, page("Console", kConsole));
  serve(server, kDevStackTermsPath, page("Terms of Service", kTerms));
}

}  // namespace tolvar::devstack
