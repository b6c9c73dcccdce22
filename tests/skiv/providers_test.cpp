// Cached values and the data layer's rules against a scripted loopback
// server: session-row merging, bad rows, tiers, the signed-out defaults and
// "Session not found".

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include "scripted_http.h"
#include "skiv/backend/backend_client.h"
#include "skiv/providers/providers.h"
#include "test_env.h"

using namespace skiv;
using skiv::testing::LogCapture;
using skiv::testing::ScriptedHttp;

namespace {

// All three rows lie in one domain, and only p-1 has a null tag. The failure tests serve the same
// rows for both node kinds, so nothing there can fail because of the details.
const QByteArray kDetails = R"([
  {"id":"p-1","user_id":"u-1","domain_id":"d-1","name":"gw1","tag":null,"domain":"demo","region":"eu","subnet":"10.0.0.0/16"},
  {"id":"p-2","user_id":"u-1","domain_id":"d-1","name":"gw2","tag":"lab","domain":"demo","region":"eu","subnet":"10.0.0.0/16"},
  {"id":"p-3","user_id":"u-1","domain_id":"d-1","name":"gw3","tag":"x","domain":"demo","region":"eu","subnet":"10.0.0.0/16"}
])";

// p-1 has no session at all and p-2 has two, with the later updated_at in the second row. This
// lets one load show an offline node, a duplicate and a plain match.
const QByteArray kSessions = R"([
  {"id":"p-2","cidr":"10.0.0.2/16","signature":"first","updated_at":"2025-05-01T10:00:00.000001+00:00"},
  {"id":"p-2","cidr":"10.0.0.9/16","signature":"second","updated_at":"2025-05-01T11:00:00+00:00"},
  {"id":"p-3","cidr":"10.0.0.3/16","signature":"s3","updated_at":"2025-05-01T12:00:00Z"}
])";

// One public domain row; NAME stands for its name.
const QByteArray kDomainRow = R"([{"id":"d-1","created_at":"2024-01-01T00:00:00Z","kelm_id":"k","name":"NAME",
  "subnet":"10.0.0.0/8","region":"eu","kelm_host":"h","kelm_port":1}])";

// The user id u-1 here is the one serviceTier() later expects in its query filter.
const QByteArray kSession = R"({"access_token":"token-A","token_type":"bearer","expires_in":3600,
  "refresh_token":"refresh-A","user":{"id":"u-1","email":"alice@example.test"}})";

// Watches the value, waits out a running load and returns a reference to the value's own state,
// not a copy. A value that is already settled returns at once.
template <typename T>
const AsyncValue<T>& settle(CachedValue<T>& value) {
  if (value.watch().isLoading()) {
    QSignalSpy spy(&value, &CachedValueBase::changed);
    // QTRY_VERIFY leaves its function with a bare return on failure, which would not compile in
    // one that returns a reference, hence the lambda. After a timeout the failure is recorded, but
    // settle() still returns the loading state.
    [&] { QTRY_VERIFY(!value.state().isLoading()); }();
  }
  return value.state();
}

}  // namespace

// Qt Test runs init() and cleanup() around every test and every data row, so each gets its own
// server and request count. A test scripts its routes first, then calls start() or signedIn() to
// build the client and the providers, and then settles the value it looks at.
class ProvidersTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init() {
    QVERIFY(dir_.isValid());
    server_ = std::make_unique<ScriptedHttp>();
    preferences_ = std::make_unique<Preferences>(skiv::testing::preferencesPath(dir_));
    // The preferences file lives in dir_, which all tests share. Without this, a session stored by
    // signedIn() could be restored in a later test whose server comes up at the same URL.
    preferences_->remove(AuthClient::storageKey(server_->url()));
  }
  void cleanup() {
    // Reverse order of construction: the providers are built on the backend, and the backend on
    // the server's URL.
    providers_.reset();
    backend_.reset();
    server_.reset();
  }

  void portalsMergeSessionRows() {
    server_->json(QStringLiteral("/rest/v1/public_portal_details"), kDetails);
    server_->json(QStringLiteral("/rest/v1/public_portal_sessions"), kSessions);
    start();
    // In place before settle() watches the provider, so the lines logged by the load are caught.
    LogCapture log;
    const auto& value = settle(providers_->portalProvider(true));
    QVERIFY(value.hasValue());
    const QList<Portal>& portals = value.value();
    QCOMPARE(portals.size(), 3);
    QCOMPARE(portals[0].name, QStringLiteral("gw1"));
    QVERIFY(!portals[0].online);
    QVERIFY(!portals[0].tag && !portals[0].cidr && !portals[0].signature && !portals[0].updatedAt);
    QVERIFY(portals[1].online);
    // The first row for an id wins, even though the second p-2 row has the newer updated_at.
    QCOMPARE(portals[1].signature, std::optional<QString>(QStringLiteral("first")));
    // The microseconds survive parsing, and the +00:00 offset is printed as Z.
    QCOMPARE(portals[1].updatedAt->toString(), QStringLiteral("2025-05-01 10:00:00.000001Z"));
    QCOMPARE(portals[2].cidr, std::optional<QString>(QStringLiteral("10.0.0.3/16")));
    QVERIFY(log.contains(QStringLiteral("Fetched 3 portal details")));
    // This counts rows as received: p-2 twice and p-3 once make 3, although only two portals are
    // online.
    QVERIFY(log.contains(QStringLiteral("Fetched 3 portal sessions")));
  }

  void nodeListFailuresGiveEmptyLists_data() {
    QTest::addColumn<bool>("portal");
    QTest::addColumn<QByteArray>("sessions");
    QTest::addColumn<int>("sessionStatus");
    // Only p-3 has the bad row, yet the whole list is expected to come back empty, without p-1 and
    // p-2 either.
    const QByteArray nullUpdated = R"([{"id":"p-3","cidr":"c","signature":"s","updated_at":null}])";
    QTest::newRow("portal, null updated_at") << true << nullUpdated << 200;
    QTest::newRow("skiv, null updated_at") << false << nullUpdated << 200;
    QTest::newRow("portal, sessions refused") << true << QByteArray(R"({"message":"permission denied"})") << 401;
    QTest::newRow("skiv, sessions not a list") << false << QByteArray(R"({"rows":[]})") << 200;
  }
  void nodeListFailuresGiveEmptyLists() {
    QFETCH(bool, portal);
    QFETCH(QByteArray, sessions);
    QFETCH(int, sessionStatus);
    const QString noun = portal ? QStringLiteral("portal") : QStringLiteral("skiv");
    // The noun picks the path, for example private_skiv_details, and the false passed to the
    // provider below selects the private list.
    server_->json(QStringLiteral("/rest/v1/private_%1_details").arg(noun), kDetails);
    server_->json(QStringLiteral("/rest/v1/private_%1_sessions").arg(noun), sessions, sessionStatus);
    start();
    LogCapture log;
    bool empty = false;
    if (portal) {
      const auto& value = settle(providers_->portalProvider(false));
      // A failed node load ends as a plain value, not as an error, so a caller sees only an empty
      // list.
      empty = !value.hasError() && value.hasValue() && value.value().isEmpty();
    } else {
      const auto& value = settle(providers_->skivProvider(false));
      empty = !value.hasError() && value.hasValue() && value.value().isEmpty();
    }
    QVERIFY(empty);
    // The log line tells this empty list apart from one the server really sent.
    QVERIFY(log.contains(QStringLiteral("Failed to fetch %1 data").arg(noun)));
  }

  // Unlike the node lists, a domain list reports its failure: d-2 lacks subnet, and the valid d-1
  // does not save the load.
  void domainRowWithMissingKeyFailsTheList() {
    server_->json(QStringLiteral("/rest/v1/public_domains"),
                  R"([{"id":"d-1","created_at":"2024-01-01T00:00:00Z","kelm_id":"k","name":"a","subnet":"10.0.0.0/8",
                       "region":"eu","kelm_host":"h","kelm_port":1},
                      {"id":"d-2","created_at":"2024-01-01T00:00:00Z","kelm_id":"k","name":"b",
                       "region":"eu","kelm_host":"h","kelm_port":1}])");
    start();
    const auto& value = settle(providers_->domainProvider(true));
    QVERIFY(value.hasError());
    QVERIFY(value.error()->message.contains(QStringLiteral("subnet")));
    QVERIFY(value.error()->text().startsWith(QStringLiteral("Exception: ")));
  }

  void signedOutDefaults() {
    start();
    const auto& profile = settle(providers_->userProfileProvider());
    QVERIFY(profile.hasValue());
    QCOMPARE(profile.value().id, QString());
    QCOMPARE(profile.value().email, QString());
    QCOMPARE(profile.value().mp, 0);
    QVERIFY(!profile.value().isSuperuser);
    QCOMPARE(settle(providers_->userServiceTierProvider()).value(), 0);

    QSignalSpy spy(server_.get(), &ScriptedHttp::requestServed);
    std::optional<Result<QString>> answer;
    providers_->apiProvider()->fetchAnchorToken(this, [&](Result<QString> r) { answer = std::move(r); });
    QTRY_VERIFY(answer.has_value());
    QVERIFY(!answer->ok());
    QCOMPARE(answer->failure().message, QStringLiteral("Session not found"));
    QCOMPARE(answer->failure().text(), QStringLiteral("Exception: Session not found"));
    // The count also covers the profile and tier loads above, so those defaults came without a
    // request.
    QCOMPARE(server_->requests().size(), 0);  // nothing was sent
  }

  void serviceTier_data() {
    QTest::addColumn<QByteArray>("rows");
    QTest::addColumn<int>("tier");  // -1: an error
    // The answer is 2 although 1 is smaller: the client takes the first row and does not sort.
    QTest::newRow("two rows, first wins") << QByteArray(R"([{"service_tier":"2"},{"service_tier":"1"}])") << 2;
    QTest::newRow("no row") << QByteArray("[]") << 0;
    // An unreadable tier is an error, whereas having no row at all means tier 0.
    QTest::newRow("not a number") << QByteArray(R"([{"service_tier":"gold"}])") << -1;
    QTest::newRow("null") << QByteArray(R"([{"service_tier":null}])") << -1;
  }
  void serviceTier() {
    QFETCH(QByteArray, rows);
    QFETCH(int, tier);
    server_->json(QStringLiteral("/rest/v1/subscriptions"), rows);
    signedIn();
    const auto& value = settle(providers_->userServiceTierProvider());
    if (tier < 0) {
      QVERIFY(value.hasError());
    } else {
      QCOMPARE(value.value(), tier);
    }
    // The ordering is the server's job; the client asks for it.
    const QUrlQuery query(server_->requests().last().url);
    QCOMPARE(query.queryItemValue(QStringLiteral("select")), QStringLiteral("service_tier"));
    QCOMPARE(query.queryItemValue(QStringLiteral("id")), QStringLiteral("eq.u-1"));
    QCOMPARE(query.queryItemValue(QStringLiteral("order")), QStringLiteral("service_tier.asc.nullslast"));
  }

  void reloadKeepsPreviousValue() {
    int calls = 0;
    server_->route("GET", QStringLiteral("/rest/v1/public_domains"), [&calls](const auto&) {
      ++calls;
      if (calls == 1) {
        return skiv::testing::ScriptedResponse{200, "[]"};
      }
      return skiv::testing::ScriptedResponse{500, R"({"message":"backend down"})"};
    });
    start();
    auto& domains = providers_->domainProvider(true);
    QVERIFY(settle(domains).hasValue());
    QSignalSpy spy(&domains, &CachedValueBase::changed);
    domains.invalidate();
    // Checked without running the event loop, so invalidate() itself must switch the state to
    // loading.
    QVERIFY(domains.state().isLoading());
    QVERIFY(domains.state().hasValue());  // still the old list while reloading
    QTRY_VERIFY(!domains.state().isLoading());
    QVERIFY(domains.state().hasError());
    QCOMPARE(domains.state().error()->message, QStringLiteral("backend down"));
    QCOMPARE(domains.state().error()->status, 500);
    // After the failed reload the state holds the error and the old value together.
    QVERIFY(domains.state().hasValue());
    // One load and one reload; the 500 is not retried.
    QCOMPARE(calls, 2);
  }

  void supersededLoadIsDropped() {
    // The superseded load answers other rows than the one that counts, and
    // its answer comes last: only the generation check keeps it out.
    const auto rows = [](const char* name) {
      // replace() edits in place, so it works on a copy and leaves the shared row intact.
      QByteArray row = kDomainRow;
      return row.replace("NAME", name);
    };
    int calls = 0;
    server_->route("GET", QStringLiteral("/rest/v1/public_domains"), [&](const auto&) {
      ++calls;
      // The third field holds the answer back until releaseHeld() is called.
      return calls == 1 ? skiv::testing::ScriptedResponse{200, rows("superseded"), true}
                        : skiv::testing::ScriptedResponse{200, rows("current")};
    });
    start();
    auto& domains = providers_->domainProvider(true);
    QSignalSpy spy(&domains, &CachedValueBase::changed);
    domains.watch();
    // The first request must have reached the server before the invalidation, since the handler
    // tells the two loads apart by their order of arrival.
    QTRY_COMPARE(calls, 1);
    domains.invalidate();  // while the first load waits for its answer
    QTRY_COMPARE(calls, 2);
    QTRY_VERIFY(!domains.state().isLoading());
    QVERIFY(domains.state().hasValue());
    // value(0) gives a default row for an empty list, so a missing row fails the comparison
    // instead of reading out of range.
    QCOMPARE(domains.state().value().value(0).name, QStringLiteral("current"));
    // One change for the invalidation, one for the answer that counts.
    QCOMPARE(spy.count(), 2);

    // The late answer of the first load arrives and changes nothing. (Its
    // arrival announces nothing, so this looks for a while: a slow machine
    // can only miss the fault, never report one.)
    server_->releaseHeld();
    QTest::qWait(500);
    QCOMPARE(domains.state().value().value(0).name, QStringLiteral("current"));
    // Still 2, so the dropped answer did not even announce a change.
    QCOMPARE(spy.count(), 2);
  }

  void userEvents_data() {
    QTest::addColumn<AuthEvent>("event");
    QTest::addColumn<bool>("changes");
    QTest::newRow("password recovery") << AuthEvent::passwordRecovery << false;
    QTest::newRow("initial session") << AuthEvent::initialSession << false;
    QTest::newRow("signed in") << AuthEvent::signedIn << true;
    QTest::newRow("user updated") << AuthEvent::userUpdated << true;
  }
  void userEvents() {
    QFETCH(AuthEvent, event);
    QFETCH(bool, changes);
    start();
    auto session = AuthSession::fromJson(QJsonDocument::fromJson(kSession).object(), QDateTime::currentDateTimeUtc());
    QSignalSpy spy(&providers_->userProvider(), &UserNotifier::changed);
    QSignalSpy api(providers_.get(), &Providers::apiChanged);
    // Emitted straight from the auth client with the same session for every row, so only the event
    // kind can make the results differ.
    Q_EMIT backend_->auth().authStateChanged(event, std::make_shared<const AuthSession>(*session));
    QCOMPARE(spy.count(), changes ? 1 : 0);
    // An accepted event announces one new API object, which carries the session; an ignored one
    // leaves both without a session.
    QCOMPARE(api.count(), changes ? 1 : 0);
    QCOMPARE(providers_->userProvider().state().session != nullptr, changes);
    QCOMPARE(providers_->apiProvider()->session() != nullptr, changes);
  }

 private:
  void start() {
    backend_ = std::make_unique<BackendClient>(BackendConfig{server_->url(), QStringLiteral("anon")}, *preferences_);
    // Restoring comes before the providers are built, so they find a stored user from the start.
    // With nothing stored, the test runs signed out.
    backend_->auth().restoreSession();
    providers_ = std::make_unique<Providers>(*backend_, server_->url());
  }

  void signedIn() {
    // Must be written before start(), which is where the stored session is read.
    preferences_->setValue(AuthClient::storageKey(server_->url()), QString::fromUtf8(kSession));
    start();
    // A failure here returns only from this helper; the calling test carries on.
    QVERIFY(providers_->userProvider().state().user.has_value());
  }

  // Members are destroyed in reverse order, so the directory outlasts the preferences kept in it.
  QTemporaryDir dir_;
  std::unique_ptr<ScriptedHttp> server_;
  std::unique_ptr<Preferences> preferences_;
  std::unique_ptr<BackendClient> backend_;
  std::unique_ptr<Providers> providers_;
};

// Runs on a QCoreApplication: the event loop that the waits need, without a display.
QTEST_GUILESS_MAIN(ProvidersTest)
#include "providers_test.moc"
