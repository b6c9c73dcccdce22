#include "skiv/backend/backend_client.h"

#include <QNetworkProxy>

namespace skiv {

BackendClient::BackendClient(BackendConfig config, Preferences& preferences, QObject* parent)
    : QObject(parent), auth_(std::move(config), preferences, network_), rest_(auth_, network_) {
  // Local development servers answer plain HTTP; nothing here needs a proxy.
  network_.setProxy(QNetworkProxy::NoProxy);
}

}  // namespace skiv
