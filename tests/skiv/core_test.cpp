// Settings, preferences and the authentication client's rules that need no
// real backend: storage key, file mode, PKCE, one refresh in flight, error
// messages and malformed replies.

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include "scripted_http.h"
#include "skiv/backend/backend_client.h"
#include "skiv/autostart.h"
#include "skiv/backend/pkce.h"
#include "skiv/settings.h"
#include "test_env.h"

using namespace skiv;
using skiv::testing::ScriptedHttp;
using skiv::testing::ScriptedResponse;

namespace {

// Pieces the text together without escaping, so the tokens passed in must hold no quotes or
// backslashes. It carries expires_in, a lifetime in seconds, and no expires_at; a test that needs
// an expired session adds that itself. The user object has to be there, since a reply without it
// is refused as a session.
QByteArray sessionJson(const QByteArray& access, const QByteArray& refresh, int expiresIn = 3600) {
  return R"({"access_token":")" + access + R"(","token_type":"bearer","expires_in":)" +
         QByteArray::number(expiresIn) + R"(,"refresh_token":")" + refresh +
         R"(","user":{"id":"u-1","email":"alice@example.test"}})";
}

}  // namespace

// Each test runs against a scripted HTTP server and a client built anew by init. The usual path is
// to script a route, optionally store a session and restore it, make the call, then let QTRY_*
// spin the event loop until the callback has filled a local variable. After that the test compares
// the answer with the requests the server recorded, the signals and the stored preferences.
class CoreTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The server comes first because its URL decides both the storage key and the client's
  // configuration. dir_ outlives the single test, so a session stored by an earlier one is removed
  // before the client is built.
  void init() {
    server_ = std::make_unique<ScriptedHttp>();
    preferences_ = std::make_unique<Preferences>(skiv::testing::preferencesPath(dir_));
    preferences_->remove(AuthClient::storageKey(server_->url()));
    backend_ = std::make_unique<BackendClient>(BackendConfig{server_->url(), QStringLiteral("anon-key")}, *preferences_);
  }
  // The client goes before the server it talks to. preferences_ stays until the next init replaces
  // it, when no client built on it is left.
  void cleanup() {
    backend_.reset();
    server_.reset();
  }

  void settingsLayers() {
    // The switch holds for the whole process and is not turned back here, so tests that run later
    // also get Qt's test locations.
    QStandardPaths::setTestModeEnabled(true);
    const Settings defaults = Settings::defaults();
    QCOMPARE(defaults.backendUrl.host(), QStringLiteral("127.0.0.1"));
    QVERIFY(!defaults.anonKey.isEmpty());

    const QString ini = dir_.filePath(QStringLiteral("skiv.ini"));
    QFile file(ini);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // api-url is also given as an option below, to show which layer wins, and the anon key is left
    // out. The spaces after the commas must not end up in the labels: index 3 has to be exactly
    // "Three".
    file.write("backend-url=https://abcd.backend.test\nplan-labels=Zero, One, Two, Three\napi-url=https://api.test\n");
    file.close();
    const SettingsLoad load = loadSettings({QStringLiteral("skiv"), QStringLiteral("--config"), ini,
                                            QStringLiteral("--api-url"), QStringLiteral("https://api2.test")});
    QVERIFY2(load.error.isEmpty(), qPrintable(load.error));
    QCOMPARE(load.settings.backendUrl, QUrl(QStringLiteral("https://abcd.backend.test")));
    QCOMPARE(load.settings.apiUrl, QUrl(QStringLiteral("https://api2.test")));  // the option wins
    QCOMPARE(load.settings.planLabels[3], QStringLiteral("Three"));
    // Neither the file nor the options name the anon key, so the default has to survive the other
    // two layers.
    QCOMPARE(load.settings.anonKey, defaults.anonKey);

    // Bad input has to give an error, not a silent fall back to the defaults: a value that is no
    // URL, two labels where the list above has four, and a named file that does not exist.
    QVERIFY(!loadSettings({QStringLiteral("skiv"), QStringLiteral("--api-url"), QStringLiteral("not a url")}).error.isEmpty());
    QVERIFY(!loadSettings({QStringLiteral("skiv"), QStringLiteral("--plan-labels"), QStringLiteral("a,b")}).error.isEmpty());
    QVERIFY(!loadSettings({QStringLiteral("skiv"), QStringLiteral("--config"), dir_.filePath(QStringLiteral("none.ini"))})
                 .error.isEmpty());
  }

  // "Start at login" is off until turned on; on writes the desktop's
  // autostart entry for this program, off removes it.
  void startAtLoginWritesAndRemovesTheAutostartEntry() {
    // The tests' own configuration folder (Qt's test mode), never the user's.
    const QString path = autostartEntryPath();
    QCOMPARE(path, QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                       QStringLiteral("/autostart/tolvar.desktop"));
    // Qt's test folder outlasts the process, so an entry left by an earlier run is cleared before
    // the first check.
    QVERIFY(setStartAtLogin(false, QStringLiteral("/usr/bin/skiv")));
    QVERIFY(!startsAtLogin());
    QVERIFY(setStartAtLogin(true, QStringLiteral("/usr/bin/skiv")));
    QVERIFY(startsAtLogin());
    QFile entry(path);
    QVERIFY(entry.open(QIODevice::ReadOnly));
    const QByteArray text = entry.readAll();
    // The newlines in the searched text make each match a whole line. The program path must stand
    // in double quotes.
    QVERIFY2(text.startsWith("[Desktop Entry]\n") && text.contains("\nExec=\"/usr/bin/skiv\"\n") &&
                 text.contains("\nName=Tolvar\n"),
             text.constData());
    QVERIFY(setStartAtLogin(false, QStringLiteral("/usr/bin/skiv")));
    QVERIFY(!startsAtLogin());
    QVERIFY(!QFile::exists(path));
    QVERIFY(setStartAtLogin(false, QStringLiteral("/usr/bin/skiv")));  // off twice is off
  }

  void storageKey_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("key");
    QTest::newRow("hosted project") << "https://abcdefgh.supabase.co" << "sb-abcdefgh-auth-token";
    QTest::newRow("loopback") << "http://127.0.0.1:8780" << "sb-127-auth-token";
    QTest::newRow("single label") << "http://localhost:54321" << "sb-localhost-auth-token";
  }
  void storageKey() {
    QFETCH(QString, url);
    QFETCH(QString, key);
    QCOMPARE(AuthClient::storageKey(QUrl(url)), key);
  }

  // Nothing here creates the "private" folder, so setValue has to. The inner scope ends the first
  // object, and the last check reads through a new one, which proves that the value reached the
  // disk.
  void preferencesFileIsPrivate() {
    const QString path = dir_.filePath(QStringLiteral("private/prefs.json"));
    {
      Preferences prefs(path);
      QVERIFY(prefs.setValue(QStringLiteral("k"), QStringLiteral("v")));
    }
    // The word struct is needed because the function stat has the same name as the type.
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
    // The mask drops the file type bits and keeps the permissions; 0600 means read and write for
    // the owner and nothing for others.
    QCOMPARE(info.st_mode & 0777, 0600u);
    QCOMPARE(Preferences(path).value(QStringLiteral("k")).toString(), QStringLiteral("v"));
  }

  // An unreadable file must neither stop the start nor be lost: the preferences begin empty and
  // the old content stays beside them under ".corrupt".
  void corruptPreferencesAreKeptAside() {
    const QString path = dir_.filePath(QStringLiteral("corrupt.json"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("{not json");
    file.close();
    Preferences prefs(path);
    QVERIFY(!prefs.contains(QStringLiteral("k")));
    QVERIFY(QFile::exists(path + QStringLiteral(".corrupt")));
  }

  void pkceChallenge() {
    // RFC 7636, appendix B.
    QCOMPARE(codeChallenge(QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
             QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
    const QString verifier = newCodeVerifier();
    // RFC 7636 allows 43 to 128 characters, so 56 is within the range. The next check asks for a
    // fresh verifier on each call.
    QCOMPARE(verifier.size(), 56);
    QVERIFY(verifier != newCodeVerifier());
  }

  // The three calls are made without returning to the event loop in between, so the later two find
  // the first still waiting and must share its exchange.
  void oneRefreshInFlight() {
    preferences_->setValue(backend_->auth().storageKey(), QString::fromUtf8(sessionJson("token-A", "refresh-A")));
    backend_->auth().restoreSession();
    int exchanges = 0;
    server_->route("POST", QStringLiteral("/auth/v1/token"), [&exchanges](const skiv::testing::ScriptedRequest& r) {
      ++exchanges;
      // Only refresh-A is accepted. A repeat with refresh-A would also succeed, which is why the
      // exchanges are counted as well.
      if (QJsonDocument::fromJson(r.body).object().value(QStringLiteral("refresh_token")) != QStringLiteral("refresh-A")) {
        return ScriptedResponse{400, R"({"error":"invalid_grant","error_description":"Invalid Refresh Token"})"};
      }
      return ScriptedResponse{200, sessionJson("token-B", "refresh-B")};
    });
    // The spy starts after restoreSession, so that only events from the refresh are counted.
    QSignalSpy events(&backend_->auth(), &AuthClient::authStateChanged);
    int answers = 0;
    for (int i = 0; i < 3; ++i) {
      backend_->auth().refreshSession(this, [&answers](Result<SessionPtr> r) {
        // A failed check inside the callback leaves only the callback. The answer is then not
        // counted, and the wait for three answers below fails too.
        QVERIFY(r.ok());
        QCOMPARE(r.value()->accessToken, QStringLiteral("token-B"));
        ++answers;
      });
    }
    QTRY_COMPARE(answers, 3);
    QCOMPARE(exchanges, 1);
    QCOMPARE(events.count(), 1);
    QCOMPARE(events.first().first().value<AuthEvent>(), AuthEvent::tokenRefreshed);
    // The session is stored as a string that holds JSON, so it is parsed once more here. The new
    // refresh token must have replaced the old one, or the next run would start from a used one.
    const QJsonObject stored =
        QJsonDocument::fromJson(preferences_->value(backend_->auth().storageKey()).toString().toUtf8()).object();
    QCOMPARE(stored.value(QStringLiteral("refresh_token")).toString(), QStringLiteral("refresh-B"));
  }

  void expiredSessionIsRefreshedBeforeARead() {
    QJsonObject stale = QJsonDocument::fromJson(sessionJson("token-A", "refresh-A")).object();
    // The stored text still says expires_in 3600; the absolute time, 60 seconds in the past, has
    // to decide.
    stale.insert(QStringLiteral("expires_at"), QDateTime::currentSecsSinceEpoch() - 60);
    preferences_->setValue(backend_->auth().storageKey(), QString::fromUtf8(QJsonDocument(stale).toJson()));
    server_->route("POST", QStringLiteral("/auth/v1/token"),
                   [](const auto&) { return ScriptedResponse{200, sessionJson("token-B", "refresh-B")}; });
    server_->json(QStringLiteral("/rest/v1/public_domains"), "[]");
    backend_->auth().restoreSession();
    std::optional<Result<QJsonArray>> answer;
    TableQuery query;
    query.table = QStringLiteral("public_domains");
    backend_->rest().select(query, [&answer](Result<QJsonArray> r) { answer = std::move(r); });
    QTRY_VERIFY(answer.has_value());
    QVERIFY(answer->ok());
    QCOMPARE(server_->requests().size(), 2);  // one refresh, then the read with its token
    QCOMPARE(server_->requests().first().url.path(), QStringLiteral("/auth/v1/token"));
    // token-B exists only in the refresh reply, so this header proves that the read waited for it.
    QCOMPARE(server_->requests().last().headers.value("authorization"), QByteArray("Bearer token-B"));
  }

  // A refused refresh token ends the session everywhere: one signedOut event, no current session
  // and no stored copy that a later run could restore. The caller gets the error_description, not
  // the short error code.
  void refusedRefreshSignsOut() {
    preferences_->setValue(backend_->auth().storageKey(), QString::fromUtf8(sessionJson("token-A", "refresh-A")));
    backend_->auth().restoreSession();
    server_->route("POST", QStringLiteral("/auth/v1/token"), [](const auto&) {
      return ScriptedResponse{400, R"({"error":"invalid_grant","error_description":"Invalid Refresh Token: Already Used"})"};
    });
    QSignalSpy events(&backend_->auth(), &AuthClient::authStateChanged);
    std::optional<Result<SessionPtr>> answer;
    backend_->auth().refreshSession(this, [&answer](Result<SessionPtr> r) { answer = std::move(r); });
    QTRY_VERIFY(answer.has_value());
    QCOMPARE(answer->failure().message, QStringLiteral("Invalid Refresh Token: Already Used"));
    QCOMPARE(events.count(), 1);
    QCOMPARE(events.first().first().value<AuthEvent>(), AuthEvent::signedOut);
    QVERIFY(!backend_->auth().currentSession());
    QVERIFY(!preferences_->contains(backend_->auth().storageKey()));
  }

  // The last three rows come with status 200, so a good status alone must not count as a sign-in.
  // The message column may be just a part of the full text, because the test looks for it with
  // contains.
  void signInFailuresCarryTheServiceMessage_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");
    QTest::newRow("invalid credentials") << 400
        << QByteArray(R"({"code":400,"error_code":"invalid_credentials","msg":"Invalid login credentials","error":"invalid_grant","error_description":"Invalid login credentials"})")
        << "Invalid login credentials";
    QTest::newRow("not JSON") << 502 << QByteArray("<html>bad gateway</html>") << "HTTP 502: <html>bad gateway</html>";
    QTest::newRow("malformed success") << 200 << QByteArray("{\"access_token\":") << "malformed JSON";
    QTest::newRow("session without user") << 200
        << QByteArray(R"({"access_token":"a","refresh_token":"r","expires_in":60})") << "no \"user\"";
    QTest::newRow("wrong types") << 200
        << QByteArray(R"({"access_token":5,"refresh_token":"r","expires_in":60,"user":{"id":"u"}})") << "access_token";
  }
  void signInFailuresCarryTheServiceMessage() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    server_->route("POST", QStringLiteral("/auth/v1/token"), [&](const auto&) { return ScriptedResponse{status, body}; });
    QSignalSpy events(&backend_->auth(), &AuthClient::authStateChanged);
    std::optional<Result<SessionPtr>> answer;
    backend_->auth().signInWithPassword(QStringLiteral("a@b.test"), QStringLiteral("pw"), this,
                                        [&answer](Result<SessionPtr> r) { answer = std::move(r); });
    QTRY_VERIFY(answer.has_value());
    QVERIFY(!answer->ok());
    QVERIFY2(answer->failure().message.contains(message), qPrintable(answer->failure().message));
    // A failed sign-in changes no state, so listeners hear nothing.
    QCOMPARE(events.count(), 0);
    QVERIFY(!backend_->auth().currentSession());
  }

  void unreachableServiceIsAFailure() {
    // Port 1 on loopback normally has no listener, so the connection fails without any HTTP reply.
    // The text then depends on the system, and the test asks only that there is one.
    BackendClient offline(BackendConfig{QUrl(QStringLiteral("http://127.0.0.1:1")), QStringLiteral("anon")}, *preferences_);
    std::optional<Result<QJsonArray>> answer;
    TableQuery query;
    query.table = QStringLiteral("public_domains");
    offline.rest().select(query, [&answer](Result<QJsonArray> r) { answer = std::move(r); });
    QTRY_VERIFY(answer.has_value());
    QVERIFY(!answer->ok());
    QVERIFY(!answer->failure().message.isEmpty());
  }

  void filterValuesAreEncoded() {
    server_->json(QStringLiteral("/rest/v1/public_skiv_details"), "[]");
    std::optional<Result<QJsonArray>> answer;
    TableQuery query;
    query.table = QStringLiteral("public_skiv_details");
    query.eq(QStringLiteral("name"), QStringLiteral("a+b c&d=e"));
    backend_->rest().select(query, [&answer](Result<QJsonArray> r) { answer = std::move(r); });
    QTRY_VERIFY(answer.has_value());
    QVERIFY(answer->ok());
    const QByteArray sent = server_->requests().last().url.toEncoded();
    // Unencoded, the "&" would start a new parameter and the "+" could be read as a space.
    // Comparing the end of the URL leaves out the server's address.
    QVERIFY2(sent.endsWith("?select=*&name=eq.a%2Bb%20c%26d%3De"), sent.constData());
  }

  // The scripted reply names a user but holds no tokens, so sign-up succeeds without a session.
  void signUpSendsPkceChallenge() {
    server_->route("POST", QStringLiteral("/auth/v1/signup"), [](const auto&) {
      return ScriptedResponse{200, R"({"id":"u-9","email":"new@b.test"})"};
    });
    std::optional<Result<Done>> answer;
    backend_->auth().signUp(QStringLiteral("new@b.test"), QStringLiteral("secret-pw"), this,
                            [&answer](Result<Done> r) { answer = std::move(r); });
    QTRY_VERIFY(answer.has_value());
    QVERIFY(answer->ok());
    const QJsonObject sent = QJsonDocument::fromJson(server_->requests().last().body).object();
    QCOMPARE(sent.value(QStringLiteral("code_challenge_method")).toString(), QStringLiteral("s256"));
    const QString verifier = preferences_->value(backend_->auth().storageKey() + QStringLiteral("-code-verifier")).toString();
    // The verifier stays on this side and only its hash is sent. Recomputing the challenge from
    // the stored verifier shows that the two belong together, which a later code exchange relies
    // on.
    QCOMPARE(sent.value(QStringLiteral("code_challenge")).toString(), codeChallenge(verifier));
    QCOMPARE(server_->requests().last().headers.value("apikey"), QByteArray("anon-key"));
    QVERIFY(!backend_->auth().currentSession());
  }

 private:
  // One folder serves all tests of the run, so tests that write files of their own use different
  // names.
  QTemporaryDir dir_;
  // Members are destroyed in reverse order, so the client goes first, then the preferences, the
  // server and the folder.
  std::unique_ptr<ScriptedHttp> server_;
  std::unique_ptr<Preferences> preferences_;
  std::unique_ptr<BackendClient> backend_;
};

// The guiless main creates a QCoreApplication, which gives the event loop without needing a
// display. The moc file is included because the Q_OBJECT class is declared in a source file.
QTEST_GUILESS_MAIN(CoreTest)
#include "core_test.moc"
