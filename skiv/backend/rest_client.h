#pragma once

// Reads of the backend's tables and views over its REST interface:
//   GET /rest/v1/<table>?select=*&<column>=eq.<value>&order=<column>.asc.nullslast
// The rows a session sees are the backend's decision; the client adds no
// user filter of its own.

#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include "skiv/backend/result.h"

class QNetworkAccessManager;

namespace skiv {

class AuthClient;

struct TableQuery {
  QString table;
  QString select = QStringLiteral("*");
  QList<QPair<QString, QString>> equal;  // column, value
  QString order;                          // e.g. "service_tier.asc.nullslast"

  TableQuery& eq(const QString& column, const QString& value) {
    equal.append({column, value});
    return *this;
  }
};

class RestClient : public QObject {
  Q_OBJECT

 public:
  RestClient(AuthClient& auth, QNetworkAccessManager& network, QObject* parent = nullptr);

  // The rows as the service returned them, in its order. A reply that is not
  // a JSON array of objects is a failure.
  void select(const TableQuery& query, Callback<QJsonArray> done);

 private:
  void send(const QUrl& url, const QString& table, Callback<QJsonArray> done);

  AuthClient& auth_;
  QNetworkAccessManager& network_;
};

}  // namespace skiv
