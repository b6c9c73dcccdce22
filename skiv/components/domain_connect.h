#pragma once

// The road from a Connect press to the daemon, shared by the domain cards
// and the tray's "Connect to" item: an anchor token from the API server, a
// fresh anchor name, then the controller's connect.

#include <QObject>
#include <QString>

#include "skiv/backend/result.h"

namespace skiv {

struct AppContext;

void connectToDomain(AppContext& app, const QString& name, const QString& region, bool isPublic, QObject* context,
                     Callback<Done> done);

}  // namespace skiv
