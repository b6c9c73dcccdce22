// The daemon controller against a real tolvar-daemon child on a free port,
// a scripted backend for the skiv details views, and a stand-in IPC port
// for the replies the real daemon never gives. Time runs in units of 200 ms
// instead of seconds, so the 3-s polls and their 30-s limit take a few
// seconds here.

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

#include "fake_daemon.h"
#include "scripted_http.h"
#include "skiv/backend/backend_client.h"
#include "skiv/daemon/ansi_colors.h"
#include "skiv/daemon/tolvar_notifier.h"
#include "test_env.h"
#include "tests/support/reserved_port.h"

using namespace skiv;
using skiv::testing::FakeDaemon;
using skiv::testing::ScriptedHttp;
using skiv::testing::ScriptedRequest;
using skiv::testing::ScriptedResponse;

namespace {

// Long enough that a tick delayed by a busy machine still lands in its slot.
constexpr int kUnitMs = 200;
const QByteArray kRow = R"([{"id":"skiv-1","user_id":"u-1","domain_id":"d-1","name":"anchor-1","domain":"demo",)"
                        R"("region":"us","subnet":"10.77.0.0/16"}])";

// A port for a daemon, which takes the port it is told: reserved for the
// rest of this process, so no other test can be handed it meanwhile.
quint16 freePort() {
  static std::vector<tolvar::testing::ReservedPort> held;
  held.emplace_back();
  return held.back().port();
}

bool processGone(qint64 pid) { return !QFile::exists(QStringLiteral("/proc/%1").arg(pid)); }

// The outcome of one asynchronous operation, waited for with a deadline.
template <typename T>
struct Outcome {
  std::optional<Result<T>> result;
  Callback<T> callback() {
    return [this](Result<T> r) { result = std::move(r); };
  }
  bool wait(int ms = 10000) {
    QElapsedTimer t;
    t.start();
    while (!result && t.elapsed() < ms) QTest::qWait(5);
    return result.has_value();
  }
  QString message() const { return result && !*result ? result->failure().message : QString(); }
};

}  // namespace

class DaemonControllerTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init() {
    QVERIFY(dir_.isValid());
    backend_ = std::make_unique<ScriptedHttp>();
    rowAfterMs_ = -1;
    backend_->route("GET", QStringLiteral("/rest/v1/public_skiv_details"), [this](const ScriptedRequest& r) {
      ++lookups_;
      lastName_ = r.url.query();
      const bool shown = rowAfterMs_ >= 0 && sinceConnect_.isValid() && sinceConnect_.elapsed() >= rowAfterMs_;
      return ScriptedResponse{200, shown ? kRow : QByteArray("[]")};
    });
    backend_->route("GET", QStringLiteral("/rest/v1/private_skiv_details"),
                    [](const ScriptedRequest&) { return ScriptedResponse{200, "[]"}; });
    lookups_ = 0;
    preferences_ = std::make_unique<Preferences>(skiv::testing::preferencesPath(dir_, QStringLiteral("p%1.json").arg(++run_)));
    client_ = std::make_unique<BackendClient>(BackendConfig{backend_->url(), QStringLiteral("anon")}, *preferences_);
  }
  void cleanup() {
    notifier_.reset();
    client_.reset();
    backend_.reset();
  }

  void stripsColours_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("plain");
    QTest::newRow("level name") << "\x1B[32mINFO\x1B[0m      Started daemon" << "INFO      Started daemon";
    QTest::newRow("bold and colour") << "\x1B[1;31mERROR\x1B[0m x" << "ERROR x";
    QTest::newRow("cursor movement") << "a\x1B[2Kb\x1B[10Ac" << "abc";
    QTest::newRow("not a sequence") << "[32m plain \x1B" << "[32m plain \x1B";
    QTest::newRow("no letter") << "\x1B[12;" << "\x1B[12;";
  }
  void stripsColours() {
    QFETCH(QString, text);
    QFETCH(QString, plain);
    QCOMPARE(stripAnsiColors(text), plain);
  }

  // Start, output without colours, no second process, stop, start anew.
  void startsAndStopsTheRealDaemon() {
    const quint16 port = freePort();
    make(DaemonOptions::forPort(port), QStringLiteral(TOLVAR_DAEMON_PATH));
    notifier_->startDaemon();
    QTRY_VERIFY_WITH_TIMEOUT(notifier_->state().isRunning, 10000);
    const QString started = QStringLiteral("Started daemon on 127.0.0.1:%1").arg(port);
    QTRY_VERIFY_WITH_TIMEOUT(notifier_->state().logs.join(QString()).contains(started), 10000);
    const QString all = notifier_->state().logs.join(QString());
    QVERIFY2(!all.contains(QChar(0x1B)), qPrintable(all));
    QVERIFY(all.contains(QStringLiteral("INFO")));

    const qint64 pid = notifier_->state().process->processId();
    notifier_->startDaemon();  // running already: nothing happens
    QCOMPARE(notifier_->state().process->processId(), pid);

    notifier_->stopDaemon();
    QVERIFY(!notifier_->state().isRunning);
    QVERIFY(!notifier_->state().anchorName);
    QTRY_VERIFY_WITH_TIMEOUT(processGone(pid), 10000);
    notifier_->stopDaemon();  // not running: nothing happens

    notifier_->startDaemon();
    QTRY_VERIFY_WITH_TIMEOUT(notifier_->state().isRunning, 10000);
    QVERIFY(notifier_->state().process->processId() != pid);
    notifier_->clearLogs();
    QVERIFY(notifier_->state().logs.isEmpty());
  }

  void startFailureIsOnlyLogged() {
    skiv::testing::LogCapture log;
    make(DaemonOptions::forPort(freePort()), dir_.filePath(QStringLiteral("no-such-daemon")));
    bool finished = false;
    notifier_->startDaemon([&finished] { finished = true; });
    QTRY_VERIFY(finished);
    QVERIFY(!notifier_->state().isRunning);
    QVERIFY(log.contains(QStringLiteral("Failed to start daemon")));
  }

  // The child's output: strict UTF-8 (a bad piece is reported, not shown),
  // colours removed, and at most maxLogEntries pieces kept; its end is seen.
  void outputIsStrictAndBounded() {
    skiv::testing::LogCapture log;
    DaemonOptions options;
    options.program = QStringLiteral("/bin/sh");
    options.arguments = QStringList{QStringLiteral("-c"),
                                    QStringLiteral("printf '\\377\\376'; sleep 0.2; "
                                                   "for i in 1 2 3 4 5; do printf '\\033[33mWARN\\033[0m line %s' $i; "
                                                   "sleep 0.05; done")};
    options.maxLogEntries = 3;
    make(options, QString());
    notifier_->startDaemon();
    QTRY_VERIFY_WITH_TIMEOUT(notifier_->state().logs.join(QString()).contains(QStringLiteral("line 5")), 10000);
    QVERIFY(log.contains(QStringLiteral("not valid UTF-8")));
    const QStringList logs = notifier_->state().logs;
    QVERIFY(logs.size() <= 3);
    QVERIFY(!logs.join(QString()).contains(QStringLiteral("line 1")));
    for (const QString& entry : logs) {
      QVERIFY2(!entry.contains(QChar(0xFFFD)) && !entry.contains(QChar(0x1B)), qPrintable(entry));
    }
    QVERIFY(logs.last().startsWith(QStringLiteral("WARN line")));
    // The child ended by itself: the state no longer says it runs.
    QTRY_VERIFY_WITH_TIMEOUT(!notifier_->state().isRunning, 10000);
    QVERIFY(!notifier_->state().process);
  }

  // The texts of connect and disconnect, against the real daemon and the
  // stand-in. Every row starts from a fresh controller.
  void connectAndDisconnectTexts() {
    // Not running. The daemon runs without a tunnel: this machine's network
    // stays as it is.
    DaemonOptions withoutTunnel = DaemonOptions::forPort(freePort());
    withoutTunnel.arguments << QStringLiteral("--no-tunnel");
    make(withoutTunnel, QStringLiteral(TOLVAR_DAEMON_PATH));
    Outcome<Done> notRunning;
    notifier_->connect(QStringLiteral("token"), QStringLiteral("anchor-1"), QStringLiteral("demo"),
                       QStringLiteral("us"), true, this, notRunning.callback());
    QVERIFY(notRunning.wait());
    QCOMPARE(notRunning.message(),
             QStringLiteral("Failed to connect: Exception: Daemon is not running, or already connected"));
    QVERIFY(!notifier_->state().isBusy);
    QCOMPARE(preferences_->value(QStringLiteral("anchorName")).toString(), QStringLiteral("anchor-1"));
    QCOMPARE(preferences_->value(QStringLiteral("public")).toBool(), true);

    // The real daemon refuses to start a tunnel it does not have.
    notifier_->startDaemon();
    QTRY_VERIFY_WITH_TIMEOUT(notifier_->state().logs.join(QString()).contains(QStringLiteral("Started daemon")), 10000);
    Outcome<Done> refused;
    notifier_->connect(QStringLiteral("token"), QStringLiteral("anchor-2"), QStringLiteral("demo"),
                       QStringLiteral("us"), true, this, refused.callback());
    QVERIFY(refused.wait());
    QCOMPARE(refused.message(), QStringLiteral("Failed to connect: Exception: client tunnel is not available in "
                                               "this daemon"));
    QVERIFY(!notifier_->state().isBusy);

    Outcome<Done> notConnected;
    notifier_->disconnect(this, notConnected.callback());
    QVERIFY(notifier_->state().isBusy);
    // Busy: the next one is refused unwrapped, the one after that wrapped.
    Outcome<Done> busy;
    notifier_->disconnect(this, busy.callback());
    Outcome<Done> busyConnect;
    notifier_->connect(QStringLiteral("t"), QStringLiteral("other"), QStringLiteral("d"), QStringLiteral("r"),
                       false, this, busyConnect.callback());
    QVERIFY(notConnected.wait() && busy.wait() && busyConnect.wait());
    QCOMPARE(notConnected.message(),
             QStringLiteral("Failed to disconnect: Exception: Daemon is not running, or not connected"));
    QCOMPARE(busy.message(), QStringLiteral("Daemon is busy, please wait for it to finish"));
    QCOMPARE(busyConnect.message(),
             QStringLiteral("Failed to connect: Exception: Daemon is busy, please wait for it to finish"));
    QCOMPARE(notifier_->state().anchorName, std::optional<QString>(QStringLiteral("anchor-2")));
    // The disconnect's poll finds no row and ends the busy state.
    QTRY_VERIFY_WITH_TIMEOUT(!notifier_->state().isBusy, 10000);
  }

  void standInReplies_data() {
    QTest::addColumn<int>("behaviour");
    QTest::addColumn<int>("replyType");
    QTest::addColumn<bool>("disconnecting");
    QTest::addColumn<QString>("message");
    using B = FakeDaemon::Behaviour;
    QTest::newRow("ack in single bytes") << int(B::replyInPieces) << int(tolvar::IPC_ACK) << false << QString();
    QTest::newRow("start refused") << int(B::replyInPieces) << int(tolvar::IPC_NACK) << false
                                   << "Failed to connect: Exception: R";
    QTest::newRow("stop refused") << int(B::replyInPieces) << int(tolvar::IPC_NACK) << true
                                  << "Failed to disconnect: Exception: Failed to disconnect: R";
    QTest::newRow("closed without reply") << int(B::closeWithoutReply) << 0 << false
                                          << "Failed to connect: Exception: Socket closed prematurely";
    QTest::newRow("no reply") << int(B::silent) << 0 << false << "Failed to connect: Exception: IPC response timeout";
    QTest::newRow("stop ack in single bytes") << int(B::replyInPieces) << int(tolvar::IPC_ACK) << true << QString();
  }
  void standInReplies() {
    QFETCH(int, behaviour);
    QFETCH(int, replyType);
    QFETCH(bool, disconnecting);
    QFETCH(QString, message);
    FakeDaemon daemon;
    daemon.setBehaviour(FakeDaemon::Behaviour(behaviour));
    if (replyType) daemon.setReply(tolvar::MessageType(replyType), "R");
    runStandIn(daemon);
    if (disconnecting) {
      // Connected as the backend says: the row is there.
      rowAfterMs_ = 0;
      sinceConnect_.start();
      Outcome<Done> fetched;
      notifier_->fetchState(true, this, fetched.callback());
      QVERIFY(fetched.wait() && *fetched.result);
      QVERIFY(notifier_->state().isConnected);
      QCOMPARE(notifier_->state().domain, std::optional<QString>(QStringLiteral("demo")));
    }
    Outcome<Done> outcome;
    if (disconnecting) {
      notifier_->disconnect(this, outcome.callback());
    } else {
      notifier_->connect(QStringLiteral("token"), QStringLiteral("anchor-1"), QStringLiteral("demo"),
                         QStringLiteral("us"), true, this, outcome.callback());
    }
    QVERIFY(outcome.wait());
    QCOMPARE(daemon.requests(), 1);
    QCOMPARE(daemon.lastType(), disconnecting ? tolvar::IPC_STOP : tolvar::IPC_START);
    if (message.isEmpty()) {
      QVERIFY2(outcome.result->ok(), qPrintable(outcome.message()));
    } else {
      QCOMPARE(outcome.message(), message);
    }
  }

  // A row that shows up 7 s after connect is seen at the 9-s tick.
  void pollSeesTheRowAtTheNextTick() {
    FakeDaemon daemon;
    runStandIn(daemon);
    rowAfterMs_ = 7 * kUnitMs;
    QVERIFY(connectAndStartTheClock());
    QVERIFY(notifier_->state().isBusy);
    QVERIFY(!notifier_->state().isConnected);
    QTRY_VERIFY_WITH_TIMEOUT(notifier_->state().isConnected, 10000);
    QVERIFY2(sinceConnect_.elapsed() >= 9 * kUnitMs, qPrintable(QString::number(sinceConnect_.elapsed()) + " lookups " + QString::number(lookups_)));
    QCOMPARE(lookups_, 3);  // ticks 3, 6 and 9
    QVERIFY(!notifier_->state().isBusy);
    QCOMPARE(notifier_->state().anchorID, std::optional<QString>(QStringLiteral("skiv-1")));
    QCOMPARE(notifier_->state().region, std::optional<QString>(QStringLiteral("us")));
    QVERIFY(lastName_.contains(QStringLiteral("name=eq.anchor-1")));
  }

  // A row that never shows up: the poll gives up at the first tick after
  // 30 whole seconds, at 33, still disconnected.
  void pollGivesUpAfterTheLimit() {
    FakeDaemon daemon;
    runStandIn(daemon);
    QVERIFY(connectAndStartTheClock());
    QTRY_VERIFY_WITH_TIMEOUT(!notifier_->state().isBusy, 30000);
    // More than 30 whole units: at the 33 tick, or at the 30 one when a
    // busy machine delayed it past 31.
    QVERIFY(sinceConnect_.elapsed() >= 31 * kUnitMs);
    QVERIFY(!notifier_->state().isConnected);
    QVERIFY2(lookups_ == 10 || lookups_ == 11, qPrintable(QString::number(lookups_)));
    // The daemon had accepted the start: the unconfirmed tunnel is closed
    // rather than left holding this machine's traffic.
    QCOMPARE(daemon.requests(), 2);
    QCOMPARE(daemon.lastType(), tolvar::IPC_STOP);
    QVERIFY(!notifier_->state().tunnelUp);
  }

  // Once the daemon accepted a start, Disconnect is taken at once, even
  // while the backend has not confirmed the connection yet.
  void acceptedStartCanBeStoppedBeforeConfirmation() {
    FakeDaemon daemon;
    runStandIn(daemon);
    QVERIFY(connectAndStartTheClock());
    QVERIFY(notifier_->state().isBusy && notifier_->state().connecting);
    QVERIFY(notifier_->state().tunnelUp);
    QCOMPARE(notifier_->state().tunnelDomain, std::optional<QString>(QStringLiteral("demo")));
    // A second connect is refused while the tunnel is up.
    Outcome<Done> second;
    notifier_->connect(QStringLiteral("t"), QStringLiteral("anchor-2"), QStringLiteral("lab"), QStringLiteral("eu"),
                       true, this, second.callback());
    QVERIFY(second.wait());
    QVERIFY(second.message().startsWith(QStringLiteral("Failed to connect: Exception: ")));
    Outcome<Done> stopped;
    notifier_->disconnect(this, stopped.callback());
    QVERIFY(stopped.wait());
    QVERIFY2(stopped.result->ok(), qPrintable(stopped.message()));
    QCOMPARE(daemon.lastType(), tolvar::IPC_STOP);
    QVERIFY(!notifier_->state().tunnelUp && !notifier_->state().connecting);
    // The disconnect's poll finds no row and ends the busy state; the
    // abandoned connect poll says nothing.
    QSignalSpy gaveUp(notifier_.get(), &TolvarNotifier::pollGaveUp);
    QTRY_VERIFY_WITH_TIMEOUT(!notifier_->state().isBusy, 10000);
    QVERIFY(gaveUp.isEmpty());
  }

  // An unconfirmed tunnel that the daemon will not stop stays shown as up,
  // and Disconnect stays offered until the daemon says it is down.
  void unconfirmedTunnelTheDaemonKeepsStaysUp() {
    FakeDaemon daemon;
    runStandIn(daemon);
    QSignalSpy gaveUp(notifier_.get(), &TolvarNotifier::pollGaveUp);
    QVERIFY(connectAndStartTheClock());
    daemon.setReply(tolvar::IPC_NACK, "R");
    QTRY_VERIFY_WITH_TIMEOUT(gaveUp.size() == 1, 30000);
    QCOMPARE(gaveUp.first().first().toBool(), true);
    QCOMPARE(daemon.lastType(), tolvar::IPC_STOP);
    QVERIFY(notifier_->state().tunnelUp);
    QVERIFY(!notifier_->state().isBusy && !notifier_->state().isConnected);
    Outcome<Done> refused;
    notifier_->disconnect(this, refused.callback());
    QVERIFY(refused.wait());
    QCOMPARE(refused.message(), QStringLiteral("Failed to disconnect: Exception: Failed to disconnect: R"));
    QVERIFY(notifier_->state().tunnelUp);
    QTRY_VERIFY_WITH_TIMEOUT(!notifier_->state().isBusy, 30000);
    daemon.setReply(tolvar::IPC_ACK, "success");
    Outcome<Done> stopped;
    notifier_->disconnect(this, stopped.callback());
    QVERIFY(stopped.wait() && stopped.result->ok());
    QVERIFY(!notifier_->state().tunnelUp);
  }

  // The daemon that ends takes its tunnel with it.
  void tunnelEndsWithTheDaemon() {
    FakeDaemon daemon;
    runStandIn(daemon);
    QVERIFY(connectAndStartTheClock());
    QVERIFY(notifier_->state().tunnelUp);
    notifier_->stopDaemon();
    QVERIFY(!notifier_->state().tunnelUp);
  }

  // What connect stores is what the next run starts from.
  void preferencesRoundTrip() {
    {
      FakeDaemon daemon;
      runStandIn(daemon);
      Outcome<Done> outcome;
      notifier_->connect(QStringLiteral("token"), QStringLiteral("anchor-1"), QStringLiteral("demo"),
                         QStringLiteral("us"), true, this, outcome.callback());
      QVERIFY(outcome.wait() && *outcome.result);
      notifier_.reset();
    }
    QCOMPARE(Preferences(preferences_->path()).value(QStringLiteral("anchorName")).toString(),
             QStringLiteral("anchor-1"));
    rowAfterMs_ = 0;
    sinceConnect_.start();
    Preferences reread(preferences_->path());
    TolvarNotifier next(options(DaemonOptions::forPort(freePort())), reread, client_->rest());
    QVERIFY(next.state().isBusy);
    QCOMPARE(next.state().anchorName, std::optional<QString>(QStringLiteral("anchor-1")));
    QCOMPARE(next.state().isPublic, std::optional<bool>(true));
    QTRY_VERIFY_WITH_TIMEOUT(next.state().isConnected && !next.state().isBusy, 10000);
    // The 5-s refresh keeps looking.
    const int seen = lookups_;
    QTRY_VERIFY_WITH_TIMEOUT(lookups_ > seen, 10000);

    // Only a name, no flag: nothing to look up.
    Preferences partial(dir_.filePath(QStringLiteral("partial.json")));
    QVERIFY(partial.setValue(QStringLiteral("anchorName"), QStringLiteral("anchor-1")));
    TolvarNotifier idle(options(DaemonOptions::forPort(freePort())), partial, client_->rest());
    QVERIFY(!idle.state().isBusy && !idle.state().isConnected && !idle.state().anchorName);
  }

  // A daemon that already answers on the port (the system service) is used
  // and never started; its log is the journal follower's output, or, for a
  // user who may not read the journal, a line saying where it is.
  void usesTheDaemonThatAlreadyAnswers_data() {
    QTest::addColumn<bool>("mayRead");
    QTest::addColumn<QString>("logged");
    QTest::newRow("may read the journal") << true << "a line of the journal";
    QTest::newRow("may not") << false << "journalctl -u tolvar-daemon -f";
  }
  void usesTheDaemonThatAlreadyAnswers() {
    QFETCH(bool, mayRead);
    QFETCH(QString, logged);
    FakeDaemon daemon;
    DaemonOptions base;
    base.port = daemon.port();
    base.useRunningDaemon = true;
    base.mayReadServiceLog = mayRead;
    base.serviceLog = QStringList{QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                                  QStringLiteral("echo 'a line of the journal'; exec sleep 600")};
    make(base, dir_.filePath(QStringLiteral("no-such-daemon")));  // a child would fail to start
    notifier_->startDaemon();
    QTRY_VERIFY_WITH_TIMEOUT(notifier_->state().isRunning, 10000);
    QVERIFY(notifier_->state().isService);
    QVERIFY(notifier_->state().process == nullptr);
    QVERIFY2(notifier_->state().daemonWhere.startsWith(QStringLiteral("System service tolvar-daemon")),
             qPrintable(notifier_->state().daemonWhere));
    QTRY_VERIFY_WITH_TIMEOUT(notifier_->state().logs.join(QString()).contains(logged), 10000);
    QCOMPARE(daemon.requests(), 0);  // looking sent no command

    // Letting go ends the follower and leaves the service alone.
    notifier_->stopDaemon();
    QVERIFY(!notifier_->state().isRunning && !notifier_->state().isService);
    QTRY_VERIFY_WITH_TIMEOUT(runningChildren() == 0, 10000);
    QCOMPARE(daemon.requests(), 0);
  }

  // Nothing on the port (a build tree, no service): the child, as ever.
  void startsItsChildWhereNoDaemonAnswers() {
    DaemonOptions base = DaemonOptions::forPort(freePort());
    base.useRunningDaemon = true;
    make(base, QStringLiteral(TOLVAR_DAEMON_PATH));
    notifier_->startDaemon();
    QTRY_VERIFY_WITH_TIMEOUT(notifier_->state().isRunning, 10000);
    QVERIFY(!notifier_->state().isService);
    QVERIFY(notifier_->state().process != nullptr);
    QCOMPARE(notifier_->state().daemonWhere, QStringLiteral("Started by this app: %1").arg(TOLVAR_DAEMON_PATH));
    notifier_->stopDaemon();
    notifier_->waitForExit(std::chrono::milliseconds(10000));
    QCOMPARE(runningChildren(), 0);
  }

  void toJsonHoldsTheAnchorName() {
    TolvarState state;
    state.anchorName = QStringLiteral("a-1");
    QCOMPARE(QJsonDocument(state.toJson()).toJson(QJsonDocument::Compact), QByteArray(R"({"anchorName":"a-1"})"));
  }

 private:
  DaemonOptions options(DaemonOptions base) {
    base.timings.second = std::chrono::milliseconds(kUnitMs);
    base.apiUrl = QUrl(QStringLiteral("http://127.0.0.1:1"));
    return base;
  }
  void make(DaemonOptions base, const QString& program) {
    if (!program.isEmpty()) base.program = program;
    notifier_ = std::make_unique<TolvarNotifier>(options(std::move(base)), *preferences_, client_->rest());
  }
  // A long-lived harmless child stands for the daemon; IPC goes to `daemon`.
  // Connects anchor-1; the poll starts as connect returns, and so does the
  // clock the row's appearance is measured by.
  bool connectAndStartTheClock() {
    Outcome<Done> outcome;
    notifier_->connect(QStringLiteral("token"), QStringLiteral("anchor-1"), QStringLiteral("demo"),
                       QStringLiteral("us"), true, this, [this, &outcome](Result<Done> r) {
                         sinceConnect_.start();
                         outcome.result = std::move(r);
                       });
    return outcome.wait() && *outcome.result;
  }

  int runningChildren() const {
    int running = 0;
    for (const QProcess* process : notifier_->findChildren<QProcess*>()) {
      if (process->state() != QProcess::NotRunning) ++running;
    }
    return running;
  }

  // The stand-in answers on the port, so the child is asked for by name.
  void runStandIn(FakeDaemon& daemon) {
    DaemonOptions base;
    base.useRunningDaemon = false;
    base.port = daemon.port();
    base.program = QStringLiteral("/bin/sleep");
    base.arguments = QStringList{QStringLiteral("600")};
    make(base, QString());
    notifier_->startDaemon();
    QTRY_VERIFY_WITH_TIMEOUT(notifier_->state().isRunning, 10000);
  }

  QTemporaryDir dir_;
  int run_ = 0;
  std::unique_ptr<ScriptedHttp> backend_;
  std::unique_ptr<Preferences> preferences_;
  std::unique_ptr<BackendClient> client_;
  std::unique_ptr<TolvarNotifier> notifier_;
  QElapsedTimer sinceConnect_;
  qint64 rowAfterMs_ = -1;
  int lookups_ = 0;
  QString lastName_;
};

QTEST_GUILESS_MAIN(DaemonControllerTest)
#include "daemon_controller_test.moc"
