#pragma once

// The one shared client of the backend project: its network access, the
// authentication side and the table reads, made once at start-up.

#include <QNetworkAccessManager>
#include <QObject>

#include "skiv/backend/auth_client.h"
#include "skiv/backend/rest_client.h"

namespace skiv {

class BackendClient : public QObject {
  Q_OBJECT

 public:
  BackendClient(BackendConfig config, Preferences& preferences, QObject* parent = nullptr);

  AuthClient& auth() noexcept { return auth_; }
  RestClient& rest() noexcept { return rest_; }
  QNetworkAccessManager& network() noexcept { return network_; }

 private:
  QNetworkAccessManager network_;
  AuthClient auth_;
  RestClient rest_;
};

}  // namespace skiv
