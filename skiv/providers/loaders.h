#pragma once

// The computations behind the cached values: each reads the backend once
// and calls back once with the records or the failure.

#include <QList>

#include "skiv/backend/result.h"
#include "skiv/providers/domain.h"
#include "skiv/providers/node.h"
#include "skiv/providers/user_profile.h"
#include "skiv/providers/user_state.h"

namespace skiv {

class RestClient;

// "public_domains" or "private_domains". A bad row fails the whole list.
void loadDomains(RestClient& rest, bool isPublic, Callback<QList<Domain>> done);

// Details joined with the first matching session row. Never fails: any
// failure is logged ("Failed to fetch portal data") and gives an empty list.
void loadPortals(RestClient& rest, bool isPublic, Callback<QList<Portal>> done);
void loadSkivs(RestClient& rest, bool isPublic, Callback<QList<Skiv>> done);

// The placeholder when signed out; else the first "profiles" row of the user.
void loadProfile(RestClient& rest, const UserState& user, Callback<UserProfile> done);

// 0 when signed out or without a subscription; else the lowest tier.
void loadServiceTier(RestClient& rest, const UserState& user, Callback<int> done);

}  // namespace skiv
