// The backend client and the cached values against a real tolvar-devserver:
// sign-in and session restore across a restart, refresh, sign-out, the
// profile and tier of a signed-in user, and the public directory.

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include "devserver_process.h"
#include "scripted_http.h"
#include "skiv/backend/backend_client.h"
#include "skiv/providers/providers.h"
#include "skiv/settings.h"
#include "test_env.h"

using namespace skiv;
using skiv::testing::DevserverProcess;
using skiv::testing::ScriptedHttp;
using skiv::testing::ScriptedResponse;

namespace {

constexpr const char* kEmail = "alice@example.test";
constexpr const char* kPassword = "alice-password-1";

const QByteArray kSeed = R"({
  "users": [
    {"email": "alice@example.test", "password": "alice-password-1", "mp": 42, "service_tiers": ["2", "1"],
     "anchor_tokens": ["alice-anchor-token-01"]},
    {"email": "bob@example.test", "password": "bob-password-1"}
  ],
  "domains": [
    {"name": "demo", "region": "local", "public": true, "subnet": "10.77.0.0/16"},
    {"name": "lab", "region": "eu", "public": true, "subnet": "10.78.0.0/16"},
    {"name": "corp", "region": "eu", "public": false, "subnet": "10.88.0.0/16", "members": ["alice@example.test"]}
  ],
  "portals": [
    {"name": "gw-pub", "domain": "demo", "region": "local", "owner": "alice@example.test", "tag": "lab",
     "local_networks": ["172.16.5.0/24"]},
    {"name": "gw-live", "domain": "demo", "region": "local", "owner": "alice@example.test",
     "local_networks": ["172.16.6.0/24"]}
  ]
})";

template <typename T>
const AsyncValue<T>& settle(CachedValue<T>& value) {
  value.watch();
  [&] { QTRY_VERIFY_WITH_TIMEOUT(!value.state().isLoading(), 20000); }();
  return value.state();
}

}  // namespace

class DevserverTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // One server for the whole run: each start hashes the seeded passwords,
  // which is slow on purpose. Tests that need other flags start their own.
  void initTestCase() {
    shared_ = std::make_unique<DevserverProcess>();
    QVERIFY2(shared_->start(kSeed), qPrintable(shared_->error()));
  }
  void cleanupTestCase() { shared_.reset(); }

  void init() {
    QVERIFY(dir_.isValid());
    server_ = shared_.get();
    prefsPath_ = skiv::testing::preferencesPath(dir_, QStringLiteral("prefs-%1.json").arg(++run_));
  }
  void cleanup() {
    providers_.reset();
    backend_.reset();
    preferences_.reset();
    own_.reset();
  }

  void defaultKeyReachesTheDevstack() {
    // The GUI's defaults must keep working against a local devstack.
    QCOMPARE(Settings::defaults().anonKey, server_->anonKey());
  }

  void signInAndRestoreAcrossRestart() {
    startClient();
    QSignalSpy events(&backend_->auth(), &AuthClient::authStateChanged);
    const SessionPtr session = signIn();
    QVERIFY(session);
    QCOMPARE(events.count(), 1);
    QCOMPARE(events.first().first().value<AuthEvent>(), AuthEvent::signedIn);
    QCOMPARE(providers_->userProvider().state().user->email, QString::fromLatin1(kEmail));

    // The stored session is private to the user and nowhere but the preferences.
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(prefsPath_).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, 0600u);

    // A new run of the client, same preferences.
    startClient();
    QVERIFY(backend_->auth().currentSession());
    QCOMPARE(backend_->auth().currentSession()->user.id, session->user.id);
    QCOMPARE(backend_->auth().currentSession()->accessToken, session->accessToken);
    const UserState& state = providers_->userProvider().state();
    QVERIFY(state.session && state.user);
    QCOMPARE(state.user->id, session->user.id);
    // The restored token is good for the signed-in reads.
    const auto& profile = settle(providers_->userProfileProvider());
    QVERIFY2(profile.hasValue(), profile.error() ? qPrintable(profile.error()->message) : "no value");
    QCOMPARE(profile.value().email, QString::fromLatin1(kEmail));
    QCOMPARE(profile.value().mp, 42);
  }

  void wrongPasswordCarriesTheServiceMessage() {
    startClient();
    std::optional<Result<SessionPtr>> answer;
    backend_->auth().signInWithPassword(QString::fromLatin1(kEmail), QStringLiteral("wrong-password"), this,
                                        [&answer](Result<SessionPtr> r) { answer = std::move(r); });
    QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 20000);
    QVERIFY(!answer->ok());
    QCOMPARE(answer->failure().status, 400);
    QVERIFY(!answer->failure().message.isEmpty());
    QVERIFY(!answer->failure().message.startsWith(QStringLiteral("HTTP ")));  // the service's own words
    QVERIFY(!providers_->userProvider().state().session);
  }

  void refreshReplacesUserStateAndApiToken() {
    ScriptedHttp api;  // stands in for the API server, to see the header it gets
    api.route("GET", QStringLiteral("/auth/token"), [](const auto&) {
      return ScriptedResponse{200, R"({"access_token":"anchor-token","token_type":"bearer","expires_in":43200})"};
    });
    startClient(api.url());
    const SessionPtr first = signIn();
    QVERIFY(first);

    QSignalSpy changed(&providers_->userProvider(), &UserNotifier::changed);
    std::optional<Result<SessionPtr>> refreshed;
    backend_->auth().refreshSession(this, [&refreshed](Result<SessionPtr> r) { refreshed = std::move(r); });
    QTRY_VERIFY_WITH_TIMEOUT(refreshed.has_value(), 20000);
    QVERIFY2(refreshed->ok(), refreshed->ok() ? "" : qPrintable(refreshed->failure().message));
    QCOMPARE(changed.count(), 1);
    const SessionPtr second = providers_->userProvider().state().session;
    QCOMPARE(second, refreshed->value());
    QVERIFY(second->refreshToken != first->refreshToken);

    std::optional<Result<QString>> token;
    providers_->apiProvider()->fetchAnchorToken(this, [&token](Result<QString> r) { token = std::move(r); });
    QTRY_VERIFY(token.has_value());
    QCOMPARE(token->value(), QStringLiteral("anchor-token"));
    QCOMPARE(api.requests().last().headers.value("authorization"), "Bearer " + second->accessToken.toUtf8());
  }

  void sessionRefreshesBeforeItExpires() {
    startServer({QStringLiteral("--access-token-ttl-s"), QStringLiteral("2")});
    startClient();
    const SessionPtr first = signIn();
    QVERIFY(first);
    QSignalSpy events(&backend_->auth(), &AuthClient::authStateChanged);
    QVERIFY(events.wait(20000));
    QCOMPARE(events.first().first().value<AuthEvent>(), AuthEvent::tokenRefreshed);
    QVERIFY(backend_->auth().currentSession()->refreshToken != first->refreshToken);
  }

  void signOutGivesAFreshState() {
    startClient();
    QVERIFY(signIn());
    QCOMPARE(settle(providers_->userServiceTierProvider()).value(), 1);  // "2" and "1": the lowest
    QSignalSpy changed(&providers_->userProvider(), &UserNotifier::changed);
    std::optional<Result<Done>> answer;
    backend_->auth().signOut(this, [&answer](Result<Done> r) { answer = std::move(r); });
    QCOMPARE(changed.count(), 1);  // at once, not after the service answers
    QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 20000);
    QVERIFY2(answer->ok(), answer->ok() ? "" : qPrintable(answer->failure().message));
    const UserState& state = providers_->userProvider().state();
    QVERIFY(!state.session && !state.user);
    QVERIFY(!preferences_->contains(backend_->auth().storageKey()));
    QCOMPARE(settle(providers_->userServiceTierProvider()).value(), 0);
    QCOMPARE(settle(providers_->userProfileProvider()).value().email, QString());

    // Nothing is restored by the next run.
    startClient();
    QVERIFY(!backend_->auth().currentSession());
  }

  void signUpWithCode() {
    startClient();
    const QString email = QStringLiteral("carol@example.test");
    QSignalSpy changed(&providers_->userProvider(), &UserNotifier::changed);
    QVERIFY(run<Done>([&](auto done) { backend_->auth().signUp(email, QStringLiteral("carol-password-1"), this, done); }));
    QVERIFY(!providers_->userProvider().state().session);  // confirmed by the code, not yet
    const QString signupCode = server_->waitForCode(email, QStringLiteral("signup"));
    QVERIFY(!signupCode.isEmpty());
    QVERIFY(run<SessionPtr>([&](auto done) { backend_->auth().verifyOtp(email, signupCode, OtpType::signup, this, done); }));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(providers_->userProvider().state().user->email, email);

    // A wrong code is refused with the service's words.
    std::optional<Result<SessionPtr>> refused;
    backend_->auth().verifyOtp(email, QStringLiteral("000000"), OtpType::signup, this,
                               [&refused](Result<SessionPtr> r) { refused = std::move(r); });
    QTRY_VERIFY_WITH_TIMEOUT(refused.has_value(), 20000);
    QVERIFY(!refused->ok());
    QVERIFY(!refused->failure().message.isEmpty());
    QVERIFY(!refused->failure().message.startsWith(QStringLiteral("HTTP ")));
  }

  // The recovery code alone signs nobody in; setting the new password does.
  void recoveryWithCode() {
    startClient();
    const QString email = QStringLiteral("bob@example.test");
    QSignalSpy changed(&providers_->userProvider(), &UserNotifier::changed);
    QVERIFY(run<Done>([&](auto done) { backend_->auth().resetPasswordForEmail(email, this, done); }));
    const QString recoveryCode = server_->waitForCode(email, QStringLiteral("recovery"));
    QVERIFY(!recoveryCode.isEmpty());
    QSignalSpy events(&backend_->auth(), &AuthClient::authStateChanged);
    QVERIFY(run<SessionPtr>([&](auto done) { backend_->auth().verifyOtp(email, recoveryCode, OtpType::recovery, this, done); }));
    QCOMPARE(events.count(), 1);
    QCOMPARE(events.first().first().value<AuthEvent>(), AuthEvent::passwordRecovery);
    QCOMPARE(changed.count(), 0);
    QVERIFY(run<Done>([&](auto done) { backend_->auth().updatePassword(QStringLiteral("bob-password-2"), this, done); }));
    QCOMPARE(events.last().first().value<AuthEvent>(), AuthEvent::userUpdated);
    QCOMPARE(changed.count(), 1);
    QVERIFY(providers_->userProvider().state().session);

    QVERIFY(run<Done>([&](auto done) { backend_->auth().signOut(this, done); }));
    QVERIFY(run<SessionPtr>([&](auto done) {
      backend_->auth().signInWithPassword(email, QStringLiteral("bob-password-2"), this, done);
    }));
  }

  void directoryReads() {
    startClient();
    const auto& domains = settle(providers_->domainProvider(true));
    QVERIFY2(domains.hasValue(), domains.error() ? qPrintable(domains.error()->message) : "no value");
    QStringList names;
    for (const Domain& d : domains.value()) names << d.name;
    QCOMPARE(names.size(), 2);
    QVERIFY(names.contains(QStringLiteral("demo")) && names.contains(QStringLiteral("lab")));

    QVERIFY(signIn());
    // gw-live logs in at the API server as a portal anchor would; gw-pub never does.
    const QString cidr = bringPortalOnline(QStringLiteral("gw-live"));
    QVERIFY(!cidr.isEmpty());
    const auto& portals = settle(providers_->portalProvider(true));
    QVERIFY(portals.hasValue());
    QCOMPARE(portals.value().size(), 2);
    for (const Portal& portal : portals.value()) {
      if (portal.name == QStringLiteral("gw-pub")) {
        QCOMPARE(portal.tag, std::optional<QString>(QStringLiteral("lab")));
        QVERIFY(!portal.online);  // no session row
        QVERIFY(!portal.cidr && !portal.signature && !portal.updatedAt);
      } else {
        QCOMPARE(portal.name, QStringLiteral("gw-live"));
        QVERIFY(!portal.tag);
        QVERIFY(portal.online);
        QCOMPARE(portal.cidr, std::optional<QString>(cidr));
        QCOMPARE(portal.signature, std::optional<QString>(QStringLiteral("sig-gw-live")));
        QVERIFY(portal.updatedAt.has_value() && portal.updatedAt->isUtc());
      }
    }
    QVERIFY(settle(providers_->skivProvider(true)).value().isEmpty());
  }

 private:
  void startServer(const QStringList& args) {
    own_ = std::make_unique<DevserverProcess>();
    QVERIFY2(own_->start(kSeed, args), qPrintable(own_->error()));
    server_ = own_.get();
  }

  // A fresh client over the same preferences file, as after a restart.
  void startClient(const QUrl& apiUrl = {}) {
    providers_.reset();
    backend_.reset();
    preferences_ = std::make_unique<Preferences>(prefsPath_);
    backend_ = std::make_unique<BackendClient>(BackendConfig{server_->url(), server_->anonKey()}, *preferences_);
    backend_->auth().restoreSession();
    providers_ = std::make_unique<Providers>(*backend_, apiUrl.isEmpty() ? server_->url() : apiUrl);
  }

  // Config, lease and session login of a seeded portal over the API
  // server's anchor interface; the leased address, empty on a failure.
  QString bringPortalOnline(const QString& name) {
    QNetworkAccessManager network;
    auto call = [&](const QByteArray& verb, const QString& pathAndQuery, const QJsonObject& body) -> QJsonObject {
      QNetworkRequest request(QUrl(server_->url().toString() + pathAndQuery));
      request.setRawHeader("Authorization", "Bearer alice-anchor-token-01");
      request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
      QNetworkReply* reply = network.sendCustomRequest(
          request, verb, body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact));
      QSignalSpy finished(reply, &QNetworkReply::finished);
      if (!reply->isFinished() && !finished.wait(20000)) return {};
      reply->deleteLater();
      const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
      if (reply->error() != QNetworkReply::NoError) qWarning() << pathAndQuery << reply->errorString();
      return answer;
    };
    const QJsonObject config =
        call("GET", QStringLiteral("/portal/public?portal_name=%1&domain_name=demo&region=local").arg(name), {});
    const QString anchorId = config.value(QStringLiteral("id")).toString();
    const QJsonObject lease = call("GET", QStringLiteral("/portal/public/dhcp/lease?portal_id=%1").arg(anchorId), {});
    const QString cidr = lease.value(QStringLiteral("cidr")).toString();
    const QJsonObject session = call("POST", QStringLiteral("/portal/public/session/login"),
                                     {{QStringLiteral("anchor_id"), anchorId},
                                      {QStringLiteral("kelm_id"), config.value(QStringLiteral("kelm_id"))},
                                      {QStringLiteral("domain_id"), config.value(QStringLiteral("domain_id"))},
                                      {QStringLiteral("cidr"), cidr},
                                      {QStringLiteral("signature"), QStringLiteral("sig-") + name}});
    return session.contains(QStringLiteral("id")) ? cidr : QString();
  }

  // Runs one client operation to its answer; false (with the message) on a failure.
  template <typename T, typename Start>
  bool run(Start start) {
    std::optional<Result<T>> answer;
    start([&answer](Result<T> r) { answer = std::move(r); });
    [&] { QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 20000); }();
    if (answer && !answer->ok()) qWarning() << "failed:" << answer->failure().message;
    return answer && answer->ok();
  }

  SessionPtr signIn() {
    std::optional<Result<SessionPtr>> answer;
    backend_->auth().signInWithPassword(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword), this,
                                        [&answer](Result<SessionPtr> r) { answer = std::move(r); });
    [&] { QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 20000); }();
    if (!answer || !answer->ok()) {
      qWarning() << "sign-in failed:" << (answer ? answer->failure().message : QStringLiteral("no answer"));
      return nullptr;
    }
    return answer->value();
  }

  QTemporaryDir dir_;
  QString prefsPath_;
  int run_ = 0;
  std::unique_ptr<DevserverProcess> shared_;
  std::unique_ptr<DevserverProcess> own_;
  DevserverProcess* server_ = nullptr;
  std::unique_ptr<Preferences> preferences_;
  std::unique_ptr<BackendClient> backend_;
  std::unique_ptr<Providers> providers_;
};

QTEST_GUILESS_MAIN(DevserverTest)
#include "devserver_test.moc"
