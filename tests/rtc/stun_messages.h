#pragma once

// STUN binding requests and answers as a peer's ICE agent makes and checks
// them, built with libnice's own STUN library.

#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tolvar::rtc::testing {

class StunPeer {
 public:
  StunPeer();
  ~StunPeer();
  StunPeer(const StunPeer&) = delete;
  StunPeer& operator=(const StunPeer&) = delete;

  // A consent check as the peer sends it: USERNAME "<ufrag>:<own ufrag>",
  // keyed with `password` (the other side's), PRIORITY, the role, FINGERPRINT.
  std::vector<std::byte> bindingRequest(const std::string& ufrag, const std::string& password, bool controlling);

  // The XOR-MAPPED-ADDRESS of `answer` when it is a success response to one
  // of this peer's requests, signed with its password; nothing otherwise.
  std::optional<sockaddr_storage> checkAnswer(std::span<const std::byte> answer, const std::string& password);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tolvar::rtc::testing
