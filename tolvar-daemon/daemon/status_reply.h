#pragma once

// The IPC status reply built from an anchor's status snapshot.

#include <optional>
#include <string>

#include "tolvar/anchor/status.h"
#include "tolvar/proto/tolvar.pb.h"

namespace tolvar::daemon {

void fillAnchorState(const anchor::AnchorStatus& status, AnchorState& out);

// `state` is "no tunnel", "connecting", "connected" or "ended".
IpcStatus statusReply(std::string_view state, const std::optional<anchor::AnchorStatus>& anchor,
                      std::string_view device);

}  // namespace tolvar::daemon
