#include "skiv/backend/backend_client.h"

namespace skiv {

BackendClient::BackendClient(BackendConfig config, Preferences& preferences, QObject* parent)
    : QObject(parent), auth_(config, preferences, network_), rest_(auth_, network_) {
  // Covers every request of the app: auth, table reads and the API server.
  network_.setTransferTimeout(config.requestTimeoutMs);
}

}  // namespace skiv
