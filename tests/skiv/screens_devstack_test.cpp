// The screens against a real tolvar-devserver and a real tolvar-daemon
// child: signing up with the code from the server's log, a refused
// sign-in, a password reset, the seeded domains on the home screen, a
// connect that the daemon refuses, the portal screen and the daemon log.

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QListView>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>
#include <QToolButton>

#include <memory>
#include <vector>

#include "devserver_process.h"
#include "screen_driver.h"
#include "shell_fixture.h"
#include "skiv/app/theme.h"
#include "skiv/components/action_button.h"
#include "skiv/components/auth_guard.h"
#include "skiv/components/custom_appbar.h"
#include "skiv/components/domain_card.h"
#include "skiv/components/domain_list.h"
#include "skiv/components/domain_region_filter.h"
#include "skiv/components/password_reset_form.h"
#include "skiv/components/portal_card.h"
#include "skiv/components/portal_tile.h"
#include "skiv/components/toggle_switch.h"
#include "skiv/components/tolvar_status_card.h"
#include "skiv/screens/auth_screen.h"
#include "skiv/screens/daemon_log_model.h"
#include "skiv/screens/daemon_screen.h"
#include "skiv/screens/home_screen.h"
#include "skiv/screens/portal_screen.h"
#include "tests/support/reserved_port.h"

using namespace skiv;
using namespace skiv::testing;

namespace {

// The tests count on this content and its order. The public regions us, eu, de set the order of
// the chips, two names share "lab" for the search, and corp is private with alice as a member. Her
// single portal gives the "0/1" on the status card. Dave has an account of his own because the
// reset test changes his password.
const QByteArray kSeed = R"({
  "users": [
    {"email": "alice@example.test", "password": "alice-password-1", "mp": 42},
    {"email": "dave@example.test", "password": "dave-password-1"}
  ],
  "domains": [
    {"name": "demo", "region": "us", "public": true, "subnet": "10.77.0.0/16"},
    {"name": "lab", "region": "eu", "public": true, "subnet": "10.78.0.0/16"},
    {"name": "lab-berlin", "region": "de", "public": true, "subnet": "10.79.0.0/16"},
    {"name": "corp", "region": "de", "public": false, "subnet": "10.88.0.0/16", "members": ["alice@example.test"]}
  ],
  "portals": [
    {"name": "gw-lab", "domain": "lab", "region": "eu", "owner": "alice@example.test", "tag": "rack 4",
     "local_networks": ["172.16.5.0/24"]}
  ]
})";

// A port for a daemon, which takes the port it is told: reserved for the
// rest of this process, so no other test can be handed it meanwhile.
quint16 freePort() {
  // Static, so the reservations made for earlier tests are still held when the next one asks for a
  // port.
  static std::vector<tolvar::testing::ReservedPort> held;
  held.emplace_back();
  return held.back().port();
}

// Keeps the order of the cards, so comparing the result checks the order as well as the names.
QStringList names(const QList<DomainCard*>& cards) {
  QStringList out;
  for (const DomainCard* card : cards) out << card->domain().name;
  return out;
}

}  // namespace

// One server serves the whole run, while each test gets its own window, app and daemon port. What
// a test changes on the server stays for the later ones, such as carol's account or dave's new
// password, so a test that changes an account should not use one that others sign in with.
class ScreensDevstackTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() {
    Theme::apply(*qApp, Theme::current());  // the app's look, as main() sets it
    server_ = std::make_unique<DevserverProcess>();
    // When this fails, Qt Test runs none of the test functions, and the server's own error is what
    // gets printed.
    QVERIFY2(server_->start(kSeed), qPrintable(server_->error()));
  }
  void cleanupTestCase() { server_.reset(); }

  // Runs before each test. It only sets up how the daemon is to be started; tests that need it
  // running call startDaemon() themselves, and connectThatTheDaemonRefuses() relies on it being
  // down at first.
  void init() {
    DaemonOptions daemon = DaemonOptions::forPort(freePort());
    // Without a tunnel: a connect is refused and this machine's network
    // stays as it is.
    daemon.arguments << QStringLiteral("--no-tunnel");
    daemon.program = QStringLiteral(TOLVAR_DAEMON_PATH);
    shell_ = std::make_unique<ShellFixture>(daemon, BackendTarget{server_->url(), server_->anonKey()});
    QVERIFY(showWindow(*shell_));
  }
  // Qt Test calls this after a failed test too, so the next init() does not meet a leftover
  // window.
  void cleanup() { shell_.reset(); }

  // Sign-up, the code from the server's log, verification, home.
  void signUpVerifyAndHome() {
    AuthScreen* auth = authScreen();
    QTest::mouseClick(named<QPushButton>(auth, QStringLiteral("toSignUp")), Qt::LeftButton);
    // The pages are 0 sign-in, 1 sign-up, 2 verification and 3 password reset. Waiting for the
    // slide to end makes sure the page is at rest before its fields are used.
    QVERIFY(settled(auth->pages(), 1));
    // Fields are looked up from their page and not from the whole screen, because several pages
    // have fields of the same name, such as "email" and "password".
    QWidget* form = auth->pages().page(1);
    const QString email = QStringLiteral("carol@example.test");
    type(named<FormField>(form, QStringLiteral("email")), email);
    type(named<FormField>(form, QStringLiteral("password")), QStringLiteral("carol-password-1"));
    type(named<FormField>(form, QStringLiteral("confirmPassword")), QStringLiteral("carol-password-1"));
    named<QCheckBox>(form, QStringLiteral("termsAccepted"))->setChecked(true);
    shot(shell_->window, QStringLiteral("auth-sign-up"));
    QTest::mouseClick(named<QPushButton>(form, QStringLiteral("registerButton")), Qt::LeftButton);
    MessageDialog* registered = waitForDialog(shell_->window);
    QVERIFY(registered);
    QCOMPARE(registered->type(), DialogType::success);
    QCOMPARE(registered->message(),
             QStringLiteral("Registration successful! Please check your email for verification."));
    // The screen moves on to the verification page while the dialog is still open.
    QVERIFY(settled(auth->pages(), 2));
    closeDialogs(shell_->window);

    // The code is asked for by address and purpose: "signup" here, "recovery" in the password
    // reset. If none comes, the server's output is printed.
    const QString code = server_->waitForCode(email, QStringLiteral("signup"));
    QVERIFY2(!code.isEmpty(), qPrintable(server_->output()));
    QWidget* verify = auth->pages().page(2);
    QCOMPARE(named<FormField>(verify, QStringLiteral("email"))->text(), email);  // shared
    type(named<FormField>(verify, QStringLiteral("token")), code);
    shot(shell_->window, QStringLiteral("auth-verification"));
    QTest::mouseClick(named<QPushButton>(verify, QStringLiteral("submitButton")), Qt::LeftButton);
    MessageDialog* verified = waitForDialog(shell_->window);
    QVERIFY(verified);
    QCOMPARE(verified->type(), DialogType::success);
    QCOMPARE(verified->message(), QStringLiteral("Email verified successfully"));
    // homeScreen() is null until the guard shows its content, so this polls until verification has
    // led to a signed-in app.
    QTRY_VERIFY(homeScreen());
    QCOMPARE(shell_->providers->userProvider().state().user->email, email);
  }

  void wrongPasswordShowsTheBackendMessage() {
    AuthScreen* auth = authScreen();
    QWidget* form = auth->pages().page(0);
    type(named<FormField>(form, QStringLiteral("email")), QStringLiteral("alice@example.test"));
    type(named<FormField>(form, QStringLiteral("password")), QStringLiteral("not-her-password"));
    QTest::keyClick(named<FormField>(form, QStringLiteral("password"))->edit(), Qt::Key_Return);  // Enter submits
    MessageDialog* refused = waitForDialog(shell_->window);
    QVERIFY(refused);
    QCOMPARE(refused->type(), DialogType::error);
    QCOMPARE(refused->message(), QStringLiteral("Invalid login credentials"));
    shot(shell_->window, QStringLiteral("auth-login-refused"));
    closeDialogs(shell_->window);
    // A refusal must leave the form ready for another try: the button has stopped loading and the
    // typed password is still there to be corrected.
    QVERIFY(!named<ActionButton>(form, QStringLiteral("loginButton"))->isLoading());
    QCOMPARE(named<FormField>(form, QStringLiteral("password"))->text(), QStringLiteral("not-her-password"));
  }

  void passwordResetWithCode() {
    AuthScreen* auth = authScreen();
    QTest::mouseClick(named<QPushButton>(auth->pages().page(0), QStringLiteral("toPasswordReset")), Qt::LeftButton);
    QVERIFY(settled(auth->pages(), 3));
    auto* form = qobject_cast<PasswordResetForm*>(auth->pages().page(3));
    const QString email = QStringLiteral("dave@example.test");
    type(named<FormField>(form, QStringLiteral("email")), email);
    QTest::mouseClick(named<QPushButton>(form, QStringLiteral("sendResetButton")), Qt::LeftButton);
    // The request is answered later, so the form is polled until it has moved to its second step.
    // That step is shown in the form itself, without a dialog, as the next check confirms.
    QTRY_VERIFY_WITH_TIMEOUT(form->tokenSent(), 20000);
    QVERIFY(!openDialog(shell_->window));
    QVERIFY(!named<QPushButton>(form, QStringLiteral("toLogin"))->isVisible());  // no way back
    const QString code = server_->waitForCode(email, QStringLiteral("recovery"));
    QVERIFY2(!code.isEmpty(), qPrintable(server_->output()));
    type(named<FormField>(form, QStringLiteral("token")), code);
    type(named<FormField>(form, QStringLiteral("newPassword")), QStringLiteral("dave-password-2"));
    type(named<FormField>(form, QStringLiteral("confirmPassword")), QStringLiteral("dave-password-2"));
    shot(shell_->window, QStringLiteral("auth-password-reset"));
    QTest::mouseClick(named<QPushButton>(form, QStringLiteral("resetButton")), Qt::LeftButton);
    MessageDialog* reset = waitForDialog(shell_->window);
    QVERIFY(reset);
    QCOMPARE(reset->message(), QStringLiteral("Password reset successful"));
    // A successful reset also signs the user in, so the home screen appears without another
    // sign-in.
    QTRY_VERIFY(homeScreen());

    // The new password is the one that works now.
    QVERIFY(shell_->signOut());
    // Goes to the backend directly, not through the form, since only the server's acceptance of
    // the new password matters here.
    QVERIFY(signIn(email, QStringLiteral("dave-password-2")));
  }

  // The lists by region as seeded, the chips in the order of appearance,
  // search and chips filtering, the private page.
  void homeListsTheSeededDomains() {
    QVERIFY(signIn(QStringLiteral("alice@example.test"), QStringLiteral("alice-password-1")));
    HomeScreen* home = nullptr;
    // The inner parentheses hold an assignment: the macro evaluates it again and again until the
    // pointer is not null, and home keeps that last value.
    QTRY_VERIFY((home = homeScreen()));
    DomainList* publicList = home->domainList(true);
    // cards() lists the domains whatever the filters say, while shownCards() further down gives
    // those that pass the search and the chips.
    QTRY_COMPARE_WITH_TIMEOUT(names(publicList->cards()), (QStringList{"demo", "lab", "lab-berlin"}), 20000);
    // The codes are the seeded regions in upper case, in the order of the list and not sorted.
    QCOMPARE(home->regionFilter()->codes(), (QStringList{"US", "EU", "DE"}));
    QCOMPARE(names(publicList->shownCards()), (QStringList{"demo", "lab", "lab-berlin"}));
    QCOMPARE(publicList->cards().at(1)->findChild<QLabel*>(QStringLiteral("domainSubnet"))->text(),
             QStringLiteral("10.78.0.0/16"));
    DaemonStatusCard* status = home->statusCard();
    QTRY_COMPARE_WITH_TIMEOUT(status->mpText(), QStringLiteral("42"), 20000);
    // No portal online out of the one that alice owns. tile(true) is the tile for public portals.
    QTRY_COMPARE_WITH_TIMEOUT(status->tile(true)->title(), QStringLiteral("0/1"), 20000);
    QCOMPARE(status->connectionTitle(), QStringLiteral("Disconnected"));
    shot(shell_->window, QStringLiteral("home"));

    // The search ignores case: "LAB" finds lab and lab-berlin and drops demo.
    QTest::keyClicks(home->search(), QStringLiteral("LAB"));
    QCOMPARE(names(publicList->shownCards()), (QStringList{"lab", "lab-berlin"}));
    // Clicking a chip switches its region off. Without EU, lab goes away and only lab-berlin
    // passes both filters.
    QTest::mouseClick(home->regionFilter()->chip(QStringLiteral("EU")), Qt::LeftButton);
    QCOMPARE(names(publicList->shownCards()), (QStringList{"lab-berlin"}));
    // Clearing the search leaves the chip as it was, so demo comes back but lab does not.
    home->search()->clear();
    QCOMPARE(names(publicList->shownCards()), (QStringList{"demo", "lab-berlin"}));

    QTest::mouseClick(home->kindSwitch(), Qt::LeftButton);
    QVERIFY(settled(*home->pages(), 1));
    // corp is listed because alice is one of its members. The chips now follow the private list,
    // whose only region is DE.
    QTRY_COMPARE_WITH_TIMEOUT(names(home->domainList(false)->shownCards()), QStringList{"corp"}, 20000);
    QCOMPARE(home->regionFilter()->codes(), QStringList{"DE"});
    shot(shell_->window, QStringLiteral("home-private"));
  }

  // Not running, then refused by the daemon: the dialog carries the whole chain.
  void connectThatTheDaemonRefuses() {
    QVERIFY(signIn(QStringLiteral("alice@example.test"), QStringLiteral("alice-password-1")));
    HomeScreen* home = nullptr;
    QTRY_VERIFY((home = homeScreen()));
    DomainList* list = home->domainList(true);
    QTRY_VERIFY_WITH_TIMEOUT(!list->cards().isEmpty(), 20000);
    // The daemon has not been started yet, so this first attempt fails in the app. Each layer puts
    // its own words in front of the message, which is why "Exception:" appears twice in the
    // expected text.
    QTest::mouseClick(list->cards().first()->connectButton(), Qt::LeftButton);
    MessageDialog* notRunning = waitForDialog(shell_->window);
    QVERIFY(notRunning);
    QCOMPARE(notRunning->message(), QStringLiteral("Failed to connect to domain: Exception: Failed to connect: "
                                                   "Exception: Daemon is not running, or already connected"));
    closeDialogs(shell_->window);

    shell_->tolvar->startDaemon();
    // The daemon starts in the background, and its log line tells when it is up. Clicking sooner
    // could bring the "not running" message again.
    QTRY_VERIFY_WITH_TIMEOUT(shell_->tolvar->state().logs.join(QString()).contains(QStringLiteral("Started daemon")),
                             20000);
    QTRY_VERIFY(list->cards().first()->connectButton()->isEnabled());
    QTest::mouseClick(list->cards().first()->connectButton(), Qt::LeftButton);
    MessageDialog* refused = waitForDialog(shell_->window);
    QVERIFY(refused);
    QCOMPARE(refused->type(), DialogType::error);
    // The words after this prefix come from the daemon, so the check asks only that there are
    // some.
    const QString prefix = QStringLiteral("Failed to connect to domain: Exception: Failed to connect: Exception: ");
    QVERIFY2(refused->message().startsWith(prefix) && refused->message().size() > prefix.size(),
             qPrintable(refused->message()));
    shot(shell_->window, QStringLiteral("home-connect-refused"));
    closeDialogs(shell_->window);
    // After the refusal the button can be pressed again and the card must not claim a connection.
    QTRY_VERIFY(list->cards().first()->connectButton()->isEnabled());
    QCOMPARE(home->statusCard()->connectionTitle(), QStringLiteral("Disconnected"));
  }

  void portalScreenShowsTheUsersPortals() {
    QVERIFY(signIn(QStringLiteral("alice@example.test"), QStringLiteral("alice-password-1")));
    HomeScreen* home = nullptr;
    QTRY_VERIFY((home = homeScreen()));
    // Waits until the portals have been counted, so that the screen opened by the click has one to
    // show.
    QTRY_COMPARE_WITH_TIMEOUT(home->statusCard()->tile(true)->title(), QStringLiteral("0/1"), 20000);
    QTest::mouseClick(home->statusCard()->tile(true), Qt::LeftButton);
    // The home screen is the first entry of the navigator, and an opened screen goes on top of it.
    // The back button takes the depth from 2 to 1 again.
    QCOMPARE(shell_->window->navigator().depth(), 2);
    auto* portals = named<PortalScreen>(shell_->window->navigator().top(), QStringLiteral("portalScreen"));
    QVERIFY(portals);
    QCOMPARE(named<QLabel>(portals, QStringLiteral("portalTitle"))->text(), QStringLiteral("Public Portals"));
    QTRY_COMPARE(portals->cards().size(), 1);
    PortalCard* card = portals->cards().first();
    QCOMPARE(card->title(), QStringLiteral("gw-lab"));
    // The subtitle is the portal's tag from the seed.
    QCOMPARE(card->subtitle(), QStringLiteral("rack 4"));
    QCOMPARE(card->trailing(), QStringLiteral("Offline"));
    shot(shell_->window, QStringLiteral("portals"));
    QTest::mouseClick(named<QToolButton>(portals, QStringLiteral("backButton")), Qt::LeftButton);
    QCOMPARE(shell_->window->navigator().depth(), 1);
  }

  // The daemon's coloured lines arrive plain; copy, stop, start and clear.
  void daemonScreenShowsAndCopiesTheLog() {
    QVERIFY(signIn(QStringLiteral("alice@example.test"), QStringLiteral("alice-password-1")));
    QTRY_VERIFY(homeScreen());
    shell_->tolvar->startDaemon();
    QTest::mouseClick(named<QToolButton>(shell_->app->home(), QStringLiteral("daemonButton")), Qt::LeftButton);
    auto* screen = named<DaemonScreen>(shell_->window->navigator().top(), QStringLiteral("daemonScreen"));
    QVERIFY(screen);
    QTRY_COMPARE_WITH_TIMEOUT(screen->title(), QStringLiteral("Daemon Running"), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(
        screen->logModel()->entries().join(QString()).contains(QStringLiteral("Started daemon on")), 20000);
    // No events run between here and the row count below, so no new line can arrive and make the
    // three views of the log differ.
    const QStringList shown = screen->logModel()->entries();
    QCOMPARE(shown, shell_->tolvar->state().logs);
    QVERIFY(shown.join(QString()).contains(QStringLiteral("INFO")));
    // 0x1B is the escape character that starts a terminal colour sequence. The check for INFO
    // before it makes sure that the text around the colours is kept.
    QVERIFY(!shown.join(QString()).contains(QChar(0x1B)));
    QCOMPARE(screen->logView()->model()->rowCount(), shown.size());
    // Where the daemon runs: here the app's own child (the service is
    // shown as such when one answers on the port).
    auto* where = named<QLabel>(screen, QStringLiteral("daemonWhere"));
    QVERIFY(where && where->isVisible());
    QVERIFY2(where->text().startsWith(QStringLiteral("Started by this app: ")), qPrintable(where->text()));
    shot(shell_->window, QStringLiteral("daemon-log"));

    QTest::mouseClick(named<QToolButton>(screen, QStringLiteral("copyLogsButton")), Qt::LeftButton);
    QCOMPARE(QGuiApplication::clipboard()->text(), shell_->tolvar->state().logs.join(QLatin1Char('\n')));

    QTest::mouseClick(named<QPushButton>(screen, QStringLiteral("stopButton")), Qt::LeftButton);
    // Checked without waiting: the title changes with the click itself, and the label that tells
    // where the daemon runs is hidden at once.
    QCOMPARE(screen->title(), QStringLiteral("Daemon Stopped"));
    QVERIFY(!where->isVisible());
    QVERIFY(named<QPushButton>(screen, QStringLiteral("startButton"))->isVisible());
    QTest::mouseClick(named<QToolButton>(screen, QStringLiteral("clearLogsButton")), Qt::LeftButton);
    QCOMPARE(screen->logView()->model()->rowCount(), 0);
    // Starts the daemon a second time in the same window, after a stop and a clear, to show that
    // the screen follows a restart.
    QTest::mouseClick(named<QPushButton>(screen, QStringLiteral("startButton")), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(screen->title(), QStringLiteral("Daemon Running"), 20000);
    // Output after a clear is listed again from the next entry on.
    QTRY_VERIFY_WITH_TIMEOUT(screen->logView()->model()->rowCount() > 0, 20000);
    QTest::mouseClick(named<QToolButton>(screen, QStringLiteral("backButton")), Qt::LeftButton);
    QCOMPARE(shell_->window->navigator().depth(), 1);
  }

 private:
  AuthScreen* authScreen() { return rootAuthScreen(*shell_); }
  HomeScreen* homeScreen() { return rootHomeScreen(*shell_); }
  // Signs in through the backend without touching the form. answer stays empty until the callback
  // runs, which happens while qWaitFor() processes events, and ok() is read only once there is an
  // answer. The app reacts to the new session in its own time, so callers still wait for
  // homeScreen().
  bool signIn(const QString& email, const QString& password) {
    std::optional<Result<SessionPtr>> answer;
    shell_->backend->auth().signInWithPassword(email, password, shell_->window,
                                               [&answer](Result<SessionPtr> r) { answer = std::move(r); });
    return QTest::qWaitFor([&answer] { return answer.has_value(); }, 20000) && answer->ok();
  }

  // Declared before shell_, so it is destroyed after it: the app goes away while its server is
  // still there.
  std::unique_ptr<DevserverProcess> server_;
  std::unique_ptr<ShellFixture> shell_;
};

// Creates a full QApplication, which the widgets need.
QTEST_MAIN(ScreensDevstackTest)
#include "screens_devstack_test.moc"
