#include "skiv/backend/backend_client.h"

namespace skiv {

BackendClient::BackendClient(BackendConfig config, Preferences& preferences, QObject* parent)
    : QObject(parent), auth_(std::move(config), preferences, network_), rest_(auth_, network_) {}

}  // namespace skiv
