// The tray under Xvfb with a real tray (trayer) and a real daemon child:
// the icon, its tooltip and menu, the window hidden by its close button
// while the daemon runs on, a click on the icon bringing it back, and
// "Exit" ending the icon, the window and the daemon, in that order.

#include <QAction>
#include <QFile>
#include <QMenu>
#include <QProcess>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QTest>

#include <vector>

#include "shell_fixture.h"
#include "skiv/app/tray_wrapper.h"
#include "tests/support/reserved_port.h"

using namespace skiv;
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
    QCOMPARE(icon->toolTip(), QStringLiteral("Tolvar Skiv"));
    const QList<QAction*> items = icon->contextMenu()->actions();
    QCOMPARE(items.size(), 2);
    QCOMPARE(items[0]->objectName(), QStringLiteral("show"));
    QCOMPARE(items[0]->text(), QStringLiteral("Show"));
    QCOMPARE(items[1]->objectName(), QStringLiteral("exit"));
    QCOMPARE(items[1]->text(), QStringLiteral("Exit"));
    QVERIFY(items[0]->isEnabled() && items[1]->isEnabled());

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
    items[0]->trigger();  // "Show"
    QTRY_VERIFY(shell.window->isVisible());

    items[1]->trigger();  // "Exit"
    QCOMPARE(exited.count(), 1);
    QVERIFY(!tray.trayIcon());
    QVERIFY(!shell.tolvar->state().isRunning);
    QTRY_VERIFY(!shell.window);
    QTRY_VERIFY_WITH_TIMEOUT(processGone(pid), 10000);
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
