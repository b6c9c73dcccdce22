// A control message as an anchor receives it from the broker: opened under
// the domain key (decrypt, then frame), then its body decoded as the record
// its type names. The input is tried twice: as a sealed payload (the
// decryption must refuse whatever it did not seal), and sealed under the key
// first, so that the frame and record decoding behind the decryption see
// every shape of plaintext.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "tolvar/broker/envelope.h"
#include "tolvar/crypto/aes_gcm.h"
#include "tolvar/wire/frame.h"

namespace {

std::unique_ptr<google::protobuf::MessageLite> recordFor(tolvar::MessageType type) {
  using namespace tolvar;
  switch (type) {
    case RTC_OFFER: return std::make_unique<RTC_Offer>();
    case RTC_ANSWER: return std::make_unique<RTC_Answer>();
    case RTC_SYNC: return std::make_unique<RTC_Sync>();
    case CANDIDATE_OFFER: return std::make_unique<CandidateOffer>();
    case ARP_REQUEST: return std::make_unique<ArpRequest>();
    case ARP_RESPONSE: return std::make_unique<ArpResponse>();
    case ARP_UPDATE: return std::make_unique<ArpUpdate>();
    case STREAM_REQUEST: return std::make_unique<StreamRequest>();
    case STREAM_RESPONSE: return std::make_unique<StreamResponse>();
    case STREAM_UPDATE: return std::make_unique<StreamUpdate>();
    case CMD_ADD_LOCAL_NETWORK:
    case CMD_REMOVE_LOCAL_NETWORK: return std::make_unique<CmdLocalNetwork>();
    case CMD_ACK:
    case CMD_NACK: return std::make_unique<CmdResponse>();
    default: return nullptr;
  }
}

void openAndDecode(std::string_view payload, const std::vector<uint8_t>& key) {
  auto envelope = tolvar::broker::openEnvelope(payload, key);
  if (!envelope) return;
  if (envelope->body.size() != envelope->header.length()) std::abort();
  if (auto record = recordFor(envelope->header.type())) (void)tolvar::wire::decodeBody(envelope->body, *record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Text fields with invalid UTF-8 make protobuf log a line each; the
  // decoding's result is what counts here.
  static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
  (void)quiet;
  static const std::vector<uint8_t> key(32, 0x5a);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  openAndDecode(input, key);

  auto sealed = tolvar::crypto::encrypt(tolvar::crypto::byteSpan(input), key);
  if (!sealed) std::abort();
  openAndDecode(tolvar::crypto::textView(*sealed), key);
  return 0;
}
