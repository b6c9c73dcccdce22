// The home, portal and daemon screens against a scripted backend, for what
// a real one is not made to send on cue: regions in odd shapes, portals
// online and offline, a profile that fails, a token endpoint that fails,
// and the whole connect and disconnect as the screen sees it, with a
// stand-in daemon that accepts or refuses and client-node rows that come
// and go.

#include <QApplication>
#include <QLabel>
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
#include "skiv/components/domain_list.h"
#include "skiv/components/domain_region_filter.h"
#include "skiv/components/flag_emoji.h"
#include "skiv/components/portal_card.h"
#include "skiv/components/portal_tile.h"
#include "skiv/components/toggle_switch.h"
#include "skiv/components/tolvar_status_card.h"
#include "skiv/screens/daemon_log_model.h"
#include "skiv/screens/portal_screen.h"

using namespace skiv;
using namespace skiv::testing;

namespace {

QByteArray domainRow(const char* name, const char* region) {
  return QByteArray(R"({"id":"d-)") + name + R"(","created_at":"2025-01-01T00:00:00Z","kelm_id":"k","name":")" + name +
         R"(","subnet":"10.0.0.0/16","region":")" + region + R"(","kelm_host":"localhost","kelm_port":8883})";
}

QByteArray rows(std::initializer_list<QByteArray> items) {
  QByteArray out = "[";
  for (const QByteArray& item : items) out += (out.size() > 1 ? "," : "") + item;
  return out + "]";
}

QStringList names(const QList<DomainCard*>& cards) {
  QStringList out;
  for (const DomainCard* card : cards) out << card->domain().name;
  return out;
}

}  // namespace

class HomeScreensTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() { Theme::apply(*qApp, Theme::current()); }
  void cleanup() { shell_.reset(); }

  void flags_data() {
    QTest::addColumn<QString>("region");
    QTest::addColumn<QString>("flag");
    const QString germany = QString::fromStdU32String(U"\U0001F1E9\U0001F1EA");
    QTest::newRow("de") << "de" << germany;
    QTest::newRow("DE") << "DE" << germany;
    QTest::newRow("us") << "us" << QString::fromStdU32String(U"\U0001F1FA\U0001F1F8");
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

    QTest::mouseClick(home->regionFilter()->chip(QStringLiteral("DE")), Qt::LeftButton);
    QCOMPARE(names(list->shownCards()), (QStringList{"alps", "ohio"}));
    QTest::keyClicks(home->search(), QStringLiteral("O"));
    QCOMPARE(names(list->shownCards()), QStringList{"ohio"});
    home->search()->clear();
    for (const QString& code : {QStringLiteral("DEU"), QStringLiteral("US")}) {
      QTest::mouseClick(home->regionFilter()->chip(code), Qt::LeftButton);
    }
    QVERIFY(list->shownCards().isEmpty());
    // The same rows again from the refresh button: a new list, all regions again.
    QTest::mouseClick(named<QToolButton>(home, QStringLiteral("refreshButton")), Qt::LeftButton);
    QTRY_COMPARE(names(list->shownCards()), (QStringList{"berlin", "munich", "alps", "ohio"}));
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
    QCOMPARE(names(list->shownCards()), (QStringList{"berlin", "munich", "alps", "ohio"}));
  }

  // MP and portal counts, the help text, the 10-s reload (shortened here).
  void statusCardValues() {
    shell_ = std::make_unique<ShellFixture>(DaemonOptions{}, std::nullopt, 100);
    int profileReads = 0;
    shell_->server.route("GET", QStringLiteral("/rest/v1/profiles"), [&profileReads](const ScriptedRequest&) {
      ++profileReads;
      return ScriptedResponse{200, R"([{"id":"alice","created_at":"2025-01-01T00:00:00Z","email":"a@b.cd",)"
                                   R"("is_superuser":false,"mp":)" +
                                       QByteArray::number(100 + profileReads) + "}]"};
    });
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
    QTRY_COMPARE(home->statusCard()->connectionTitle(), QStringLiteral("......"));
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
    static const QRegularExpression uuid4(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    const QString anchorName = QString::fromStdString(start.anchor_name());
    QVERIFY2(uuid4.match(anchorName).hasMatch(), qPrintable(anchorName));

    listed = true;  // the anchor registers
    QTRY_COMPARE_WITH_TIMEOUT(home->statusCard()->connectionTitle(), QStringLiteral("Connected To"), 10000);
    QVERIFY(lookedUp.contains(QStringLiteral("name=eq.") + anchorName));
    QCOMPARE(home->statusCard()->connectedDomain(), QStringLiteral("demo"));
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
    QCOMPARE(home->statusCard()->connectionTitle(), QStringLiteral("......"));
    QTRY_COMPARE_WITH_TIMEOUT(home->statusCard()->connectionTitle(), QStringLiteral("Connected To"), 10000);
    QVERIFY(!openDialog(shell_->window));

    daemon.setReply(tolvar::IPC_ACK, "success");
    const int requests = daemon.requests();
    QTest::mouseClick(home->statusCard()->disconnectButton(), Qt::LeftButton);
    QTRY_COMPARE(daemon.requests(), requests + 1);
    QCOMPARE(daemon.lastType(), tolvar::IPC_STOP);
    listed = false;  // the anchor is gone
    QTRY_COMPARE_WITH_TIMEOUT(home->statusCard()->connectionTitle(), QStringLiteral("Disconnected"), 10000);
    for (DomainCard* card : list->cards()) QVERIFY(card->connectButton()->isEnabled());
    QVERIFY(!openDialog(shell_->window));
  }

  // The token endpoint fails; and the poll that never sees the row says so.
  void connectFailures() {
    FakeDaemon daemon;
    shell_ = makeShellWithStandIn(daemon);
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
    QCOMPARE(daemon.requests(), 0);
    closeDialogs(shell_->window);

    QTest::mouseClick(list->cards().first()->connectButton(), Qt::LeftButton);
    MessageDialog* gaveUp = waitForDialog(shell_->window, 30000);
    QVERIFY(gaveUp);
    QCOMPARE(gaveUp->type(), DialogType::warning);
    QVERIFY2(gaveUp->message().startsWith(QStringLiteral("The connection was not confirmed within 30 seconds.")),
             qPrintable(gaveUp->message()));
    QCOMPARE(home->statusCard()->connectionTitle(), QStringLiteral("Disconnected"));
    QVERIFY(list->cards().first()->connectButton()->isEnabled());
  }

  // The log model follows the controller's log by steps.
  void logModelSteps() {
    DaemonLogModel model;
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
    QCOMPARE(inserted, 4);
    QCOMPARE(removed, 1);
    model.follow({});
    model.follow({"x"});
    QCOMPARE(model.entries(), QStringList{"x"});
    QCOMPARE(resets, 1);
    QCOMPARE(model.rowCount(), 1);
    QCOMPARE(model.data(model.index(0, 0)).toString(), QStringLiteral("x"));
  }

 private:
  HomeScreen* showHome() {
    [&] { QVERIFY(showWindow(*shell_)); }();
    [&] { QVERIFY(shell_->signIn("alice")); }();
    return rootHomeScreen(*shell_);
  }
  // The controller with a harmless child for the daemon and IPC going to
  // `daemon`; time in units of 100 ms so the polls take a few seconds.
  static std::unique_ptr<ShellFixture> makeShellWithStandIn(FakeDaemon& daemon) {
    DaemonOptions options;
    options.port = daemon.port();
    options.program = QStringLiteral("/bin/sleep");
    options.arguments = QStringList{QStringLiteral("600")};
    options.timings.second = std::chrono::milliseconds(100);
    auto shell = std::make_unique<ShellFixture>(options);
    shell->server.json(
        QStringLiteral("/rest/v1/profiles"),
        R"([{"id":"alice","created_at":"2025-01-01T00:00:00Z","email":"a@b.cd","is_superuser":false,"mp":7200}])");
    shell->tolvar->startDaemon();
    [&] { QTRY_VERIFY(shell->tolvar->state().isRunning); }();
    return shell;
  }

  std::unique_ptr<ShellFixture> shell_;
};

QTEST_MAIN(HomeScreensTest)
#include "home_screens_test.moc"
