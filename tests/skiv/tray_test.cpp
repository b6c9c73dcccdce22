// The tray under Xvfb with a real tray (trayer) and a real daemon child:
// the icon, its tooltip and menu, the window hidden by its close button
// while the daemon runs on, a click on the icon bringing it back, and
// "Exit" ending the icon, the window and the daemon, in that order.

#include <QAction>
#include <QFile>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QTest>

#include <vector>

#include "fake_daemon.h"
#include "shell_fixture.h"
#include "skiv/components/dialog.h"
#include "skiv/app/tray_wrapper.h"
#include "tests/support/reserved_port.h"

using namespace skiv;
using skiv::testing::FakeDaemon;
using skiv::testing::ScriptedRequest;
using skiv::testing::ScriptedResponse;
using skiv::testing::ShellFixture;

namespace {

// A daemon on a port reserved for the rest of this process (the daemon takes
// the port it is told; a port found free and let go could be handed to
// another test meanwhile).
DaemonOptions realDaemon() {
  static std::vector<tolvar::testing::ReservedPort> held;
  held.emplace_back();
  DaemonOptions options = DaemonOptions::forPort(held.back().port());
  options.arguments << QStringLiteral("--no-tunnel");
  options.program = QStringLiteral(TOLVAR_DAEMON_PATH);
  return options;
}

bool processGone(qint64 pid) { return !QFile::exists(QStringLiteral("/proc/%1").arg(pid)); }

}  // namespace

class TrayTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() {
    // trayer needs a moment to claim the tray selection.
    QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 15000);
  }

  void closeHidesToTheTrayAndExitEndsAll() {
    ShellFixture shell(realDaemon());
    shell.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(shell.window));
    TrayWrapper tray(*shell.window, *shell.tolvar);
    QSignalSpy started(&tray, &TrayWrapper::daemonStartFinished);
    QSignalSpy exited(&tray, &TrayWrapper::exited);
    tray.setUp();
    QVERIFY(started.wait(10000));

    QSystemTrayIcon* icon = tray.trayIcon();
    QVERIFY(icon && icon->isVisible());
    QCOMPARE(icon->toolTip(), QStringLiteral("Tolvar Skiv: Not connected"));
    QList<QAction*> items;
    for (QAction* action : icon->contextMenu()->actions()) {
      if (!action->isSeparator()) items << action;
    }
    QCOMPARE(items.size(), 4);
    QCOMPARE(items[0]->objectName(), QStringLiteral("show"));
    QCOMPARE(items[0]->text(), QStringLiteral("Show"));
    QCOMPARE(items[1]->objectName(), QStringLiteral("connection"));
    QVERIFY(!items[1]->isEnabled());  // nothing connected yet: the home screen chooses
    QCOMPARE(items[2]->objectName(), QStringLiteral("startAtLogin"));
    QCOMPARE(items[2]->text(), QStringLiteral("Start at login"));
    QVERIFY(items[2]->isCheckable());
    QCOMPARE(items[3]->objectName(), QStringLiteral("exit"));
    QCOMPARE(items[3]->text(), QStringLiteral("Exit"));
    QVERIFY(items[0]->isEnabled() && items[3]->isEnabled());
    QAction* const showItem = items[0];
    QAction* const exitItem = items[3];

    QVERIFY(shell.tolvar->state().isRunning);
    const qint64 pid = shell.tolvar->state().process->processId();

    // The close button hides; the daemon runs on.
    QVERIFY(!shell.window->close());
    QVERIFY(shell.window);
    QVERIFY(!shell.window->isVisible());
    QVERIFY(icon->isVisible());
    QVERIFY(shell.tolvar->state().isRunning);
    QVERIFY(!processGone(pid));

    // A click on the icon brings the window back; another changes nothing.
    emit icon->activated(QSystemTrayIcon::Trigger);
    QTRY_VERIFY(shell.window->isVisible());
    emit icon->activated(QSystemTrayIcon::Trigger);
    QVERIFY(shell.window->isVisible());

    shell.window->hide();
    showItem->trigger();
    QTRY_VERIFY(shell.window->isVisible());

    // A minimised window is still "visible": the click restores it all the same.
    shell.window->showMinimized();
    QTRY_VERIFY(shell.window->isMinimized());
    emit icon->activated(QSystemTrayIcon::Trigger);
    QTRY_VERIFY(!shell.window->isMinimized() && shell.window->isVisible());

    exitItem->trigger();
    QCOMPARE(exited.count(), 1);
    QVERIFY(!tray.trayIcon());
    QVERIFY(!shell.tolvar->state().isRunning);
    QTRY_VERIFY(!shell.window);
    QTRY_VERIFY_WITH_TIMEOUT(processGone(pid), 10000);
  }

  // The icon, its tooltip and the menu follow the tunnel: connecting, up
  // but not confirmed, confirmed; the menu disconnects and connects again to
  // the same domain; "Exit" with a tunnel up asks first.
  void followsTheConnection() {
    FakeDaemon daemon;
    DaemonOptions options;
    options.port = daemon.port();
    options.program = QStringLiteral("/bin/sleep");
    options.arguments = QStringList{QStringLiteral("600")};
    options.timings.second = std::chrono::milliseconds(100);
    ShellFixture shell(options);
    bool listed = false;
    shell.server.route("GET", QStringLiteral("/rest/v1/public_skiv_details"), [&listed](const ScriptedRequest&) {
      return ScriptedResponse{200, listed ? R"([{"id":"s1","name":"n","domain":"demo","region":"us"}])" : "[]"};
    });
    shell.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(shell.window));
    TrayWrapper tray(*shell.window, *shell.tolvar);
    QStringList connects;
    tray.setConnectTo([&](const QString& name, const QString& region, bool isPublic) {
      connects << name;
      shell.tolvar->connect(QStringLiteral("t"), QStringLiteral("anchor-2"), name, region, isPublic, this,
                            [](Result<Done>) {});
    });
    QSignalSpy started(&tray, &TrayWrapper::daemonStartFinished);
    QSignalSpy exited(&tray, &TrayWrapper::exited);
    tray.setUp();
    QVERIFY(started.wait(10000));
    QSystemTrayIcon* icon = tray.trayIcon();
    const QImage idle = icon->icon().pixmap(32, 32).toImage();

    shell.tolvar->connect(QStringLiteral("t"), QStringLiteral("anchor-1"), QStringLiteral("demo"),
                          QStringLiteral("us"), true, this, [](Result<Done>) {});
    QTRY_COMPARE(icon->toolTip(), QStringLiteral("Tolvar Skiv: Tunnel up to demo, not confirmed"));
    QCOMPARE(tray.connectionAction()->text(), QStringLiteral("Disconnect from demo"));
    QVERIFY(tray.connectionAction()->isEnabled());
    QVERIFY(icon->icon().pixmap(32, 32).toImage() != idle);
    listed = true;
    QTRY_COMPARE(icon->toolTip(), QStringLiteral("Tolvar Skiv: Connected to demo"));

    tray.connectionAction()->trigger();  // disconnect
    QTRY_COMPARE(daemon.lastType(), tolvar::IPC_STOP);
    listed = false;
    QTRY_COMPARE(icon->toolTip(), QStringLiteral("Tolvar Skiv: Not connected"));
    QTRY_VERIFY(tray.connectionAction()->isEnabled());
    QCOMPARE(tray.connectionAction()->text(), QStringLiteral("Connect to demo"));
    QCOMPARE(icon->icon().pixmap(32, 32).toImage(), idle);
    tray.connectionAction()->trigger();  // the same domain again
    QCOMPARE(connects, QStringList{QStringLiteral("demo")});
    QTRY_VERIFY(shell.tolvar->state().tunnelUp);

    // "Exit" with the tunnel up: the window comes forward and asks.
    shell.window->hide();
    QAction* exit = icon->contextMenu()->findChild<QAction*>(QStringLiteral("exit"));
    if (!exit) {
      for (QAction* a : icon->contextMenu()->actions()) {
        if (a->objectName() == QStringLiteral("exit")) exit = a;
      }
    }
    QVERIFY(exit);
    exit->trigger();
    QTRY_VERIFY(shell.window->isVisible());
    MessageDialog* ask = shell.window->findChild<MessageDialog*>();
    QVERIFY(ask && ask->choiceButton());
    QVERIFY2(ask->message().contains(QStringLiteral("closes the tunnel")), qPrintable(ask->message()));
    QCOMPARE(exited.count(), 0);
    QTest::mouseClick(ask->choiceButton(), Qt::LeftButton);
    QCOMPARE(exited.count(), 1);
    QVERIFY(!shell.tolvar->state().isRunning);
  }

  // Without a tray a hidden window could never come back: close ends the
  // program instead. (Simulated by turning close-to-tray off, as setUp does.)
  void withoutATrayCloseEnds() {
    ShellFixture shell;
    shell.window->show();
    TrayWrapper tray(*shell.window, *shell.tolvar);
    QSignalSpy exited(&tray, &TrayWrapper::exited);
    shell.window->setCloseToTray(false);
    QVERIFY(shell.window->close());
    QCOMPARE(exited.count(), 1);
  }
};

QTEST_MAIN(TrayTest)
#include "tray_test.moc"
