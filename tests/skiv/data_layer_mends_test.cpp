// Faults of the data layer that a reviewer found, each with the case that
// showed it: a session's lifetime by the wrong clock, a refresh that never
// answers, lists of the previous user, callbacks into a destroyed screen, a
// stored session that survives sign-out, and a root view rebuilt on every
// token refresh.

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "scripted_http.h"
#include "skiv/backend/backend_client.h"
#include "skiv/providers/providers.h"
#include "test_env.h"

using namespace skiv;
using skiv::testing::ScriptedHttp;
using skiv::testing::ScriptedRequest;
using skiv::testing::ScriptedResponse;

namespace {

QByteArray sessionJson(const QByteArray& user, const QByteArray& access, qint64 expiresIn, qint64 expiresAt) {
  return R"({"access_token":")" + access + R"(","token_type":"bearer","expires_in":)" +
         QByteArray::number(expiresIn) + R"(,"expires_at":)" + QByteArray::number(expiresAt) +
         R"(,"refresh_token":"refresh-)" + access + R"(","user":{"id":")" + user + R"(","email":")" + user +
         R"(@example.test"}})";
}

qint64 nowSecs() { return QDateTime::currentSecsSinceEpoch(); }

}  // namespace

class DataLayerMendsTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init() {
    server_ = std::make_unique<ScriptedHttp>();
    preferences_ =
        std::make_unique<Preferences>(skiv::testing::preferencesPath(dir_, QStringLiteral("p%1.json").arg(++run_)));
    // Sign-in answers for two users; the password says who.
    server_->route("POST", QStringLiteral("/auth/v1/token"), [this](const ScriptedRequest& r) {
      const QJsonObject body = QJsonDocument::fromJson(r.body).object();
      if (body.contains(QStringLiteral("refresh_token"))) {
        return ScriptedResponse{200, sessionJson("alice", "alice-2", 3600, nowSecs() + 3600)};
      }
      const QByteArray user = body.value(QStringLiteral("password")).toString().toUtf8();
      return ScriptedResponse{200, sessionJson(user, user + "-1", expiresIn_, nowSecs() + expiresAtOffset_)};
    });
    expiresIn_ = 3600;
    expiresAtOffset_ = 3600;
    backend_ = std::make_unique<BackendClient>(BackendConfig{server_->url(), QStringLiteral("anon"), requestTimeoutMs_},
                                               *preferences_);
  }
  void cleanup() {
    providers_.reset();
    backend_.reset();
    server_.reset();
  }

  // The service's clock is an hour behind this machine's: its "expires_at"
  // is already past here. The lifetime counts from the reply instead, and
  // a very short one still leaves a floor before the next refresh.
  void expiryCountsFromTheReply_data() {
    QTest::addColumn<qint64>("expiresIn");
    QTest::addColumn<qint64>("atOffset");
    QTest::addColumn<qint64>("minimumDelay");
    QTest::newRow("service clock an hour behind") << qint64(3600) << qint64(0) << qint64(3000);
    QTest::newRow("one-second lifetime") << qint64(1) << qint64(-3600) << qint64(9);
  }
  void expiryCountsFromTheReply() {
    QFETCH(qint64, expiresIn);
    QFETCH(qint64, atOffset);
    QFETCH(qint64, minimumDelay);
    expiresIn_ = expiresIn;
    expiresAtOffset_ = atOffset;
    const SessionPtr session = signIn("alice");
    QVERIFY(session);
    QVERIFY(session->expiresAt >= nowSecs() + expiresIn - 5);
    const QDateTime due = backend_->auth().nextRefresh();
    QVERIFY(due.isValid());
    QVERIFY2(due.toSecsSinceEpoch() >= nowSecs() + minimumDelay, qPrintable(due.toString(Qt::ISODate)));
  }

  // A refresh that never answers: the read that waits for it fails after
  // the transfer time-out instead of hanging for the run.
  void stalledRefreshDoesNotHoldReads() {
    requestTimeoutMs_ = 300;
    init();
    requestTimeoutMs_ = 30000;
    preferences_->setValue(backend_->auth().storageKey(),
                           QString::fromUtf8(sessionJson("alice", "old", 3600, nowSecs() - 10)));
    server_->route("POST", QStringLiteral("/auth/v1/token"), [](const ScriptedRequest&) { return ScriptedResponse{0, {}}; });
    server_->json(QStringLiteral("/rest/v1/public_domains"), "[]");
    backend_->auth().restoreSession();
    std::optional<Result<QJsonArray>> answer;
    TableQuery query;
    query.table = QStringLiteral("public_domains");
    backend_->rest().select(query, [&answer](Result<QJsonArray> r) { answer = std::move(r); });
    // The read goes out once the refresh gave up; with the old token it
    // gets the service's answer.
    QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 10000);
    QVERIFY(answer->ok());
  }

  // A sign-in replaces the screen that asked for it before the answer
  // returns: the answer must not reach it.
  void callbacksFollowTheirContext() {
    auto screen = std::make_unique<QObject>();
    bool called = false;
    QSignalSpy events(&backend_->auth(), &AuthClient::authStateChanged);
    QObject::connect(&backend_->auth(), &AuthClient::authStateChanged, screen.get(), [&screen] { screen.reset(); });
    backend_->auth().signInWithPassword(QStringLiteral("alice@example.test"), QStringLiteral("alice"), screen.get(),
                                        [&called](Result<SessionPtr>) { called = true; });
    QTRY_COMPARE(events.count(), 1);
    QVERIFY(!screen);
    QVERIFY(!called);
  }

  // The stored session must go with the sign-out; when it cannot, the user
  // hears of it rather than being signed in again at the next start.
  void signOutReportsAStoredSessionItCannotRemove() {
    QVERIFY(signIn("alice"));
    server_->route("POST", QStringLiteral("/auth/v1/logout"), [](const ScriptedRequest&) { return ScriptedResponse{204, {}}; });
    // A non-empty folder where the file was: no rename can replace it, not
    // even as root.
    QVERIFY(QFile::remove(preferences_->path()));
    QVERIFY(QDir().mkpath(preferences_->path() + QStringLiteral("/blocked")));
    std::optional<Result<Done>> answer;
    backend_->auth().signOut(this, [&answer](Result<Done> r) { answer = std::move(r); });
    QTRY_VERIFY(answer.has_value());
    QVERIFY(!answer->ok());
    QVERIFY2(answer->failure().message.startsWith(QStringLiteral("The stored session could not be removed")),
             qPrintable(answer->failure().message));
    QVERIFY(!backend_->auth().currentSession());
  }

  // Sign-in and sign-out change who is signed in; a token refresh does not.
  void signedInChangesOnlyWithTheUser() {
    makeProviders();
    UserNotifier& user = providers_->userProvider();
    QSignalSpy changed(&user, &UserNotifier::changed);
    QSignalSpy signedIn(&user, &UserNotifier::signedInChanged);
    QVERIFY(signIn("alice"));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(signedIn.count(), 1);
    std::optional<Result<SessionPtr>> refreshed;
    backend_->auth().refreshSession(this, [&refreshed](Result<SessionPtr> r) { refreshed = std::move(r); });
    QTRY_VERIFY(refreshed.has_value());
    QCOMPARE(changed.count(), 2);
    QCOMPARE(signedIn.count(), 1);
    std::optional<Result<Done>> out;
    backend_->auth().signOut(this, [&out](Result<Done> r) { out = std::move(r); });
    QTRY_VERIFY(out.has_value());
    QCOMPARE(signedIn.count(), 2);
  }

  // Private lists belong to the user who read them: after a sign-out, and
  // while the next user's own load runs, none of them shows.
  void listsResetWhenTheUserChanges() {
    server_->route("GET", QStringLiteral("/rest/v1/private_domains"), [](const ScriptedRequest& r) {
      const bool alice = r.headers.value("authorization") == "Bearer alice-1";
      return ScriptedResponse{200, alice ? QByteArray(R"([{"id":"d1","created_at":"2024-05-01T12:00:00Z","kelm_id":"k",)"
                                                      R"("name":"alice-private","subnet":"10.0.0.0/16","region":"eu",)"
                                                      R"("kelm_host":"h","kelm_port":1}])")
                                         : QByteArray("[]")};
    });
    server_->json(QStringLiteral("/rest/v1/private_portal_details"), "[]");
    server_->json(QStringLiteral("/rest/v1/private_portal_sessions"), "[]");
    makeProviders();
    QVERIFY(signIn("alice"));
    auto& domains = providers_->domainProvider(false);
    domains.watch();
    QTRY_VERIFY(domains.state().hasValue() && !domains.state().isLoading());
    QCOMPARE(domains.state().value().size(), 1);

    std::optional<Result<Done>> out;
    backend_->auth().signOut(this, [&out](Result<Done> r) { out = std::move(r); });
    QVERIFY(!domains.state().hasValue());  // at once, not after a reload
    QTRY_VERIFY(out.has_value());
    QVERIFY(signIn("bob"));
    QVERIFY(!domains.state().hasValue() || domains.state().value().isEmpty());
    QTRY_VERIFY(!domains.state().isLoading());
    QVERIFY(domains.state().value().isEmpty());
  }

 private:
  SessionPtr signIn(const char* user) {
    std::optional<Result<SessionPtr>> answer;
    backend_->auth().signInWithPassword(QLatin1String(user) + QStringLiteral("@example.test"), QLatin1String(user),
                                        this, [&answer](Result<SessionPtr> r) { answer = std::move(r); });
    if (!QTest::qWaitFor([&answer] { return answer.has_value(); }, 10000) || !answer->ok()) return nullptr;
    return answer->value();
  }
  void makeProviders() { providers_ = std::make_unique<Providers>(*backend_, server_->url()); }

  QTemporaryDir dir_;
  int run_ = 0;
  int requestTimeoutMs_ = 30000;
  qint64 expiresIn_ = 3600;
  qint64 expiresAtOffset_ = 3600;
  std::unique_ptr<ScriptedHttp> server_;
  std::unique_ptr<Preferences> preferences_;
  std::unique_ptr<BackendClient> backend_;
  std::unique_ptr<Providers> providers_;
};

QTEST_GUILESS_MAIN(DataLayerMendsTest)
#include "data_layer_mends_test.moc"
