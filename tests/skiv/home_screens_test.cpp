// The home, portal and daemon screens against a scripted backend, for what
// a real one is not made to send on cue: regions in odd shapes, portals
// online and offline, a profile that fails, a token endpoint that fails,
// and the whole connect and disconnect as the screen sees it, with a
// stand-in daemon that accepts or refuses and client-node rows that come
// and go.

#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QToolButton>

#include <memory>

#include "fake_daemon.h"
#include "screen_driver.h"
#include "skiv/app/navigator.h"
#include "skiv/app/theme.h"
#include "skiv/components/action_button.h"
#include "skiv/components/domain_card.h"
#include "skiv/components/glass_card.h"
#include "skiv/components/domain_list.h"
#include "skiv/components/dialog.h"
#include "skiv/components/domain_region_filter.h"
#include "skiv/components/flag_emoji.h"
#include "skiv/components/portal_card.h"
#include "skiv/components/portal_tile.h"
#include "skiv/components/toggle_switch.h"
#include "skiv/components/tolvar_status_card.h"
#include "skiv/screens/daemon_log_delegate.h"
#include "skiv/screens/daemon_log_model.h"
#include "skiv/components/throughput_plot.h"
#include "skiv/screens/network_screen.h"
#include "skiv/screens/portal_screen.h"

using namespace skiv;
using namespace skiv::testing;

namespace {

// The name goes in twice: demo gives the id d-demo and the name demo. Nothing is escaped, so name
// and region must be free of quotes and backslashes.
QByteArray domainRow(const char* name, const char* region) {
  return QByteArray(R"({"id":"d-)") + name + R"(","created_at":"2025-01-01T00:00:00Z","kelm_id":"k","name":")" + name +
         R"(","subnet":"10.0.0.0/16","region":")" + region + R"(","kelm_host":"localhost","kelm_port":8883})";
}

// The array starts as one character, the opening bracket, so the size test leaves out the comma
// before the first item only. No items give [], a valid empty list.
QByteArray rows(std::initializer_list<QByteArray> items) {
  QByteArray out = "[";
  for (const QByteArray& item : items) out += (out.size() > 1 ? "," : "") + item;
  return out + "]";
}

// What a daemon with a client tunnel up says: one peer, direct, its bytes.
tolvar::IpcStatus standInStatus(uint64_t bytesIn, uint64_t bytesOut, bool relayed = false) {
  // Only the byte counters and the path vary between calls. The path shows in two fields that have
  // to agree, relayed and the local type. Two tests compare the fixed values, such as the address
  // and the round trip, so a change here must be made there too.
  tolvar::IpcStatus status;
  status.set_state("connected");
  status.set_tunnel(true);
  status.set_device("tolvar");
  auto* anchor = status.mutable_anchor();
  anchor->set_overlay_address("10.77.0.5/24");
  anchor->set_domain("demo");
  anchor->set_broker_connected(true);
  auto* tether = anchor->add_tethers();
  tether->set_peer_signature("0c3e7d52-8a41-4e7b-9d0f-2b8c1a6e5f34");
  tether->set_ice_state("connected");
  tether->set_channel_open(true);
  tether->set_relayed(relayed);
  tether->set_local_candidate("10.200.1.2 port 50000");
  tether->set_local_type(relayed ? "relay" : "host");
  tether->set_remote_candidate("10.200.2.2 port 50001");
  tether->set_remote_type("host");
  tether->set_rtt_ms(4);
  tether->set_bytes_in(bytesIn);
  tether->set_bytes_out(bytesOut);
  return status;
}

QStringList names(const QList<DomainCard*>& cards) {
  QStringList out;
  for (const DomainCard* card : cards) out << card->domain().name;
  return out;
}

}  // namespace

// Every test that needs a window fills shell_ with a fresh fixture, scripts the backend's answers
// and then signs in. Answers arrive through the event loop, so values that depend on them are
// awaited with the QTRY macros, while what a click changes at once is compared directly.
class HomeScreensTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() { Theme::apply(*qApp, Theme::current()); }
  // QtTest runs this after each test function, even one that failed half way, so the fixture of
  // one test is gone before the next one starts.
  void cleanup() { shell_.reset(); }

  void flags_data() {
    QTest::addColumn<QString>("region");
    QTest::addColumn<QString>("flag");
    const QString germany = QString::fromStdU32String(U"\U0001F1E9\U0001F1EA");
    QTest::newRow("de") << "de" << germany;
    QTest::newRow("DE") << "DE" << germany;
    QTest::newRow("us") << "us" << QString::fromStdU32String(U"\U0001F1FA\U0001F1F8");
    // The expected value keeps the distance from A: the digit 1 lies 16 below A in ASCII, and
    // U+1F1D6 lies 16 below U+1F1E6, the symbol for A. The three rows after this one fix the
    // length rule: three characters, one or none give an empty string.
    QTest::newRow("digits shift like letters") << "12" << QString::fromStdU32String(U"\U0001F1D6\U0001F1D7");
    QTest::newRow("three letters") << "deu" << QString();
    QTest::newRow("one letter") << "d" << QString();
    QTest::newRow("empty") << "" << QString();
  }
  void flags() {
    QFETCH(QString, region);
    QFETCH(QString, flag);
    QCOMPARE(countryCodeToFlagEmoji(region), flag);
  }

  // Regions: upper-cased, merged, in order of appearance; a three-letter
  // one has no flag but is listed; search and chips filter both pages; a
  // failed list shows its text form.
  void homeRegionsAndSearch() {
    shell_ = std::make_unique<ShellFixture>();
    // Four rows give three regions: de and DE fall together as DE, while deu stays a region of its
    // own. The cards keep the order of the rows.
    shell_->server.json(QStringLiteral("/rest/v1/public_domains"),
                        rows({domainRow("berlin", "de"), domainRow("munich", "DE"), domainRow("alps", "deu"),
                              domainRow("ohio", "us")}));
    shell_->server.json(QStringLiteral("/rest/v1/private_domains"), R"({"message":"private is down"})", 500);
    HomeScreen* home = showHome();
    DomainList* list = home->domainList(true);
    QTRY_COMPARE(names(list->cards()), (QStringList{"berlin", "munich", "alps", "ohio"}));
    QCOMPARE(home->regionFilter()->codes(), (QStringList{"DE", "DEU", "US"}));
    QCOMPARE(names(list->shownCards()), (QStringList{"berlin", "munich", "alps", "ohio"}));
    QCOMPARE(list->cards().at(2)->findChild<FlagLabel*>()->flag(), QString());
    QVERIFY(list->cards().at(2)->connectButton()->isEnabled());

    // All regions begin selected, so a click on a chip takes its region out: berlin and munich go,
    // the other two stay.
    QTest::mouseClick(home->regionFilter()->chip(QStringLiteral("DE")), Qt::LeftButton);
    QCOMPARE(names(list->shownCards()), (QStringList{"alps", "ohio"}));
    // Of the cards still shown only ohio has an o, and a small one, so the search ignores case.
    QTest::keyClicks(home->search(), QStringLiteral("O"));
    QCOMPARE(names(list->shownCards()), QStringList{"ohio"});
    home->search()->clear();
    // DE is off already, so these two clicks leave no region selected. An empty selection shows
    // nothing; it doesn't mean that there is no filter.
    for (const QString& code : {QStringLiteral("DEU"), QStringLiteral("US")}) {
      QTest::mouseClick(home->regionFilter()->chip(code), Qt::LeftButton);
    }
    QVERIFY(list->shownCards().isEmpty());
    // The same rows again from the refresh button: a new list, all regions again.
    QTest::mouseClick(named<QToolButton>(home, QStringLiteral("refreshButton")), Qt::LeftButton);
    QTRY_COMPARE(names(list->shownCards()), (QStringList{"berlin", "munich", "alps", "ohio"}));
    // Leaves a selection that is neither full nor empty before the page changes, so the check on
    // the private page can tell a kept selection from a reset one.
    QTest::mouseClick(home->regionFilter()->chip(QStringLiteral("US")), Qt::LeftButton);
    QCOMPARE(names(list->shownCards()), (QStringList{"berlin", "munich", "alps"}));

    // To the private page: its list failed, so no chips and the selection stays.
    QTest::mouseClick(home->kindSwitch(), Qt::LeftButton);
    QVERIFY(settled(*home->pages(), 1));
    QTRY_VERIFY(home->domainList(false)->errorText().startsWith(QStringLiteral("Exception: ")));
    QVERIFY(home->regionFilter()->codes().isEmpty());
    QCOMPARE(home->selectedRegions(), (QSet<QString>{"DE", "DEU"}));  // kept
    // Back to public: every region selected again.
    QTest::mouseClick(home->kindSwitch(), Qt::LeftButton);
    QVERIFY(settled(*home->pages(), 0));
    // ohio is back although its region was taken out before, which shows that returning to the
    // public page reset the selection.
    QCOMPARE(names(list->shownCards()), (QStringList{"berlin", "munich", "alps", "ohio"}));
  }

  // MP and portal counts, the help text, the 10-s reload (shortened here).
  void statusCardValues() {
    shell_ = std::make_unique<ShellFixture>(DaemonOptions{}, std::nullopt, 100);
    // Each read of the profile gives a figure one higher, 101 at first, so a reload can be seen in
    // the text without a click.
    int profileReads = 0;
    shell_->server.route("GET", QStringLiteral("/rest/v1/profiles"), [&profileReads](const ScriptedRequest&) {
      ++profileReads;
      return ScriptedResponse{200, R"([{"id":"alice","created_at":"2025-01-01T00:00:00Z","email":"a@b.cd",)"
                                   R"("is_superuser":false,"mp":)" +
                                       QByteArray::number(100 + profileReads) + "}]"};
    });
    // The sessions further down carry the ids of portals, here p1 and p3, and a portal counts as
    // online when it has one. That gives 2/3 for the three portals and makes p2 the offline card.
    // The null cidr of p1 covers a portal that is online without a network.
    const QByteArray details = R"([{"id":"p1","user_id":"u","domain_id":"d","name":"gw-1","tag":null,"domain":"x",)"
                               R"("region":"us","subnet":"10.0.0.0/16"},{"id":"p2","user_id":"u","domain_id":"d",)"
                               R"("name":"gw-2","tag":"t","domain":"x","region":"us","subnet":"10.0.0.0/16"},)"
                               R"({"id":"p3","user_id":"u","domain_id":"d","name":"gw-3","tag":"t","domain":"x",)"
                               R"("region":"us","subnet":"10.0.0.0/16"}])";
    shell_->server.json(QStringLiteral("/rest/v1/public_portal_details"), details);
    shell_->server.json(QStringLiteral("/rest/v1/public_portal_sessions"),
                        R"([{"id":"p1","cidr":null,"signature":"s","updated_at":"2025-01-01T00:00:00Z"},)"
                        R"({"id":"p3","cidr":"192.168.1.0/24","signature":"s","updated_at":"2025-01-01T00:00:00Z"}])");
    shell_->server.json(QStringLiteral("/rest/v1/private_portal_details"), "[]");
    shell_->server.json(QStringLiteral("/rest/v1/private_portal_sessions"), "[]");
    HomeScreen* home = showHome();
    DaemonStatusCard* card = home->statusCard();
    QTRY_COMPARE(card->tile(true)->title(), QStringLiteral("2/3"));
    QTRY_COMPARE(card->tile(false)->title(), QStringLiteral("0/0"));
    // toInt gives 0 for text that isn't a number, so this also waits out a placeholder or an error
    // text.
    QTRY_VERIFY(card->mpText().toInt() > 100);
    const int seen = card->mpText().toInt();
    QTRY_VERIFY(card->mpText().toInt() > seen);  // reloaded by the card's timer alone

    QTest::mouseClick(named<QToolButton>(card, QStringLiteral("mpHelpButton")), Qt::LeftButton);
    MessageDialog* help = openDialog(shell_->window);
    QVERIFY(help && help->type() == DialogType::info);
    QVERIFY(help->message().startsWith(QStringLiteral("The MP (Measurement of Participation) system")));
    QVERIFY(help->message().contains(QStringLiteral("user\u2019s Public Skivs")));
    QTest::keyClick(help, Qt::Key_Escape);
    QTRY_VERIFY(!openDialog(shell_->window));

    // The tile opens the portals of its kind.
    QTest::mouseClick(card->tile(true), Qt::LeftButton);
    auto* portals = named<PortalScreen>(shell_->window->navigator().top(), QStringLiteral("portalScreen"));
    QVERIFY(portals);
    QTRY_COMPARE(portals->cards().size(), 3);
    const QList<PortalCard*> cards = portals->cards();
    QCOMPARE((QStringList{cards[0]->title(), cards[0]->subtitle(), cards[0]->trailing()}),
             (QStringList{"gw-1", "", ""}));  // online, no tag, no network
    QCOMPARE((QStringList{cards[1]->title(), cards[1]->subtitle(), cards[1]->trailing()}),
             (QStringList{"gw-2", "t", "Offline"}));
    QCOMPARE(cards[2]->trailing(), QStringLiteral("192.168.1.0/24"));
    QVERIFY(cards[1]->findChild<QLabel*>(QStringLiteral("offlineIcon")));
    shot(shell_->window, QStringLiteral("portals-online-offline"));
  }

  // The profile is the one route scripted to fail; its failure must reach the MP text as a word
  // and not leave a number or a blank there.
  void profileFailureReadsError() {
    shell_ = std::make_unique<ShellFixture>();
    shell_->server.json(QStringLiteral("/rest/v1/profiles"), R"({"message":"down"})", 500);
    HomeScreen* home = showHome();
    QTRY_COMPARE(home->statusCard()->mpText(), QStringLiteral("Error"));
  }

  // The connect flow end to end as the screen sees it: token, a fresh
  // UUID v4 name, the start command, the busy state on every card, the
  // row that shows up, connected; then disconnect and back.
  void connectAndDisconnect() {
    FakeDaemon daemon;
    daemon.setStatus(standInStatus(0, 0));
    // The route below reads this flag at each request, so turning it on or off stands for the
    // backend's row appearing or going, and the app's next poll picks it up.
    bool listed = false;
    QString lookedUp;
    shell_ = makeShellWithStandIn(daemon);
    shell_->server.json(QStringLiteral("/auth/token"), R"({"access_token":"anchor-token-1"})");
    shell_->server.json(QStringLiteral("/rest/v1/public_domains"),
                        rows({domainRow("demo", "us"), domainRow("lab", "eu")}));
    shell_->server.route(
        "GET", QStringLiteral("/rest/v1/public_skiv_details"), [&listed, &lookedUp](const ScriptedRequest& r) {
          lookedUp = r.url.query();
          return ScriptedResponse{200, listed
                                           ? R"([{"id":"s1","user_id":"u","domain_id":"d","name":"n","domain":"demo",)"
                                             R"("region":"us","subnet":"10.0.0.0/16"}])"
                                           : QByteArray("[]")};
        });
    HomeScreen* home = showHome();
    DomainList* list = home->domainList(true);
    QTRY_COMPARE(list->cards().size(), 2);
    QTRY_VERIFY(list->cards().first()->connectButton()->isEnabled());

    QTest::mouseClick(list->cards().first()->connectButton(), Qt::LeftButton);
    QTRY_COMPARE(home->statusCard()->connectionTitle(), QStringLiteral("Connecting to demo\u2026"));
    // The card for lab was not clicked, yet it is busy too: a connect under way blocks them all,
    // so no second start can be clicked meanwhile.
    for (DomainCard* card : list->cards()) {
      QVERIFY(!card->connectButton()->isEnabled() && card->connectButton()->isLoading());
    }
    shot(shell_->window, QStringLiteral("home-connecting"));
    QTRY_COMPARE(daemon.lastType(), tolvar::IPC_START);
    tolvar::IpcStart start;
    QVERIFY(start.ParseFromString(daemon.lastBody()));
    QCOMPARE(start.anchor_token(), std::string("anchor-token-1"));
    QCOMPARE(start.domain_name(), std::string("demo"));
    QCOMPARE(start.region(), std::string("us"));
    QVERIFY(start.public_());
    // The fixed 4 is the version digit, and the 8, 9, a or b that opens the fourth group carries
    // the variant bits 10.
    static const QRegularExpression uuid4(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    const QString anchorName = QString::fromStdString(start.anchor_name());
    QVERIFY2(uuid4.match(anchorName).hasMatch(), qPrintable(anchorName));
    // The daemon took the start: its tunnel may be carrying traffic, so the
    // way out is offered before the backend confirms anything.
    QTRY_VERIFY_WITH_TIMEOUT(shell_->tolvar->state().tunnelUp, 10000);
    QVERIFY2(home->statusCard()->disconnectButton()->isVisible(),
             qPrintable(QStringLiteral("busy %1 connecting %2 hidden %3 title %4")
                            .arg(shell_->tolvar->state().isBusy)
                            .arg(shell_->tolvar->state().connecting)
                            .arg(home->statusCard()->disconnectButton()->isHidden())
                            .arg(home->statusCard()->connectionTitle())));

    listed = true;  // the anchor registers
    QTRY_COMPARE_WITH_TIMEOUT(home->statusCard()->connectionTitle(), QStringLiteral("Connected To"), 10000);
    // The name looked up is the one made for this start, so a row that belongs to another
    // connection can't be taken for this one.
    QVERIFY(lookedUp.contains(QStringLiteral("name=eq.") + anchorName));
    QCOMPARE(home->statusCard()->connectedDomain(), QStringLiteral("demo"));
    // The daemon's status tells the overlay address, without its prefix.
    QTRY_COMPARE(home->statusCard()->overlayAddress(), QStringLiteral("10.77.0.5"));
    QVERIFY(daemon.statusRequests() > 0);
    for (DomainCard* card : list->cards()) {
      QVERIFY(!card->connectButton()->isEnabled() && !card->connectButton()->isLoading());
    }
    shot(shell_->window, QStringLiteral("home-connected"));
    QVERIFY(!openDialog(shell_->window));

    // A refused stop: its text; the card stays busy until the poll gives
    // up, with nothing more to say, and still shows the connection.
    daemon.setReply(tolvar::IPC_NACK, "R");
    QTest::mouseClick(home->statusCard()->disconnectButton(), Qt::LeftButton);
    MessageDialog* refused = waitForDialog(shell_->window);
    QVERIFY(refused);
    QCOMPARE(refused->message(), QStringLiteral("Failed to disconnect from domain: Exception: Failed to disconnect: "
                                                "Exception: Failed to disconnect: R"));
    closeDialogs(shell_->window);
    // Compared without waiting, because the title changes back once the poll ends. The backend
    // still lists the row, as listed is still true, so a poll for its removal can't succeed.
    QCOMPARE(home->statusCard()->connectionTitle(), QStringLiteral("......"));
    QTRY_COMPARE_WITH_TIMEOUT(home->statusCard()->connectionTitle(), QStringLiteral("Connected To"), 10000);
    QVERIFY(!openDialog(shell_->window));

    daemon.setReply(tolvar::IPC_ACK, "success");
    // The refused stop was an IPC_STOP as well, so the type alone couldn't show that a second one
    // arrived; the count does.
    const int requests = daemon.requests();
    QTest::mouseClick(home->statusCard()->disconnectButton(), Qt::LeftButton);
    QTRY_COMPARE(daemon.requests(), requests + 1);
    QCOMPARE(daemon.lastType(), tolvar::IPC_STOP);
    listed = false;  // the anchor is gone
    QTRY_COMPARE_WITH_TIMEOUT(home->statusCard()->connectionTitle(), QStringLiteral("Disconnected"), 10000);
    for (DomainCard* card : list->cards()) QVERIFY(card->connectButton()->isEnabled());
    QVERIFY(!openDialog(shell_->window));
  }

  // The network view from the app bar: address, domain, the peer with its
  // badge and round trip, and the plot of the rates between two replies;
  // it asks the daemon only while it is shown.
  void networkViewShowsPeersAndThroughput() {
    FakeDaemon daemon;
    daemon.setStatus(standInStatus(0, 0));
    shell_ = makeShellWithStandIn(daemon);
    HomeScreen* home = showHome();
    QTest::mouseClick(named<QToolButton>(home, QStringLiteral("networkButton")), Qt::LeftButton);
    auto* screen = named<NetworkScreen>(shell_->window->navigator().top(), QStringLiteral("networkScreen"));
    QVERIFY(screen);
    QTRY_VERIFY(screen->isVisible());
    QVERIFY(screen->refreshing());
    // The address keeps its /24 here, unlike on the home card. The peer's name is cut to the first
    // eight characters of its signature.
    QTRY_COMPARE(named<QLabel>(screen, QStringLiteral("ownAddress"))->text(), QStringLiteral("Address: 10.77.0.5/24"));
    QCOMPARE(named<QLabel>(screen, QStringLiteral("ownDomain"))->text(), QStringLiteral("Domain: demo"));
    QCOMPARE(named<QLabel>(screen, QStringLiteral("peerName"))->text(), QStringLiteral("0c3e7d52"));
    QCOMPARE(named<QLabel>(screen, QStringLiteral("pathBadge"))->text(), QStringLiteral("direct"));
    QCOMPARE(named<QLabel>(screen, QStringLiteral("peerRtt"))->text(), QStringLiteral("4 ms"));
    // Once a second: a few replies within a few seconds.
    const int asked = daemon.statusRequests();
    QTRY_VERIFY_WITH_TIMEOUT(daemon.statusRequests() > asked, 5000);

    // Stand-ins handed in directly: 60 seconds of a rising transfer.
    const auto start = std::chrono::steady_clock::now();
    // The total is 2000 times the square of the second, so the rate climbs steadily: 2000 bytes a
    // second in the first, 2000 * (3600 - 3481) = 238000 in the last. The times are passed in, so
    // a minute of history takes no waiting. A rate needs two replies, hence 61 of them for 60
    // seconds. From second 31 on the path is relayed.
    for (int second = 0; second <= 60; ++second) {
      const uint64_t bytes = uint64_t(second) * uint64_t(second) * 2000;
      screen->showStatus(standInStatus(bytes, bytes / 3, second > 30), start + std::chrono::seconds(second));
    }
    QCOMPARE(screen->plot()->samples(), ThroughputPlot::kSeconds);
    QCOMPARE(named<QLabel>(screen, QStringLiteral("pathBadge"))->text(), QStringLiteral("relayed"));
    shot(shell_->window, QStringLiteral("network-view"));

    // Off screen, no more requests.
    shell_->window->navigator().pop();
    QTRY_VERIFY(!screen->refreshing());
    QTest::qWait(300);  // a request sent just before may still be on its way
    const int stopped = daemon.statusRequests();
    // Longer than the view's interval of one second, so a timer still running would show up as a
    // changed count.
    QTest::qWait(1500);
    QCOMPARE(daemon.statusRequests(), stopped);
  }

  // The token endpoint fails; and the poll that never sees the row says so.
  void connectFailures() {
    FakeDaemon daemon;
    shell_ = makeShellWithStandIn(daemon);
    // Lets one route fail and then work: the first call gets a 401 with a message, each later one
    // a token.
    int tokenCalls = 0;
    shell_->server.route("GET", QStringLiteral("/auth/token"), [&tokenCalls](const ScriptedRequest&) {
      return ++tokenCalls == 1 ? ScriptedResponse{401, R"({"message":"token expired"})"}
                               : ScriptedResponse{200, R"({"access_token":"anchor-token-1"})"};
    });
    shell_->server.json(QStringLiteral("/rest/v1/public_domains"), rows({domainRow("demo", "us")}));
    HomeScreen* home = showHome();
    DomainList* list = home->domainList(true);
    QTRY_COMPARE(list->cards().size(), 1);
    QTRY_VERIFY(list->cards().first()->connectButton()->isEnabled());
    QTest::mouseClick(list->cards().first()->connectButton(), Qt::LeftButton);
    MessageDialog* failed = waitForDialog(shell_->window);
    QVERIFY(failed);
    QCOMPARE(failed->message(), QStringLiteral("Failed to connect to domain: Exception: token expired"));
    // The token comes first, so when it fails the daemon must not have received a command.
    QCOMPARE(daemon.requests(), 0);
    closeDialogs(shell_->window);

    // This time the token is given and the daemon accepts the start, but the test scripts no row
    // for public_skiv_details, so the poll runs to its end.
    QTest::mouseClick(list->cards().first()->connectButton(), Qt::LeftButton);
    // With a second of the controller's clock set to 100 ms, 30 of them pass in about 3 s. The
    // 30000 here is real time in milliseconds and leaves room for a slow run.
    MessageDialog* gaveUp = waitForDialog(shell_->window, 30000);
    QVERIFY(gaveUp);
    QVERIFY2(gaveUp->type() == DialogType::warning, qPrintable(gaveUp->message()));
    QVERIFY2(gaveUp->message().startsWith(QStringLiteral("The connection was not confirmed within 30 seconds")),
             qPrintable(gaveUp->message()));
    QVERIFY2(gaveUp->message().contains(QStringLiteral("so the tunnel was closed")), qPrintable(gaveUp->message()));
    QCOMPARE(daemon.lastType(), tolvar::IPC_STOP);
    QCOMPARE(home->statusCard()->connectionTitle(), QStringLiteral("Disconnected"));
    QVERIFY(!home->statusCard()->disconnectButton()->isVisible());
    QVERIFY(list->cards().first()->connectButton()->isEnabled());
  }

  // Sign-out with a tunnel up asks first; Cancel keeps both; confirming
  // stops the tunnel and only then signs out, so the next user never finds
  // the previous one's connection.
  void signOutDisconnectsFirst() {
    FakeDaemon daemon;
    shell_ = makeShellWithStandIn(daemon);
    shell_->server.json(QStringLiteral("/auth/token"), R"({"access_token":"anchor-token-1"})");
    shell_->server.json(QStringLiteral("/rest/v1/public_domains"), rows({domainRow("demo", "us")}));
    shell_->server.route("POST", QStringLiteral("/auth/v1/logout"),
                         [](const ScriptedRequest&) { return ScriptedResponse{204, {}}; });
    HomeScreen* home = showHome();
    DomainList* list = home->domainList(true);
    QTRY_COMPARE(list->cards().size(), 1);
    QTRY_VERIFY(list->cards().first()->connectButton()->isEnabled());
    QTest::mouseClick(list->cards().first()->connectButton(), Qt::LeftButton);
    // No row is scripted for the connection, so the question has to come up for a tunnel that is
    // merely accepted, not only for a confirmed one.
    QTRY_VERIFY_WITH_TIMEOUT(shell_->tolvar->state().tunnelUp, 10000);  // accepted, not yet confirmed

    auto* logout = named<QToolButton>(shell_->app->home(), QStringLiteral("logoutButton"));
    QTest::mouseClick(logout, Qt::LeftButton);
    MessageDialog* ask = waitForDialog(shell_->window);
    // The choice button is the one that confirms, whereas dialogOk stands for Cancel here; mixing
    // them up would turn the two halves of the test round.
    QVERIFY(ask && ask->choiceButton());
    QCOMPARE(ask->type(), DialogType::warning);
    QVERIFY2(ask->message().contains(QStringLiteral("demo")), qPrintable(ask->message()));
    QTest::mouseClick(named<QPushButton>(ask, QStringLiteral("dialogOk")), Qt::LeftButton);  // Cancel
    QTRY_VERIFY(!openDialog(shell_->window));
    QVERIFY(rootHomeScreen(*shell_));
    QVERIFY(shell_->tolvar->state().tunnelUp);
    QCOMPARE(daemon.lastType(), tolvar::IPC_START);

    QTest::mouseClick(logout, Qt::LeftButton);
    ask = waitForDialog(shell_->window);
    QVERIFY(ask && ask->choiceButton());
    QTest::mouseClick(ask->choiceButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(rootAuthScreen(*shell_), 10000);
    // By the time the sign-in screen is up the stop has already reached the daemon, which is the
    // order the test is about.
    QCOMPARE(daemon.lastType(), tolvar::IPC_STOP);
    QVERIFY(!shell_->tolvar->state().tunnelUp);
  }

  // A stop the daemon refuses keeps the user signed in, with the reason.
  void signOutStaysWhenTheTunnelCannotStop() {
    FakeDaemon daemon;
    shell_ = makeShellWithStandIn(daemon);
    shell_->server.json(QStringLiteral("/auth/token"), R"({"access_token":"anchor-token-1"})");
    shell_->server.json(QStringLiteral("/rest/v1/public_domains"), rows({domainRow("demo", "us")}));
    HomeScreen* home = showHome();
    DomainList* list = home->domainList(true);
    QTRY_COMPARE(list->cards().size(), 1);
    QTRY_VERIFY(list->cards().first()->connectButton()->isEnabled());
    QTest::mouseClick(list->cards().first()->connectButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(shell_->tolvar->state().tunnelUp, 10000);
    // Set only now, since a refusal in place earlier would turn down the start and leave no tunnel
    // to stop.
    daemon.setReply(tolvar::IPC_NACK, "R");
    QTest::mouseClick(named<QToolButton>(shell_->app->home(), QStringLiteral("logoutButton")), Qt::LeftButton);
    MessageDialog* ask = waitForDialog(shell_->window);
    QVERIFY(ask && ask->choiceButton());
    QTest::mouseClick(ask->choiceButton(), Qt::LeftButton);
    // The question before it is a warning and may still be open, so the test waits for the error
    // type and not just for a dialog.
    QTRY_VERIFY(openDialog(shell_->window) && openDialog(shell_->window)->type() == DialogType::error);
    QVERIFY(openDialog(shell_->window)->message().startsWith(QStringLiteral("Failed to disconnect from domain: ")));
    QVERIFY(rootHomeScreen(*shell_));
    QVERIFY(shell_->tolvar->state().tunnelUp);
  }

  // The screens at the sizes people's screens have: nothing cut off, the
  // two columns side by side with their tops aligned and their natural
  // height, the content centred. With SKIV_SHOTS_DIR set, a picture of each
  // screen at each size for the eye.
  void layoutAtEverySize() {
    FakeDaemon daemon;
    shell_ = makeShellWithStandIn(daemon);
    bool listed = false;
    shell_->server.json(QStringLiteral("/auth/token"), R"({"access_token":"anchor-token-1"})");
    shell_->server.json(QStringLiteral("/rest/v1/public_domains"),
                        rows({domainRow("demo", "us"), domainRow("berlin", "de"), domainRow("tokyo", "jp")}));
    shell_->server.json(QStringLiteral("/rest/v1/private_domains"), rows({domainRow("home-lab", "se")}));
    shell_->server.route("GET", QStringLiteral("/rest/v1/public_skiv_details"), [&listed](const ScriptedRequest&) {
      return ScriptedResponse{200, listed ? R"([{"id":"s1","name":"n","domain":"demo","region":"us"}])" : "[]"};
    });
    shell_->server.json(QStringLiteral("/rest/v1/public_portal_details"),
                        R"([{"id":"p1","user_id":"u","domain_id":"d","name":"gw-1","tag":"office","domain":"demo",)"
                        R"("region":"us","subnet":"10.0.0.0/16"},{"id":"p2","user_id":"u","domain_id":"d",)"
                        R"("name":"gw-2","tag":"lab","domain":"demo","region":"us","subnet":"10.0.0.0/16"}])");
    shell_->server.json(QStringLiteral("/rest/v1/public_portal_sessions"),
                        R"([{"id":"p1","cidr":"192.168.1.0/24","signature":"s","updated_at":"2025-01-01T00:00:00Z"}])");
    const QList<QSize> sizes{{800, 600}, {1280, 800}, {1920, 1080}, {2560, 1440}};
    auto sized = [](const QSize& size) { return QStringLiteral("%1x%2").arg(size.width()).arg(size.height()); };
    // Maps the widget's full rectangle into window coordinates, so a button that sticks out by a
    // single pixel counts as outside.
    auto inside = [this](QWidget* w) {
      const QRect r(w->mapTo(shell_->window, QPoint(0, 0)), w->size());
      return shell_->window->rect().contains(r);
    };
    // showHome isn't used here because it signs in at once, and the sign-in screen is to be
    // measured first.
    QVERIFY(showWindow(*shell_));
    for (const QSize& size : sizes) {
      shell_->window->resize(size);
      QTRY_COMPARE(shell_->window->size(), size);
      AuthScreen* auth = rootAuthScreen(*shell_);
      QVERIFY(auth);
      QWidget* login = named<QPushButton>(auth, QStringLiteral("loginButton"));
      QVERIFY2(login && inside(login), qPrintable(sized(size)));
      shot(shell_->window, QStringLiteral("signin-") + sized(size));
    }
    QVERIFY(shell_->signIn("alice"));
    HomeScreen* home = rootHomeScreen(*shell_);
    QVERIFY(home);
    QTRY_COMPARE(home->domainList(true)->cards().size(), 3);
    // A failed QVERIFY or QCOMPARE in here returns from the lambda, not from the test: the failure
    // is recorded, but the caller goes on to the next picture and size.
    auto checkHome = [&](const QSize& size) {
      const QString at = sized(size);
      auto* machine = named<QLabel>(home, QStringLiteral("machineHeading"));
      auto* list = named<QLabel>(home, QStringLiteral("listHeading"));
      QVERIFY(machine && list);
      QCOMPARE(machine->mapTo(home, QPoint(0, 0)).y(), list->mapTo(home, QPoint(0, 0)).y());
      DaemonStatusCard* status = home->statusCard();
      // The card may not be more than a pixel taller than its hint; a greater height means it was
      // stretched to fill the column.
      QVERIFY2(status->height() <= status->sizeHint().height() + 1, qPrintable(at));
      // Each heading's text starts where its column's cards visibly do.
      auto textLeft = [home](QLabel* label) { return label->mapTo(home, label->contentsRect().topLeft()).x(); };
      // A GlassCard's widget begins with room for its shadow, so the visible edge lies kShadowBlur
      // to the right of the widget's own left edge. Without this shift the comparison with the
      // heading would be off by that amount. The list must have a card on show, as first() needs a
      // list that isn't empty.
      auto boxLeft = [home](QWidget* holder) {
        return holder->findChild<GlassCard*>()->mapTo(home, QPoint(GlassCard::kShadowBlur, 0)).x();
      };
      QCOMPARE(textLeft(machine), boxLeft(status));
      QCOMPARE(textLeft(list), boxLeft(home->domainList(true)->shownCards().first()));
      // Centred means equal space on both sides. With a width of 1280, a left gap of 100 and a
      // right edge at 1181, the right gap is 99; the difference of 1 passes, which leaves room for
      // rounding.
      const int leftGap = machine->mapTo(home, QPoint(0, 0)).x();
      const int rightEdge = list->parentWidget()->mapTo(home, QPoint(list->parentWidget()->width(), 0)).x();
      QVERIFY2(std::abs(leftGap - (home->width() - rightEdge)) <= 2, qPrintable(at));
      for (DomainCard* card : home->domainList(true)->shownCards()) {
        QVERIFY2(inside(card->connectButton()), qPrintable(at));
      }
    };
    for (const QSize& size : sizes) {
      shell_->window->resize(size);
      QTRY_COMPARE(shell_->window->size(), size);
      QTest::qWait(50);
      checkHome(size);
      shot(shell_->window, QStringLiteral("home-public-") + sized(size));
      QTest::mouseClick(home->kindSwitch(), Qt::LeftButton);
      QVERIFY(settled(*home->pages(), 1));
      shot(shell_->window, QStringLiteral("home-private-") + sized(size));
      QTest::mouseClick(home->kindSwitch(), Qt::LeftButton);
      QVERIFY(settled(*home->pages(), 0));
    }
    // An empty search says so.
    QTest::keyClicks(home->search(), QStringLiteral("zzz"));
    QCOMPARE(home->domainList(true)->emptyText(),
             QStringLiteral("No domain matches the search and the selected regions."));
    home->search()->clear();
    QCOMPARE(home->domainList(true)->emptyText(), QString());

    // Small while the stand-in answers byte by byte: a large window's
    // frames under the sanitizers would stretch its reply past the 3-s
    // time-out of this test's clock.
    shell_->window->resize(sizes.first());
    DomainCard* demo = home->domainList(true)->cards().first();
    QTRY_VERIFY(demo->connectButton()->isEnabled());
    demo->connectToDomain();
    QTRY_VERIFY_WITH_TIMEOUT(shell_->tolvar->state().tunnelUp, 10000);
    listed = true;
    QTRY_COMPARE_WITH_TIMEOUT(home->statusCard()->connectionTitle(), QStringLiteral("Connected To"), 10000);
    QVERIFY(home->domainList(true)->cards().first()->isMarkedConnected());
    QVERIFY(!home->domainList(true)->cards().last()->isMarkedConnected());
    for (const QSize& size : sizes) {
      shell_->window->resize(size);
      QTRY_COMPARE(shell_->window->size(), size);
      QTest::qWait(50);
      checkHome(size);
      shot(shell_->window, QStringLiteral("home-connected-") + sized(size));
    }
    QTest::mouseClick(home->statusCard()->tile(true), Qt::LeftButton);
    auto* portals = named<PortalScreen>(shell_->window->navigator().top(), QStringLiteral("portalScreen"));
    QVERIFY(portals);
    QTRY_COMPARE(portals->cards().size(), 2);
    for (const QSize& size : sizes) {
      shell_->window->resize(size);
      QTRY_COMPARE(shell_->window->size(), size);
      shot(shell_->window, QStringLiteral("portals-") + sized(size));
    }
  }

  // Log entries read well: no trailing line feeds (blank lines), the time
  // each arrived, and the level told by colour once the codes are gone.
  void logEntriesReadWell() {
    DaemonLogModel model;
    // QDateTime takes this date and time as local time, and the expected text is local time as
    // well, so the result doesn't depend on the machine's time zone.
    const qint64 at = QDateTime(QDate(2026, 1, 2), QTime(13, 4, 5)).toMSecsSinceEpoch();
    // Entries and times go in pairs by position, and the second time is 1000 ms later, hence
    // 13:04:05 and 13:04:06. Line feeds are removed at the end only: the second entry keeps the
    // one between its lines, with \r\n turned into \n.
    model.follow({"INFO      Started daemon\n", "WARN      a\r\nERROR     b\n\n"}, {at, at + 1000});
    QCOMPARE(model.data(model.index(0, 0)).toString(), QStringLiteral("INFO      Started daemon"));
    QCOMPARE(model.data(model.index(1, 0)).toString(), QStringLiteral("WARN      a\nERROR     b"));
    QCOMPARE(model.data(model.index(0, 0), DaemonLogModel::TimeRole).toString(), QStringLiteral("13:04:05"));
    QCOMPARE(model.data(model.index(1, 0), DaemonLogModel::TimeRole).toString(), QStringLiteral("13:04:06"));
    const QColor plain(Qt::white);
    QCOMPARE(DaemonLogDelegate::colorOf(QStringLiteral("ERROR     x"), plain), kStateRed);
    QCOMPARE(DaemonLogDelegate::colorOf(QStringLiteral("WARN      x"), plain), kStateAmber);
    QCOMPARE(DaemonLogDelegate::colorOf(QStringLiteral("INFO      x"), plain), kStateGreen);
    QCOMPARE(DaemonLogDelegate::colorOf(QStringLiteral("  continued"), plain), plain);
    // Entries without times (an older caller) show none rather than wrong ones.
    model.follow({"x"});
    QCOMPARE(model.data(model.index(0, 0), DaemonLogModel::TimeRole).toString(), QString());
  }

  // The log model follows the controller's log by steps.
  void logModelSteps() {
    DaemonLogModel model;
    // These count rows, not signals. The range in a signal includes both ends, so rows 0 to 1 add
    // 1 - 0 + 1 = 2.
    int inserted = 0, removed = 0, resets = 0;
    connect(&model, &QAbstractItemModel::rowsInserted, this,
            [&](const QModelIndex&, int f, int l) { inserted += l - f + 1; });
    connect(&model, &QAbstractItemModel::rowsRemoved, this,
            [&](const QModelIndex&, int f, int l) { removed += l - f + 1; });
    connect(&model, &QAbstractItemModel::modelReset, this, [&] { ++resets; });
    model.follow({"a", "b"});
    model.follow({"a", "b", "c"});
    model.follow({"b", "c", "d"});  // bounded: one left the front
    QCOMPARE(model.entries(), (QStringList{"b", "c", "d"}));
    // Two rows at first, then c, then d make four. A model that rebuilt itself at each step could
    // end with the same entries, but not with these counts.
    QCOMPARE(inserted, 4);
    QCOMPARE(removed, 1);
    model.follow({});
    model.follow({"x"});
    QCOMPARE(model.entries(), QStringList{"x"});
    // Emptying the log and filling it with x cost one reset together, and the steps before them
    // none. A reset makes attached views drop their selection.
    QCOMPARE(resets, 1);
    QCOMPARE(model.rowCount(), 1);
    QCOMPARE(model.data(model.index(0, 0)).toString(), QStringLiteral("x"));
  }

 private:
  // Needs shell_ in place, and routes scripted beforehand so that the screen finds them when it
  // asks for its data. QVERIFY returns without a value when it fails, which a function returning a
  // pointer can't do, hence the lambdas. A failure in them is recorded, but the code after them
  // still runs.
  HomeScreen* showHome() {
    [&] { QVERIFY(showWindow(*shell_)); }();
    [&] { QVERIFY(shell_->signIn("alice")); }();
    return rootHomeScreen(*shell_);
  }
  // The controller with a harmless child for the daemon and IPC going to
  // `daemon`; time in units of 100 ms so the polls take a few seconds.
  static std::unique_ptr<ShellFixture> makeShellWithStandIn(FakeDaemon& daemon) {
    DaemonOptions options;
    options.useRunningDaemon = false;  // the stand-in answers on the port: the child is asked for by name
    options.port = daemon.port();
    options.program = QStringLiteral("/bin/sleep");
    options.arguments = QStringList{QStringLiteral("600")};
    options.timings.second = std::chrono::milliseconds(100);
    auto shell = std::make_unique<ShellFixture>(options);
    shell->server.json(
        QStringLiteral("/rest/v1/profiles"),
        R"([{"id":"alice","created_at":"2025-01-01T00:00:00Z","email":"a@b.cd","is_superuser":false,"mp":7200}])");
    shell->tolvar->startDaemon();
    // A test may click connect soon after, so the daemon counts as running before the fixture is
    // handed over.
    [&] { QTRY_VERIFY(shell->tolvar->state().isRunning); }();
    return shell;
  }

  // Some routes scripted on this fixture hold references to locals of the test that made it, so it
  // must not serve requests beyond that test.
  std::unique_ptr<ShellFixture> shell_;
};

// Creates the QApplication and runs the test slots in the order they are declared. As the Q_OBJECT
// class lives in a .cpp file, moc's output for it has to be included below the class.
QTEST_MAIN(HomeScreensTest)
#include "home_screens_test.moc"
