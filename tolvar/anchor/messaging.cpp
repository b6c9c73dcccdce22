// The anchor's control messages through the broker: the three ways of
// sending, the dispatch of received messages by type, and the operator's
// local-network commands.
#include "tolvar/anchor/anchor.h"
#include "tolvar/log/logger.h"
#include "tolvar/wire/frame.h"

namespace tolvar::anchor {
namespace {

Error noBroker() { return Error("broker connection is missing"); }

}  // namespace

Result<broker::MqttMessage> Anchor::TransmitMsg(const std::string& topic, MessageType type, std::string_view body) {
  if (!brokerConn_) return noBroker();
  return brokerConn_->TransmitMsg(topic, type, body);
}

Status Anchor::SendMsg(const std::string& topic, MessageType type, std::string_view body) {
  if (!brokerConn_) return noBroker();
  return brokerConn_->SendMsg(topic, type, body);
}

Status Anchor::ReplyMsg(const broker::MqttMessage& request, MessageType type, std::string_view body) {
  if (!brokerConn_) return noBroker();
  return brokerConn_->ReplyMsg(request, type, body);
}

Result<broker::Envelope> Anchor::ParseMsg(const broker::MqttMessage& publish) {
  if (!brokerConn_) return noBroker();
  return brokerConn_->ParseMsg(publish);
}

// Runs on a handler task of its own. Replies (answers, acks) reach their
// requester through the correlator and start nothing here, nor do types
// that never travel on the broker.
void Anchor::handleMsg(const broker::MqttMessage& publish, const broker::Envelope& envelope) {
  switch (envelope.header.type()) {
    case RTC_OFFER: handleRTC(publish, envelope.body); break;
    case RTC_SYNC: handleRTCSync(envelope.body); break;
    case CANDIDATE_OFFER: handleCandidate(publish, envelope.body); break;
    case ARP_REQUEST: handleARP(publish, envelope.body); break;
    case ARP_UPDATE: handleArpUpdate(envelope.body); break;
    case STREAM_REQUEST: handleStream(publish, envelope.body); break;
    case STREAM_UPDATE: handleStreamUpdate(envelope.body); break;
    case CMD_ADD_LOCAL_NETWORK: handleAddLocalNetwork(publish, envelope.body); break;
    case CMD_REMOVE_LOCAL_NETWORK: handleRemoveLocalNetwork(publish, envelope.body); break;
    default: break;
  }
}

void Anchor::sendAck(const broker::MqttMessage& request, const std::string& text) {
  sendCommandReply(request, CMD_ACK, text);
}

void Anchor::sendNack(const broker::MqttMessage& request, const std::string& text) {
  sendCommandReply(request, CMD_NACK, text);
}

void Anchor::sendCommandReply(const broker::MqttMessage& request, MessageType type, const std::string& text) {
  const std::string_view kind = type == CMD_ACK ? "ack" : "nack";
  CmdResponse response;
  response.set_response(text);
  std::string body;
  if (!response.SerializeToString(&body)) {
    log::error("Anchor {} failed to marshal {}: {}", name(), kind, "failed to encode message body");
    return;
  }
  if (auto s = ReplyMsg(request, type, body); !s) log::error("Anchor {} failed to send {}: {}", name(), kind, s.error());
}

// Commands come from outside the mesh; the only check is the owner's user
// id, which any member of the domain can put in a message it seals. Every
// refused command is logged and answered with exactly one nack.
std::optional<CmdLocalNetwork> Anchor::ownersCommand(const broker::MqttMessage& request, std::string_view body,
                                                     std::string_view action) {
  CmdLocalNetwork command;
  if (auto s = wire::decodeBody(body, command); !s) {
    log::error("Anchor {} failed to unmarshal {} local network: {}", name(), action, s.error());
    sendNack(request, fmt::format("failed to unmarshal {} local network", action));
    return std::nullopt;
  }
  if (command.user_id() != GetUID()) {
    log::error("Anchor {} received {} local network command with invalid user id: {}", name(), action,
               command.user_id());
    sendNack(request, "invalid user id");
    return std::nullopt;
  }
  return command;
}

void Anchor::handleAddLocalNetwork(const broker::MqttMessage& request, std::string_view body) {
  auto command = ownersCommand(request, body, "add");
  if (!command) return;
  if (auto s = AddLocalNetwork(command->subnet()); !s) {
    log::error("Anchor {} failed to add local network: {}", name(), s.error());
    sendNack(request, "failed to add local network");
    return;
  }
  sendAck(request, fmt::format("Successfully added local network {}", command->subnet()));
}

void Anchor::handleRemoveLocalNetwork(const broker::MqttMessage& request, std::string_view body) {
  auto command = ownersCommand(request, body, "remove");
  if (!command) return;
  RemoveLocalNetwork(command->subnet());
  sendAck(request, fmt::format("Successfully removed local network {}", command->subnet()));
}

}  // namespace tolvar::anchor
