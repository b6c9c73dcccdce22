// Opens arbitrary bytes with decrypt and with the packet opener under a key
// whose length the first byte picks (16, 24, 32 or the invalid 20), and
// checks that the two agree; then seals the same bytes and checks the round
// trip. Never a crash, a read past the input, or a plaintext after a failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tolvar/crypto/aes_gcm.h"
#include "tolvar/crypto/packet_sealer.h"

using namespace tolvar::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static constexpr size_t kKeyLengths[4] = {16, 24, 32, 20};
  const Bytes key(kKeyLengths[data[0] % 4], 0x5c);
  const std::span<const uint8_t> input(data + 1, size - 1);

  auto opened = decrypt(input, key);
  auto opener = PacketOpener::create(key);
  if (opener.ok() != (key.size() != 20)) std::abort();
  if (opener) {
    auto viaOpener = (*opener)->open(input);
    if (opened.ok() != viaOpener.ok()) std::abort();
    if (!opened && opened.error().text() != viaOpener.error().text()) std::abort();
    if (opened && *opened != *viaOpener) std::abort();
  }
  if (opened && opened->size() + kGcmOverhead != input.size()) std::abort();

  auto sealed = encrypt(input, key);
  if (sealed.ok() != (key.size() != 20)) std::abort();
  if (sealed) {
    auto back = decrypt(*sealed, key);
    if (!back || *back != Bytes(input.begin(), input.end())) std::abort();
  }
  return 0;
}
