// The DTLS and SCTP input path: datagrams from the network into a DTLS
// server, and decrypted packets into an SCTP association. Input layout: one
// byte chooses the layer, then datagrams as [2-byte length][bytes]...
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <usrsctp.h>

#include "tolvar/rtc/certificate.h"
#include "tolvar/rtc/dtls_transport.h"
#include "tolvar/rtc/event_loop.h"
#include "tolvar/rtc/sctp_transport.h"

namespace {

using namespace tolvar::rtc;

struct Fixture {
  EventLoop loop{"rtc-fuzz"};
  Certificate certificate = *Certificate::generate();
};

Fixture& fixture() {
  static Fixture* instance = [] {
    // Fuzzed packets carry no valid CRC32c; let usrsctp take them anyway so
    // that the fuzzer reaches the chunk parsers.
    usrsctp_enable_crc32c_offload();
    return new Fixture();
  }();
  return *instance;
}

std::vector<std::span<const std::byte>> datagrams(std::span<const std::byte> input) {
  std::vector<std::span<const std::byte>> out;
  while (input.size() >= 2 && out.size() < 64) {
    size_t length = (std::to_integer<size_t>(input[0]) << 8) | std::to_integer<size_t>(input[1]);
    input = input.subspan(2);
    length = std::min(length, input.size());
    out.push_back(input.first(length));
    input = input.subspan(length);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto& f = fixture();
  std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data) + 1, size - 1);
  bool sctp = (data[0] & 1) != 0;
  f.loop.call([&] {
    if (!sctp) {
      DtlsCallbacks callbacks;
      callbacks.sendDatagram = [](std::span<const std::byte>) { return true; };
      auto dtls = DtlsTransport::create(f.loop, f.certificate, DtlsRole::Server, f.certificate.fingerprint(),
                                        std::move(callbacks));
      if (!dtls.ok()) return;
      for (auto datagram : datagrams(input)) (*dtls)->receive(datagram);
      (*dtls)->close();
      return;
    }
    SctpCallbacks callbacks;
    callbacks.output = [](std::span<const std::byte>) { return true; };
    auto transport = SctpTransport::create(f.loop, SctpSettings{}, std::move(callbacks));
    if (!transport.ok()) return;
    (void)(*transport)->connect();
    for (auto packet : datagrams(input)) (*transport)->input(packet);
    (*transport)->close();
  });
  return 0;
}
