#include "skiv/providers/providers.h"

#include "skiv/backend/backend_client.h"
#include "skiv/providers/loaders.h"

namespace skiv {

Providers::Providers(BackendClient& backend, QUrl apiUrl, QObject* parent)
    : QObject(parent),
      backend_(backend),
      apiUrl_(std::move(apiUrl)),
      user_(new UserNotifier(backend.auth(), this)),
      api_(std::make_shared<const ApiClient>(apiUrl_, user_->state().session, backend.network())),
      userId_(user_->state().user ? user_->state().user->id : QString()) {
  // One handler for both signals, in order: the API client first, then
  // either a reload (same user, new token) or a reset (someone else).
  connect(user_, &UserNotifier::changed, this, &Providers::onUserChanged);
}

Providers::~Providers() = default;

void Providers::onUserChanged() {
  api_ = std::make_shared<const ApiClient>(apiUrl_, user_->state().session, backend_.network());
  emit apiChanged();
  const QString user = user_->state().user ? user_->state().user->id : QString();
  if (user != userId_) {
    userId_ = user;
    onSignedInChanged();
    return;
  }
  if (profile_) profile_->invalidate();
  if (tier_) tier_->invalidate();
}

// Every list may hold rows only the previous user could see (private
// domains, their portals): drop them whole, previous values included.
void Providers::onSignedInChanged() {
  for (auto* value : domains_) {
    if (value) value->reset();
  }
  for (auto* value : portals_) {
    if (value) value->reset();
  }
  for (auto* value : skivs_) {
    if (value) value->reset();
  }
  if (profile_) profile_->reset();
  if (tier_) tier_->reset();
}

// Children of the container: made on first use, freed with it. A load that
// answers after that finds its QPointer cleared and drops the answer.
CachedValue<QList<Domain>>& Providers::domainProvider(bool isPublic) {
  auto& slot = domains_[isPublic ? 1 : 0];
  if (!slot) {
    RestClient* rest = &backend_.rest();
    slot = new CachedValue<QList<Domain>>([rest, isPublic](auto done) { loadDomains(*rest, isPublic, std::move(done)); },
                                          this);
  }
  return *slot;
}

CachedValue<QList<Portal>>& Providers::portalProvider(bool isPublic) {
  auto& slot = portals_[isPublic ? 1 : 0];
  if (!slot) {
    RestClient* rest = &backend_.rest();
    slot = new CachedValue<QList<Portal>>([rest, isPublic](auto done) { loadPortals(*rest, isPublic, std::move(done)); },
                                          this);
  }
  return *slot;
}

CachedValue<QList<Skiv>>& Providers::skivProvider(bool isPublic) {
  auto& slot = skivs_[isPublic ? 1 : 0];
  if (!slot) {
    RestClient* rest = &backend_.rest();
    slot = new CachedValue<QList<Skiv>>([rest, isPublic](auto done) { loadSkivs(*rest, isPublic, std::move(done)); },
                                        this);
  }
  return *slot;
}

CachedValue<UserProfile>& Providers::userProfileProvider() {
  if (!profile_) {
    RestClient* rest = &backend_.rest();
    UserNotifier* user = user_;
    profile_ = new CachedValue<UserProfile>(
        [rest, user](auto done) { loadProfile(*rest, user->state(), std::move(done)); }, this);
  }
  return *profile_;
}

CachedValue<int>& Providers::userServiceTierProvider() {
  if (!tier_) {
    RestClient* rest = &backend_.rest();
    UserNotifier* user = user_;
    tier_ = new CachedValue<int>([rest, user](auto done) { loadServiceTier(*rest, user->state(), std::move(done)); },
                                 this);
  }
  return *tier_;
}

}  // namespace skiv
