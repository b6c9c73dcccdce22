// Root: the GUI against a real tolvar-daemon that brings up its real tunnel
// (TUN device and full-tunnel rules) in a network namespace of this test's
// own, with the development stack (API server and broker) beside it and no
// portal online. The backend the GUI asks for confirmation is scripted and
// never lists the new anchor, so the confirmation times out (in a tenth of
// a second's "seconds"). Throughout, what the GUI shows is checked against
// the namespace: never "Disconnected" while the tunnel is up, Disconnect on
// offer while it is, and the tunnel gone once the GUI gives up.

#include <QApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "screen_driver.h"
#include "shell_fixture.h"
#include "skiv/app/theme.h"
#include "skiv/components/action_button.h"
#include "skiv/components/dialog.h"
#include "skiv/components/domain_card.h"
#include "skiv/components/domain_list.h"
#include "skiv/components/tolvar_status_card.h"
#include "skiv/screens/home_screen.h"

using namespace skiv;
using namespace skiv::testing;

namespace {

// A namespace with only its loopback up: the tunnel's adapter and routes,
// the stack's ports and the daemon's port 3000 touch nothing of the host.
bool enterOwnNetworkNamespace() {
  if (unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "this test needs root (CAP_SYS_ADMIN) for a network namespace: %s\n", std::strerror(errno));
    return false;
  }
  const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(socket, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ioctl(socket, SIOCSIFFLAGS, &ifr) == 0;
  ::close(socket);
  return up;
}

QString run(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program, arguments);
  if (!process.waitForFinished(10000)) return QStringLiteral("(no answer)");
  return QString::fromUtf8(process.readAll());
}

// The daemon's tunnel as the namespace has it.
struct TunnelState {
  bool device = false;  // the TUN adapter
  bool rules = false;   // the full tunnel's policy rules
  bool up() const { return device || rules; }
};

TunnelState tunnelState() {
  TunnelState state;
  state.device = run(QStringLiteral("ip"), {QStringLiteral("-o"), QStringLiteral("link")})
                     .contains(QRegularExpression(QStringLiteral(R"(^\d+: tolvar[:@])"),
                                                  QRegularExpression::MultilineOption));
  state.rules = run(QStringLiteral("ip"), {QStringLiteral("-4"), QStringLiteral("rule")})
                    .contains(QStringLiteral("lookup 29814"));
  return state;
}

// scripts/devstack in the namespace, fresh, on its default ports.
class Devstack {
 public:
  ~Devstack() {
    if (process_.state() != QProcess::NotRunning) {
      process_.terminate();  // the script stops the server and the broker
      if (!process_.waitForFinished(20000)) process_.kill();
      process_.waitForFinished(5000);
    }
  }

  bool start() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TOLVAR_DEVSERVER"), QStringLiteral(TOLVAR_DEVSERVER_PATH));
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(QStringLiteral(TOLVAR_DEVSTACK_SCRIPT),
                   {QStringLiteral("--state"), dir_.filePath(QStringLiteral("state")), QStringLiteral("--fresh")});
    const QDeadlineTimer deadline(120000);  // scrypt of the seeded users under the sanitizers
    while (!deadline.hasExpired() && process_.state() != QProcess::NotRunning) {
      process_.waitForReadyRead(200);
      output_ += QString::fromUtf8(process_.readAll());
      if (output_.contains(QStringLiteral("\nprivate-region: "))) return true;
    }
    return false;
  }

  // The value of a "name: value" line of the stack's greeting.
  QString value(const QString& name) const {
    const QRegularExpression line(QStringLiteral("^") + name + QStringLiteral(": (\\S+)$"),
                                  QRegularExpression::MultilineOption);
    return line.match(output_).captured(1);
  }
  QString output() const { return output_; }

 private:
  QTemporaryDir dir_;
  QProcess process_;
  QString output_;
};

}  // namespace

class LiveTunnelTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() {
    Theme::apply(*qApp, Theme::current());
    stack_ = std::make_unique<Devstack>();
    QVERIFY2(stack_->start(), qPrintable(stack_->output()));
    QVERIFY(!stack_->value(QStringLiteral("token")).isEmpty());
    QVERIFY(!tunnelState().up());
  }
  void cleanupTestCase() { stack_.reset(); }

  void unconfirmedTunnelIsNeverShownAsDisconnected() {
    DaemonOptions daemon = DaemonOptions::forPort(3000);
    daemon.program = QStringLiteral(TOLVAR_DAEMON_PATH);
    daemon.apiUrl = QUrl(stack_->value(QStringLiteral("api")));
    // A "second" of a tenth: the confirmation gives up after two real
    // seconds, while one IPC exchange (the anchor's start) may take a minute.
    daemon.timings.second = std::chrono::milliseconds(100);
    daemon.timings.pollEvery = 1;
    daemon.timings.pollLimit = 20;
    daemon.timings.replyTimeout = 600;
    daemon.timings.refreshEvery = 50;
    ShellFixture shell(daemon);
    shell.server.json(QStringLiteral("/auth/token"),
                      R"({"access_token":")" + stack_->value(QStringLiteral("token")).toUtf8() + R"("})");
    shell.server.json(QStringLiteral("/rest/v1/public_domains"),
                      R"([{"id":"d-demo","created_at":"2025-01-01T00:00:00Z","kelm_id":"k","name":"demo",)"
                      R"("subnet":"10.0.0.0/16","region":")" +
                          stack_->value(QStringLiteral("region")).toUtf8() +
                          R"(","kelm_host":"localhost","kelm_port":8883}])");
    QVERIFY(showWindow(shell));
    shell.tolvar->startDaemon();
    QTRY_VERIFY_WITH_TIMEOUT(shell.tolvar->state().logs.join(QString()).contains(QStringLiteral("Started daemon")),
                             30000);
    QVERIFY(shell.signIn("alice"));
    HomeScreen* home = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((home = rootHomeScreen(shell)), 20000);
    DomainList* list = home->domainList(true);
    QTRY_COMPARE_WITH_TIMEOUT(list->cards().size(), 1, 20000);
    DomainCard* demo = list->cards().first();
    QTRY_VERIFY_WITH_TIMEOUT(demo->connectButton()->isEnabled(), 20000);
    DaemonStatusCard* status = home->statusCard();
    QCOMPARE(status->connectionTitle(), QStringLiteral("Disconnected"));

    QTest::mouseClick(demo->connectButton(), Qt::LeftButton);
    // Sampled until the GUI has given up and the namespace has no tunnel.
    bool sawTunnel = false;
    bool sawDisconnectOffered = false;
    const QDeadlineTimer deadline(120000);
    while (!deadline.hasExpired()) {
      QTest::qWait(20);
      const QString title = status->connectionTitle();
      const bool offersDisconnect = status->disconnectButton()->isVisible();
      const TunnelState tunnel = tunnelState();
      if (tunnel.up()) {
        sawTunnel = true;
        QVERIFY2(title != QLatin1String("Disconnected"),
                 qPrintable(QStringLiteral("device %1 rules %2").arg(tunnel.device).arg(tunnel.rules)));
        // Once the daemon has taken the start, the way out is on offer,
        // until the GUI takes it itself when it gives up on confirmation.
        const TolvarState& gui = shell.tolvar->state();
        const bool stopping = gui.isBusy && !gui.connecting;
        if (gui.tunnelUp && !stopping) {
          QVERIFY2(offersDisconnect, qPrintable(title));
          sawDisconnectOffered = true;
        }
      } else if (sawTunnel && openDialog(shell.window) && title == QLatin1String("Disconnected")) {
        break;
      }
    }
    QVERIFY2(sawTunnel, qPrintable(shell.tolvar->state().logs.join(QString())));
    QVERIFY(sawDisconnectOffered);
    MessageDialog* gaveUp = openDialog(shell.window);
    QVERIFY(gaveUp);
    QCOMPARE(gaveUp->type(), DialogType::warning);
    QVERIFY2(gaveUp->message().contains(QStringLiteral("so the tunnel was closed")), qPrintable(gaveUp->message()));
    const TunnelState after = tunnelState();
    QVERIFY(!after.device && !after.rules);
    QVERIFY(!shell.tolvar->state().tunnelUp);
    QCOMPARE(status->connectionTitle(), QStringLiteral("Disconnected"));
    QVERIFY(!status->disconnectButton()->isVisible());
    QVERIFY(demo->connectButton()->isEnabled());
    shell.tolvar->stopDaemon();
    shell.tolvar->waitForExit(std::chrono::seconds(20));
  }

 private:
  std::unique_ptr<Devstack> stack_;
};

int main(int argc, char** argv) {
  // Before any thread exists: a namespace is entered by the calling thread
  // only, and the children started later inherit it.
  if (!enterOwnNetworkNamespace()) return 1;
  QApplication app(argc, argv);
  LiveTunnelTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "live_tunnel_test.moc"
