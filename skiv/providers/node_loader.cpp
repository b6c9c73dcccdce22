/*
 * Builds node lists from two backend views, one with details and one with sessions. The requests
 * run one after the other: the session request starts in the callback of the details request, and
 * the join runs once both have answered. A failure at any step is logged and answered with an
 * empty list, so a cached value sees data, not an error, and its previous list is replaced.
 */
#include <QPointer>

#include "skiv/backend/log.h"
#include "skiv/backend/rest_client.h"
#include "skiv/providers/loaders.h"

namespace skiv {

namespace {

struct NodeViews {
  const char* noun;  // "portal" or "skiv"
  QString details;
  QString sessions;
};

// Keeps the order of the details rows and ignores sessions without one. With details a, b and
// sessions b1, b2 for b, the result is a offline and b online from b1. Each node scans the
// sessions from the start, so the cost grows with the product of both sizes.
template <typename Node>
Result<QList<Node>> join(const QJsonArray& details, const QJsonArray& sessions) {
  QList<Node> nodes;
  nodes.reserve(details.size());
  for (const QJsonValue& row : details) {
    auto node = Node::fromDetails(row.toObject());
    if (!node) return node.failure();
    const QJsonValue id = row.toObject().value(QLatin1String("id"));
    for (const QJsonValue& session : sessions) {
      if (session.toObject().value(QLatin1String("id")) == id) {
        node = node->withSession(session.toObject());
        // A bad matching session fails the whole list; sessions that are not matched are never
        // parsed.
        if (!node) return node.failure();
        break;  // the first match wins
      }
    }
    nodes.append(std::move(node).value());
  }
  return nodes;
}

template <typename Node>
void loadNodes(RestClient& rest, const NodeViews& views, Callback<QList<Node>> done) {
  const QString noun = QLatin1String(views.noun);
  auto fail = [noun, done](const Failure& f) {
    // Not shown: a list of nodes that cannot be read is just empty.
    qCWarning(lcData).noquote() << QStringLiteral("Failed to fetch %1 data").arg(noun) << f.text();
    done(QList<Node>{});
  };
  TableQuery details;
  details.table = views.details;
  QPointer<RestClient> client(&rest);
  // The table name is copied because views refers to a temporary of the caller, which may be gone
  // when the answer arrives.
  rest.select(details, [client, noun, sessionsTable = views.sessions, fail, done](Result<QJsonArray> detailRows) {
    if (!detailRows) {
      fail(detailRows.failure());
      return;
    }
    qCInfo(lcData).noquote() << QStringLiteral("Fetched %1 %2 details").arg(detailRows->size()).arg(noun);
    // The client was destroyed while the details were on their way; done is then not called at
    // all, which the Load contract of CachedValue allows.
    if (!client) return;
    TableQuery sessions;
    sessions.table = sessionsTable;
    // The details rows are copied into the callback, as the outer one may have ended before the
    // sessions arrive.
    client->select(sessions, [noun, fail, done, detailRows = *detailRows](Result<QJsonArray> sessionRows) {
      if (!sessionRows) {
        fail(sessionRows.failure());
        return;
      }
      qCInfo(lcData).noquote() << QStringLiteral("Fetched %1 %2 sessions").arg(sessionRows->size()).arg(noun);
      auto nodes = join<Node>(detailRows, *sessionRows);
      if (!nodes) {
        fail(nodes.failure());
        return;
      }
      done(std::move(nodes).value());
    });
  });
}

}  // namespace

void loadPortals(RestClient& rest, bool isPublic, Callback<QList<Portal>> done) {
  // The prefix picks the views: true reads "public_portal_details" and "public_portal_sessions".
  const QString kind = isPublic ? QStringLiteral("public") : QStringLiteral("private");
  loadNodes<Portal>(rest,
                    {"portal", kind + QStringLiteral("_portal_details"), kind + QStringLiteral("_portal_sessions")},
                    std::move(done));
}

void loadSkivs(RestClient& rest, bool isPublic, Callback<QList<Skiv>> done) {
  const QString kind = isPublic ? QStringLiteral("public") : QStringLiteral("private");
  loadNodes<Skiv>(rest,
                  {"skiv", kind + QStringLiteral("_skiv_details"), kind + QStringLiteral("_skiv_sessions")},
                  std::move(done));
}

}  // namespace skiv
