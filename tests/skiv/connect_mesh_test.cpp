// A click on connect carries this machine into the mesh: run by the
// end-to-end test (tests/e2e) inside a client namespace of the demo domain,
// against its development stack, with a real daemon and its real tunnel.
// The demo's LAN page then comes through the portal; a click on disconnect
// brings the cards back to connectable and the LAN out of reach.
//   TOLVAR_E2E_BACKEND   the stack's URL (backend and API server)
//   TOLVAR_E2E_ANON_KEY  its anonymous key
//   TOLVAR_E2E_PASSWORD  the demo user's password
//   TOLVAR_E2E_PAGE      the LAN page's URL
//   TOLVAR_E2E_TEXT      what the page reads

#include <QApplication>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>
#include <QToolButton>

#include <memory>
#include <optional>

#include "screen_driver.h"
#include "shell_fixture.h"
#include "skiv/app/theme.h"
#include "skiv/components/action_button.h"
#include "skiv/components/domain_card.h"
#include "skiv/components/domain_list.h"
#include "skiv/components/tolvar_status_card.h"
#include "skiv/components/throughput_plot.h"
#include "skiv/screens/home_screen.h"
#include "skiv/screens/network_screen.h"

using namespace skiv;
using namespace skiv::testing;

namespace {

QString env(const char* name) { return qEnvironmentVariable(name); }

// The page's body, or what went wrong.
QString fetch(const QUrl& url) {
  QNetworkAccessManager network;
  QNetworkRequest request(url);
  request.setTransferTimeout(3000);
  std::unique_ptr<QNetworkReply> reply(network.get(request));
  if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 5000)) return QStringLiteral("(no answer)");
  if (reply->error() != QNetworkReply::NoError) return QStringLiteral("(error) ") + reply->errorString();
  return QString::fromUtf8(reply->readAll()).trimmed();
}

}  // namespace

class ConnectMeshTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() {
    if (env("TOLVAR_E2E_BACKEND").isEmpty()) QSKIP("run by tests/e2e/mesh_e2e_test.sh inside the demo's namespaces");
    Theme::apply(*qApp, Theme::current());
  }

  void connectCarriesTheLanPageAndDisconnectEndsIt() {
    DaemonOptions daemon = DaemonOptions::forPort(3000);
    daemon.program = QStringLiteral(TOLVAR_DAEMON_PATH);
    ShellFixture shell(daemon, BackendTarget{QUrl(env("TOLVAR_E2E_BACKEND")), env("TOLVAR_E2E_ANON_KEY")});
    QVERIFY(showWindow(shell));
    shell.tolvar->startDaemon();
    QTRY_VERIFY_WITH_TIMEOUT(shell.tolvar->state().logs.join(QString()).contains(QStringLiteral("Started daemon")),
                             20000);

    std::optional<Result<SessionPtr>> session;
    shell.backend->auth().signInWithPassword(QStringLiteral("demo@tolvar.test"), env("TOLVAR_E2E_PASSWORD"),
                                             shell.window, [&](Result<SessionPtr> r) { session = std::move(r); });
    QVERIFY(QTest::qWaitFor([&] { return session.has_value(); }, 20000) && session->ok());
    HomeScreen* home = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((home = rootHomeScreen(shell)), 20000);
    DomainList* list = home->domainList(true);
    DomainCard* demo = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT([&] {
      for (DomainCard* card : list->cards()) {
        if (card->domain().name == QLatin1String("demo")) demo = card;
      }
      return demo && demo->connectButton()->isEnabled();
    }(), 20000);

    const QUrl page(env("TOLVAR_E2E_PAGE"));
    QTest::mouseClick(demo->connectButton(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(home->statusCard()->connectionTitle(), QStringLiteral("Connected To"), 40000);
    if (MessageDialog* dialog = openDialog(shell.window)) QFAIL(qPrintable(dialog->message()));
    shot(shell.window, QStringLiteral("home-connected"));
    QString body;
    QVERIFY2(QTest::qWaitFor([&] { return (body = fetch(page)) == env("TOLVAR_E2E_TEXT"); }, 30000),
             qPrintable(body));
    // The daemon's status: the card shows the overlay address, and the
    // network view the tether to the portal, direct, with its round trip,
    // and the page's bytes on the plot.
    QTRY_VERIFY_WITH_TIMEOUT(!home->statusCard()->overlayAddress().isEmpty(), 20000);
    QTest::mouseClick(named<QToolButton>(home, QStringLiteral("networkButton")), Qt::LeftButton);
    auto* network = named<NetworkScreen>(shell.window->navigator().top(), QStringLiteral("networkScreen"));
    QVERIFY(network);
    QTRY_VERIFY_WITH_TIMEOUT(network->findChild<QLabel*>(QStringLiteral("pathBadge")) &&
                                 network->findChild<QLabel*>(QStringLiteral("pathBadge"))->text() == "direct",
                             20000);
    QTRY_VERIFY_WITH_TIMEOUT(network->findChild<QLabel*>(QStringLiteral("peerRtt"))->text().endsWith(" ms"), 20000);
    for (int i = 0; i < 3; ++i) (void)fetch(page);
    QTRY_VERIFY_WITH_TIMEOUT(network->plot()->samples() >= 3, 20000);
    shot(shell.window, QStringLiteral("network-view-demo"));
    shell.window->navigator().pop();

    QTest::mouseClick(home->statusCard()->disconnectButton(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(home->statusCard()->connectionTitle(), QStringLiteral("Disconnected"), 40000);
    QTRY_VERIFY_WITH_TIMEOUT(demo->connectButton()->isEnabled(), 20000);
    QVERIFY(fetch(page) != env("TOLVAR_E2E_TEXT"));
  }
};

QTEST_MAIN(ConnectMeshTest)
#include "connect_mesh_test.moc"
