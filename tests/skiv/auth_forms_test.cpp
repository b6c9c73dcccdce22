// The four authentication forms against a scripted backend: a table per
// form for its checks and one for its dialogs, the shared e-mail sent as
// typed, the eye buttons, Tab and Enter, the pages rebuilt when left, and
// a sign-in on a pushed screen.

#include <QApplication>
#include <QCheckBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QTest>
#include <QToolButton>

#include <memory>

#include "screen_driver.h"
#include "skiv/app/navigator.h"
#include "skiv/app/theme.h"
#include "skiv/components/action_button.h"
#include "skiv/components/password_reset_form.h"
#include "skiv/components/progress_spinner.h"
#include "skiv/components/validators.h"

using namespace skiv;
using namespace skiv::testing;

namespace {

// Counts by path alone, whatever the method or the answer, over all requests the server has
// recorded. Callers therefore compare totals for the whole test, not the requests since their last
// step.
int authRequests(const ScriptedHttp& server) {
  int n = 0;
  for (const ScriptedRequest& r : server.requests()) n += r.url.path().startsWith(QLatin1String("/auth/v1/")) ? 1 : 0;
  return n;
}

}  // namespace

// Each test builds its own shell and reaches the forms by page index: 0 is login, 1 sign-up, 2
// verification and 3 password reset. Widgets are looked up by object name, so renaming one in a
// form breaks the tests that use it.
class AuthFormsTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() { Theme::apply(*qApp, Theme::current()); }
  // Qt Test calls this after every test function and every data row, also after a failed one, so
  // no typed text, route or session carries over to the next.
  void cleanup() { shell_.reset(); }

  // An empty message stands for an accepted address.
  void emailValidator_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");
    const QString invalid = QStringLiteral("Please enter a valid email");
    QTest::newRow("empty") << "" << "Please enter your email";
    QTest::newRow("plain") << "alice@example.test" << "";
    QTest::newRow("several dots after the at sign") << "a@b.c.d" << "";
    // A hyphen in the label right after the at sign is refused, while further dots there are
    // accepted: the rows hold the validator to exactly this pattern.
    QTest::newRow("hyphen in the first label") << "a@my-host.com" << invalid;
    QTest::newRow("leading blank") << " a@b.cd" << invalid;
    // Blanks are treated differently at the two ends. The shared e-mail test depends on this row:
    // it signs in with a trailing blank and expects the request to go out.
    QTest::newRow("trailing blank") << "a@b.cd " << "";
    QTest::newRow("no dot") << "a@b" << invalid;
    QTest::newRow("digits after the dot") << "a@b.12" << invalid;
    QTest::newRow("every allowed sign") << "a!#$%&'*+/=?^_`{|}~-.@b.cd" << "";
    QTest::newRow("no local part") << "@b.cd" << invalid;
  }
  void emailValidator() {
    QFETCH(QString, text);
    QFETCH(QString, message);
    QCOMPARE(validateEmail(text), message);
  }

  void passwordValidators_data() {
    QTest::addColumn<QString>("which");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("other");
    QTest::addColumn<QString>("message");
    QTest::newRow("password empty") << "password" << "" << "" << "Password is required";
    // A single blank counts as a password; only the empty text is refused.
    QTest::newRow("password given") << "password" << " " << "" << "";
    QTest::newRow("confirmation empty") << "confirmation" << "" << "x" << "Confirm Password is required";
    QTest::newRow("confirmation differs") << "confirmation" << "y" << "x" << "Passwords do not match";
    QTest::newRow("confirmation agrees") << "confirmation" << "x" << "x" << "";
  }
  void passwordValidators() {
    QFETCH(QString, which);
    QFETCH(QString, text);
    QFETCH(QString, other);
    QFETCH(QString, message);
    // The column named other matters for confirmations only; the password rows leave it empty.
    QCOMPARE(which == QLatin1String("password") ? validatePassword(text) : validateConfirmation(text, other), message);
  }

  // Each form's checks: the messages under the fields, and no request.
  void formValidation_data() {
    // The input column holds field=value pairs parted by semicolons, and a bare "terms" ticks the
    // check box. Fields that a row leaves out of its messages are not checked.
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QStringList>("messages");  // "field=message"
    QTest::newRow("login, empty") << 0 << "" << "loginButton"
                                  << QStringList{"email=Please enter your email", "password=Password is required"};
    // "password=" expects an empty error text: the wrong e-mail must not put a message under a
    // field that is filled in.
    QTest::newRow("login, not an e-mail") << 0 << "email=alice@example;password=x" << "loginButton"
                                          << QStringList{"email=Please enter a valid email", "password="};
    QTest::newRow("sign-up, confirmation differs") << 1 << "email=a@b.cd;password=one;confirmPassword=two;terms"
                                                   << "registerButton"
                                                   << QStringList{"confirmPassword=Passwords do not match"};
    QTest::newRow("verification, no token") << 2 << "email=a@b.cd" << "submitButton"
                                            << QStringList{"email=", "token=Please enter the verification token"};
    QTest::newRow("reset, empty e-mail") << 3 << "" << "sendResetButton"
                                         << QStringList{"email=Please enter your email"};
  }
  void formValidation() {
    QFETCH(int, page);
    QFETCH(QString, input);
    QFETCH(QString, button);
    QFETCH(QStringList, messages);
    AuthScreen* auth = showAuthScreen();
    auth->pages().animateToPage(page);
    QVERIFY(settled(auth->pages(), page));
    QWidget* form = auth->pages().page(page);
    fill(form, input);
    QTest::mouseClick(named<QPushButton>(form, button), Qt::LeftButton);
    for (const QString& expected : messages) {
      // The text before the first equals sign names the field, and everything after it is the
      // message. "email=Please enter your email" gives "email" and the sentence; "email=" gives an
      // empty message, which means no error.
      const QString field = expected.section(QLatin1Char('='), 0, 0);
      QCOMPARE(named<FormField>(form, field)->errorText(), expected.section(QLatin1Char('='), 1));
    }
    QCOMPARE(authRequests(shell_->server), 0);
    QVERIFY(!openDialog(shell_->window));
  }

  // The second phase of the reset form checks its three fields.
  void resetFormSecondPhase() {
    AuthScreen* auth = showAuthScreen();
    // The form reaches its second phase only if the recovery request succeeds, so the route must
    // stand before the e-mail is submitted.
    shell_->server.route("POST", QStringLiteral("/auth/v1/recover"),
                         [](const ScriptedRequest&) { return ScriptedResponse{200, "{}"}; });
    auth->pages().animateToPage(3);
    QVERIFY(settled(auth->pages(), 3));
    auto* form = qobject_cast<PasswordResetForm*>(auth->pages().page(3));
    fill(form, QStringLiteral("email=a@b.cd"));
    // Return in the e-mail field has to submit the form just as its button does.
    QTest::keyClick(named<FormField>(form, QStringLiteral("email"))->edit(), Qt::Key_Return);
    // The phase changes when the answer arrives through the event loop, hence the wait.
    QTRY_VERIFY(form->tokenSent());
    QVERIFY(!named<QPushButton>(form, QStringLiteral("toLogin"))->isVisible());
    QTest::mouseClick(named<QPushButton>(form, QStringLiteral("resetButton")), Qt::LeftButton);
    auto message = [form](const char* field) { return named<FormField>(form, QLatin1String(field))->errorText(); };
    QCOMPARE(message("token"), QStringLiteral("Please enter the password reset token"));
    QCOMPARE(message("newPassword"), QStringLiteral("Password is required"));
    QCOMPARE(message("confirmPassword"), QStringLiteral("Confirm Password is required"));
    // All three fields are filled now, so the differing passwords "a" and "b" are the one thing
    // left to refuse.
    fill(form, QStringLiteral("token=1;newPassword=a;confirmPassword=b"));
    QTest::mouseClick(named<QPushButton>(form, QStringLiteral("resetButton")), Qt::LeftButton);
    QCOMPARE(message("confirmPassword"), QStringLiteral("Passwords do not match"));
    QCOMPARE(authRequests(shell_->server), 1);  // the recovery mail only

    // Leaving the page and coming back finds the form in its first phase.
    auth->pages().animateToPage(0);
    QVERIFY(settled(auth->pages(), 0));
    auth->pages().animateToPage(3);
    QVERIFY(settled(auth->pages(), 3));
    // The page is asked for again because leaving it replaced the form; the pointer taken earlier
    // must not be used here.
    QVERIFY(!qobject_cast<PasswordResetForm*>(auth->pages().page(3))->tokenSent());
  }

  // Each form's dialogs for the service's answers.
  void formDialogs_data() {
    // An empty path marks a row whose form must refuse by itself: no route is set up, no request
    // is awaited, and status and body go unused.
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("dialog");  // -1: none
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("pageAfter");
    // The dialog types travel as plain ints so that the same column can also hold -1.
    const int error = int(DialogType::error);
    const int success = int(DialogType::success);
    QTest::newRow("login refused") << 0 << "email=a@b.cd;password=x" << "loginButton" << "/auth/v1/token" << 400
                                   << QByteArray(R"({"msg":"Invalid login credentials"})") << error
                                   << "Invalid login credentials" << 0;
    // The fields are all valid here, so the missing terms alone cause the dialog.
    QTest::newRow("sign-up without the terms") << 1 << "email=a@b.cd;password=x;confirmPassword=x" << "registerButton"
                                               << "" << 0 << QByteArray() << error
                                               << "Please accept the Terms of Service" << 1;
    // Success also moves on to the verification page: the row starts on page 1 and ends on page 2.
    QTest::newRow("sign-up accepted") << 1 << "email=a@b.cd;password=x;confirmPassword=x;terms" << "registerButton"
                                      << "/auth/v1/signup" << 200 << QByteArray(R"({"id":"u"})") << success
                                      << "Registration successful! Please check your email for verification." << 2;
    QTest::newRow("sign-up refused") << 1 << "terms" << "registerButton" << "/auth/v1/signup" << 422
                                     << QByteArray(R"({"msg":"Password should be at least 6 characters"})") << error
                                     << "Password should be at least 6 characters" << 1;
    QTest::newRow("verification refused") << 2 << "email=a@b.cd;token=1" << "submitButton" << "/auth/v1/verify" << 403
                                          << QByteArray(R"({"msg":"Token has expired or is invalid"})") << error
                                          << "Token has expired or is invalid" << 2;
    // An accepted resend opens no dialog. Both resend rows leave the form empty and still expect a
    // request, so this button must not depend on the field checks.
    QTest::newRow("resend accepted") << 2 << "" << "resendButton" << "/auth/v1/resend" << 200 << QByteArray("{}") << -1
                                     << "" << 2;
    QTest::newRow("resend refused") << 2 << "" << "resendButton" << "/auth/v1/resend" << 400
                                    << QByteArray(R"({"msg":"email missing"})") << error << "email missing" << 2;
    QTest::newRow("recovery mail refused") << 3 << "email=a@b.cd" << "sendResetButton" << "/auth/v1/recover" << 429
                                           << QByteArray(R"({"msg":"too many requests"})") << error
                                           << "too many requests" << 3;
  }
  void formDialogs() {
    QFETCH(int, page);
    QFETCH(QString, input);
    QFETCH(QString, button);
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, dialog);
    QFETCH(QString, message);
    QFETCH(int, pageAfter);
    AuthScreen* auth = showAuthScreen();
    if (!path.isEmpty()) {
      shell_->server.route("POST", path,
                           [status, body](const ScriptedRequest&) { return ScriptedResponse{status, body}; });
    }
    auth->pages().animateToPage(page);
    QVERIFY(settled(auth->pages(), page));
    QWidget* form = auth->pages().page(page);
    fill(form, input);
    // Taken just before the click, so that a request made while the window came up cannot satisfy
    // the wait below.
    const int before = int(shell_->server.requests().size());
    QTest::mouseClick(named<QPushButton>(form, button), Qt::LeftButton);
    if (!path.isEmpty()) {
      QTRY_VERIFY(shell_->server.requests().size() > before);
      QCOMPARE(shell_->server.requests().last().url.path(), path);
    }
    if (dialog < 0) {
      QTRY_VERIFY(named<QPushButton>(form, button)->isEnabled());  // the answer is in
      QVERIFY(!openDialog(shell_->window));
    } else {
      MessageDialog* shown = waitForDialog(shell_->window);
      QVERIFY(shown);
      QCOMPARE(int(shown->type()), dialog);
      QCOMPARE(shown->message(), message);
    }
    // The dialog is still open at this point: an accepted sign-up has to change the page without
    // waiting for anyone to close it.
    QVERIFY(settled(auth->pages(), pageAfter));
    // Loading is over (a form left behind is a fresh one by now).
    QVERIFY(named<QPushButton>(auth->pages().page(page), button)->isEnabled());
  }

  // One e-mail for every form, sent exactly as typed; eye buttons; Tab
  // follows the fields; the login button stays pressable while it loads.
  void formsShareTheEmailAndKeepTheirKeys() {
    AuthScreen* auth = showAuthScreen();
    // Sign-ins that never answer: the button stays in its loading state.
    shell_->server.route("POST", QStringLiteral("/auth/v1/token"),
                         [](const ScriptedRequest&) { return ScriptedResponse{0, {}}; });
    // Kept to the end of the test, where only its address is compared with that of the rebuilt
    // page.
    QWidget* login = auth->pages().page(0);
    auto* email = named<FormField>(login, QStringLiteral("email"));
    auto* password = named<FormField>(login, QStringLiteral("password"));
    QTRY_VERIFY(email->edit()->hasFocus());  // the keyboard starts in the first field
    // The capitals and the trailing blank are there to show up any trimming or lower-casing, both
    // in the request and in the other forms.
    QTest::keyClicks(email->edit(), QStringLiteral("Bob@Example.test "));
    QTest::keyClick(email->edit(), Qt::Key_Tab);
    QVERIFY(password->edit()->hasFocus());
    QTest::keyClicks(password->edit(), QStringLiteral(" pw "));
    QVERIFY(password->isObscured());
    password->visibilityToggle()->trigger();
    QVERIFY(!password->isObscured());

    auto* button = named<ActionButton>(login, QStringLiteral("loginButton"));
    QTest::mouseClick(button, Qt::LeftButton);
    QTRY_COMPARE(authRequests(shell_->server), 1);
    // Read before the second click, while the newest request is still the first sign-in.
    const QJsonObject sent = QJsonDocument::fromJson(shell_->server.requests().last().body).object();
    QCOMPARE(sent.value(QStringLiteral("email")).toString(), QStringLiteral("Bob@Example.test "));
    QCOMPARE(sent.value(QStringLiteral("password")).toString(), QStringLiteral(" pw "));
    // Loading must not disable this button: the next click has to send a second request while the
    // first is unanswered, which brings the count from 1 to 2.
    QVERIFY(button->isLoading() && button->isEnabled() && button->spinner()->isVisible());
    QTest::mouseClick(button, Qt::LeftButton);
    QTRY_COMPARE(authRequests(shell_->server), 2);  // a second sign-in

    // The page is left with both sign-ins still unanswered.
    QTest::mouseClick(named<QPushButton>(login, QStringLiteral("toSignUp")), Qt::LeftButton);
    QVERIFY(settled(auth->pages(), 1));
    QWidget* signUp = auth->pages().page(1);
    QCOMPARE(named<FormField>(signUp, QStringLiteral("email"))->text(), QStringLiteral("Bob@Example.test "));
    QVERIFY(named<FormField>(signUp, QStringLiteral("email"))->edit()->hasFocus());
    auto* first = named<FormField>(signUp, QStringLiteral("password"));
    auto* second = named<FormField>(signUp, QStringLiteral("confirmPassword"));
    // Only the confirmation's eye is pressed, yet both fields must become readable.
    second->visibilityToggle()->trigger();  // one flag for both
    QVERIFY(!first->isObscured() && !second->isObscured());
    // The text is a label apart from the check box, so the click on it has to be passed on to the
    // box.
    QTest::mouseClick(named<QLabel>(signUp, QStringLiteral("termsText")), Qt::LeftButton);
    QVERIFY(named<QCheckBox>(signUp, QStringLiteral("termsAccepted"))->isChecked());

    // The login form left behind is built afresh: its password is gone.
    QWidget* loginAgain = auth->pages().page(0);
    QVERIFY(loginAgain != login);
    // The password goes with the old form, whereas the e-mail is shared and comes back in the new
    // one.
    QCOMPARE(named<FormField>(loginAgain, QStringLiteral("password"))->text(), QString());
    QCOMPARE(named<FormField>(loginAgain, QStringLiteral("email"))->text(), QStringLiteral("Bob@Example.test "));
  }

  // Signed out on the daemon screen and in again from the form its guard
  // shows: the daemon screen gives way to the home screen.
  void signInOnAPushedScreenOpensHome() {
    // showHome works on an existing shell, so the fixture has to be made first.
    shell_ = std::make_unique<ShellFixture>();
    showHome();
    Navigator& navigator = shell_->window->navigator();
    QTest::mouseClick(named<QToolButton>(shell_->app->home(), QStringLiteral("daemonButton")), Qt::LeftButton);
    QCOMPARE(navigator.depth(), 2);
    QVERIFY(shell_->signOut());
    // Signing out leaves the pushed guard on top but swaps its content for the authentication
    // forms.
    auto* daemonGuard = qobject_cast<AuthGuard*>(navigator.top());
    QVERIFY(daemonGuard && !daemonGuard->showsContent());
    // The login form is searched for below this guard, so that the one used belongs to the pushed
    // screen.
    QWidget* login = named<AuthScreen>(daemonGuard, QStringLiteral("authContent"))->pages().page(0);
    fill(login, QStringLiteral("email=bob@example.test;password=bob"));
    QTest::mouseClick(named<QPushButton>(login, QStringLiteral("loginButton")), Qt::LeftButton);
    QTRY_VERIFY(navigator.top() != daemonGuard);
    // The depth stays at 2: home takes the place of the daemon screen, where a further push would
    // give 3 and a plain pop 1.
    QCOMPARE(navigator.depth(), 2);
    auto* top = qobject_cast<AuthGuard*>(navigator.top());
    QVERIFY(top && top->showsContent() && qobject_cast<HomeScreen*>(top->content()));
  }

  void termsPageThatCannotOpen() {
    shell_ = std::make_unique<ShellFixture>();
    // Changed before the window is shown, which is why showAuthScreen is then called with false:
    // making a new fixture would lose this setting.
    shell_->settings.termsUrl = QUrl();  // nothing can open this
    AuthScreen* auth = showAuthScreen(false);
    auth->pages().animateToPage(1);
    QVERIFY(settled(auth->pages(), 1));
    auto* password = named<FormField>(auth->pages().page(1), QStringLiteral("password"));
    // Gives the keyboard a known place, to be compared once the dialog has closed.
    password->edit()->setFocus();
    auto* link = named<QLabel>(auth->pages().page(1), QStringLiteral("termsLink"));
    // Emits the label's signal directly, so the test need not hit the link's position within the
    // text.
    QMetaObject::invokeMethod(link, "linkActivated", Q_ARG(QString, QStringLiteral("terms")));
    MessageDialog* shown = waitForDialog(shell_->window);
    QVERIFY(shown);
    // Only the fixed start is compared; the exception's own text may vary.
    QVERIFY2(shown->message().startsWith(QStringLiteral("Could not open Terms of Service: Exception: ")),
             qPrintable(shown->message()));
    // Escape closes it, and the keyboard is back where it was.
    QTest::keyClick(shown, Qt::Key_Escape);
    QTRY_VERIFY(!openDialog(shell_->window));
    QVERIFY(password->edit()->hasFocus());
  }


 private:
  // Shows the window and returns the authentication screen at its root. Pass false to keep a
  // shell_ that the test has already made and adjusted; it must not be null then.
  AuthScreen* showAuthScreen(bool make = true) {
    if (make) shell_ = std::make_unique<ShellFixture>();
    // QVERIFY leaves its function with a plain return, which a function returning a pointer cannot
    // have, so it sits in a lambda. A failure is recorded, but only the lambda ends and the lines
    // after it still run.
    [&] { QVERIFY(showWindow(*shell_)); }();
    return rootAuthScreen(*shell_);
  }
  // Needs shell_ to be set. It signs in as alice, so a test that signs in again as someone else
  // starts from her session.
  HomeScreen* showHome() {
    [&] { QVERIFY(showWindow(*shell_)); }();
    [&] { QVERIFY(shell_->signIn("alice")); }();
    return rootHomeScreen(*shell_);
  }

  // Null until a test makes its shell, and null again after cleanup.
  std::unique_ptr<ShellFixture> shell_;
};

// Supplies main with a QApplication, which the widgets need. The moc include after it is required
// because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(AuthFormsTest)
#include "auth_forms_test.moc"
