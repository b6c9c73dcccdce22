#pragma once

// The application-wide container of cached values and state holders. Each
// cached value is made on first use and lives as long as the container;
// the ones that depend on the sign-in state reload whenever it changes.

#include <QList>
#include <QObject>
#include <QUrl>

#include <array>
#include <memory>

#include "skiv/backend/api_client.h"
#include "skiv/providers/cached_value.h"
#include "skiv/providers/domain.h"
#include "skiv/providers/node.h"
#include "skiv/providers/user_notifier.h"
#include "skiv/providers/user_profile.h"

namespace skiv {

class BackendClient;

class Providers : public QObject {
  Q_OBJECT

 public:
  // `apiUrl` is the operator's API server. The backend client must have
  // restored its session already: the sign-in state starts from it.
  Providers(BackendClient& backend, QUrl apiUrl, QObject* parent = nullptr);
  ~Providers() override;

  UserNotifier& userProvider() noexcept { return *user_; }

  // The API server's client for the current sign-in state; a new one after
  // every change of it (apiChanged).
  std::shared_ptr<const ApiClient> apiProvider() const { return api_; }

  // Keyed by the public flag: true reads the public views.
  CachedValue<QList<Domain>>& domainProvider(bool isPublic);
  CachedValue<QList<Portal>>& portalProvider(bool isPublic);
  CachedValue<QList<Skiv>>& skivProvider(bool isPublic);

  CachedValue<UserProfile>& userProfileProvider();
  CachedValue<int>& userServiceTierProvider();

 signals:
  void apiChanged();

 private:
  void onUserChanged();
  void onSignedInChanged();

  BackendClient& backend_;
  QUrl apiUrl_;
  UserNotifier* user_;
  std::shared_ptr<const ApiClient> api_;
  QString userId_;  // whose values the caches hold
  std::array<CachedValue<QList<Domain>>*, 2> domains_{};
  std::array<CachedValue<QList<Portal>>*, 2> portals_{};
  std::array<CachedValue<QList<Skiv>>*, 2> skivs_{};
  CachedValue<UserProfile>* profile_ = nullptr;
  CachedValue<int>* tier_ = nullptr;
};

}  // namespace skiv
