// Records: parsing of backend rows, equality and hashing, and the exact text,
// map and JSON forms, date-times with microseconds included.

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTest>

#include "skiv/providers/domain.h"
#include "skiv/providers/node.h"
#include "skiv/providers/user_profile.h"

using namespace skiv;

namespace {

// Text that fails to parse gives an empty object, so a typo in a fixture shows up as a record with
// missing fields, not as a JSON error.
QJsonObject object(const char* json) { return QJsonDocument::fromJson(json).object(); }

// created_at carries an offset and six fraction digits, so one row tests both the conversion to
// UTC and the microseconds. The expected texts in domainForms() and the 123457 variant further
// down are tied to this instant.
const char* kDomainRow = R"({"id":"d-1","created_at":"2024-03-05T07:08:09.123456+02:00","kelm_id":"kelm-eu",
  "name":"demo","subnet":"10.77.0.0/16","region":"eu","kelm_host":"broker.test","kelm_port":8883})";

// Has no session fields, so a Portal built from it is offline. The tag is there for
// skivNeverHasATag() to see dropped.
const char* kPortalDetails = R"({"id":"p-1","user_id":"u-1","domain_id":"d-1","name":"gw","tag":"lab",
  "domain":"demo","region":"eu","subnet":"10.77.0.0/16"})";

}  // namespace

class RecordsTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Each row gives an input and its two printed forms, which differ only in the separator. Inputs
  // with an offset come out in UTC with a Z. The fraction has three digits when the microseconds
  // end in 000 and six otherwise.
  void timestampText_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("iso");
    QTest::newRow("offset, microseconds") << "2024-03-05T07:08:09.123456+02:00" << "2024-03-05 05:08:09.123456Z"
                                          << "2024-03-05T05:08:09.123456Z";
    QTest::newRow("milliseconds only") << "2024-03-05T07:08:09.120Z" << "2024-03-05 07:08:09.120Z"
                                       << "2024-03-05T07:08:09.120Z";
    QTest::newRow("one microsecond") << "2024-03-05T07:08:09.000001Z" << "2024-03-05 07:08:09.000001Z"
                                     << "2024-03-05T07:08:09.000001Z";
    // Tells cutting from rounding: .1234567 rounded to six digits would be .123457.
    QTest::newRow("seven digits cut to six") << "2024-03-05T07:08:09.1234567Z" << "2024-03-05 07:08:09.123456Z"
                                             << "2024-03-05T07:08:09.123456Z";
    // An offset of -01 is one hour behind UTC, so 07:08:09 becomes 08:08:09Z. The missing fraction
    // prints as .000.
    QTest::newRow("blank separator, short offset") << "2024-03-05 07:08:09-01" << "2024-03-05 08:08:09.000Z"
                                                   << "2024-03-05T08:08:09.000Z";
    QTest::newRow("compact offset") << "2024-12-31T23:30:00+0130" << "2024-12-31 22:00:00.000Z"
                                    << "2024-12-31T22:00:00.000Z";
    // The clock reading stays as it is and no Z is added, so the expected text does not depend on
    // the machine's time zone.
    QTest::newRow("no offset is local") << "2024-03-05T07:08:09.5" << "2024-03-05 07:08:09.500"
                                        << "2024-03-05T07:08:09.500";
  }
  void timestampText() {
    QFETCH(QString, input);
    QFETCH(QString, text);
    QFETCH(QString, iso);
    const auto t = Timestamp::parse(input);
    // QVERIFY returns from the function when it fails, so the dereferences below are reached only
    // with a value.
    QVERIFY(t.has_value());
    QCOMPARE(t->toString(), text);
    QCOMPARE(t->toIso8601(), iso);
  }

  // The inputs range from plain words to nearly valid text: a month or offset out of range, a date
  // without a time, and a valid time with text after its Z. The last one requires the parser to
  // use up the whole input.
  void timestampRejects_data() {
    QTest::addColumn<QString>("input");
    QTest::newRow("words") << "yesterday";
    QTest::newRow("month 13") << "2024-13-01T00:00:00Z";
    QTest::newRow("offset 25 h") << "2024-03-05T07:08:09+25:00";
    QTest::newRow("date only") << "2024-03-05";
    QTest::newRow("trailing junk") << "2024-03-05T07:08:09Zjunk";
  }
  void timestampRejects() {
    QFETCH(QString, input);
    QVERIFY(!Timestamp::parse(input).has_value());
  }

  void domainForms() {
    const auto domain = Domain::fromMap(object(kDomainRow));
    QVERIFY(domain.ok());
    QCOMPARE(domain->toString(),
             QStringLiteral("Domain(id: d-1, created_at: 2024-03-05 05:08:09.123456Z, kelm_id: kelm-eu, name: demo, "
                            "subnet: 10.77.0.0/16, region: eu, kelm_host: broker.test, kelm_port: 8883)"));
    // Compared as text, so the order of the keys counts too: id stands before created_at, which a
    // QJsonObject would have sorted the other way.
    QCOMPARE(domain->toJson(),
             QStringLiteral(R"({"id":"d-1","created_at":"2024-03-05T05:08:09.123456Z","kelm_id":"kelm-eu",)"
                            R"("name":"demo","subnet":"10.77.0.0/16","region":"eu","kelm_host":"broker.test",)"
                            R"("kelm_port":8883})"));
    // The map form reads back as the same record.
    const auto again = Domain::fromMap(domain->toMap());
    QVERIFY(again.ok());
    QCOMPARE(*again, *domain);
    QCOMPARE(qHash(*again), qHash(*domain));
  }

  // Builds eight variants of the base row, each with one field changed. A field left out of
  // operator== would make its variant equal to the base, so a new field in Domain needs a variant
  // here.
  void domainEqualityCoversEveryField() {
    const Domain base = *Domain::fromMap(object(kDomainRow));
    QList<Domain> variants;
    for (const char* key : {"id", "kelm_id", "name", "subnet", "region", "kelm_host"}) {
      QJsonObject row = object(kDomainRow);
      row.insert(QLatin1String(key), QStringLiteral("other"));
      variants.append(*Domain::fromMap(row));
    }
    QJsonObject row = object(kDomainRow);
    row.insert(QStringLiteral("kelm_port"), 1883);
    variants.append(*Domain::fromMap(row));
    row = object(kDomainRow);
    // One microsecond after the base row's instant, which is 05:08:09.123456 in UTC. A comparison
    // by milliseconds would take the two as equal.
    row.insert(QStringLiteral("created_at"), QStringLiteral("2024-03-05T05:08:09.123457Z"));
    variants.append(*Domain::fromMap(row));
    QSet<Domain> set{base};
    for (const Domain& v : variants) {
      QVERIFY2(!(v == base), qPrintable(v.toString()));
      set.insert(v);
    }
    // A QSet keeps one of several equal values, so nine entries for eight variants and the base
    // show that the variants differ from each other as well. Colliding hashes alone would not
    // lower the count.
    QCOMPARE(set.size(), variants.size() + 1);
  }

  void domainRejectsBadRows_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");  // undefined removes the key
    QTest::newRow("missing name") << "name" << QJsonValue(QJsonValue::Undefined);
    QTest::newRow("null subnet") << "subnet" << QJsonValue(QJsonValue::Null);
    QTest::newRow("numeric id") << "id" << QJsonValue(7);
    QTest::newRow("port as text") << "kelm_port" << QJsonValue(QStringLiteral("8883"));
    QTest::newRow("fractional port") << "kelm_port" << QJsonValue(8883.5);
    QTest::newRow("bad date") << "created_at" << QJsonValue(QStringLiteral("soon"));
  }
  void domainRejectsBadRows() {
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    QJsonObject row = object(kDomainRow);
    // Removing the key and storing null are separate cases: the first leaves the row without the
    // key, the second keeps the key with a null value.
    if (value.isUndefined()) {
      row.remove(key);
    } else {
      row.insert(key, value);
    }
    const auto domain = Domain::fromMap(row);
    QVERIFY(!domain.ok());
    // The message has to name the changed key, so that a row refused over some other field does
    // not pass.
    QVERIFY2(domain.failure().message.contains(key), qPrintable(domain.failure().message));
  }

  void portalForms() {
    const auto offline = Portal::fromDetails(object(kPortalDetails));
    QVERIFY(offline.ok());
    QCOMPARE(offline->toString(),
             QStringLiteral("Portal(id: p-1, user_id: u-1, domain_id: d-1, name: gw, tag: lab, domain: demo, "
                            "region: eu, subnet: 10.77.0.0/16, cidr: null, signature: null, updated_at: null, "
                            "online: false)"));
    // withSession() gives back a new record and leaves offline as it was, which the comparison of
    // the two further down relies on. The +00:00 of the row prints as Z.
    const auto online = offline->withSession(
        object(R"({"id":"p-1","cidr":"10.77.0.5/16","signature":"sig","updated_at":"2025-01-02T03:04:05.678+00:00"})"));
    QVERIFY(online.ok());
    QCOMPARE(online->toString(),
             QStringLiteral("Portal(id: p-1, user_id: u-1, domain_id: d-1, name: gw, tag: lab, domain: demo, "
                            "region: eu, subnet: 10.77.0.0/16, cidr: 10.77.0.5/16, signature: sig, "
                            "updated_at: 2025-01-02 03:04:05.678Z, online: true)"));
    QCOMPARE(online->toJson(),
             QStringLiteral(R"({"id":"p-1","user_id":"u-1","domain_id":"d-1","name":"gw","tag":"lab",)"
                            R"("domain":"demo","region":"eu","subnet":"10.77.0.0/16","cidr":"10.77.0.5/16",)"
                            R"("signature":"sig","updated_at":"2025-01-02T03:04:05.678Z","online":true})"));
    QVERIFY(!(*online == *offline));
    QCOMPARE(online->toMap().value(QStringLiteral("online")).toBool(), true);
  }

  // Reads the same details row as the portal test, tag "lab" included, and expects the field to
  // stay empty and print as null.
  void skivNeverHasATag() {
    const auto skiv = Skiv::fromDetails(object(kPortalDetails));
    QVERIFY(skiv.ok());
    QVERIFY(!skiv->tag.has_value());
    QVERIFY(skiv->toString().startsWith(QStringLiteral("Skiv(id: p-1, user_id: u-1, domain_id: d-1, name: gw, tag: null,")));
  }

  // All three session fields are null here, and the failure is expected to name updated_at.
  void sessionRowNeedsUpdatedAt() {
    const auto portal = Portal::fromDetails(object(kPortalDetails));
    const auto joined = portal->withSession(object(R"({"id":"p-1","cidr":null,"signature":null,"updated_at":null})"));
    QVERIFY(!joined.ok());
    QVERIFY(joined.failure().message.contains(QStringLiteral("updated_at")));
  }

  // A fraction of .5 is half a second and prints as .500. The last row lacks is_superuser, which
  // must make parsing fail instead of falling back to a default.
  void profileForms() {
    const auto profile = UserProfile::fromJson(
        object(R"({"id":"u-1","created_at":"2024-01-01T10:00:00.5+00:00","email":"a@b.test","is_superuser":false,"mp":42})"));
    QVERIFY(profile.ok());
    QCOMPARE(profile->mp, 42);
    QCOMPARE(profile->toJson().value(QStringLiteral("created_at")).toString(), QStringLiteral("2024-01-01T10:00:00.500Z"));
    QVERIFY(!UserProfile::fromJson(object(R"({"id":"u-1","created_at":"2024-01-01T10:00:00Z","email":"a@b.test","mp":1})")).ok());
  }
};

// Runs without a GUI application, so these tests need no display.
QTEST_GUILESS_MAIN(RecordsTest)
#include "records_test.moc"
