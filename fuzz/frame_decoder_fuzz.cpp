// Feeds arbitrary bytes to the incremental frame decoder in pieces whose
// sizes the input chooses, and checks that it agrees with whole-buffer
// decoding (the same first frame, or the same refusal) and never holds more
// than what it was fed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "tolvar/wire/frame.h"

using tolvar::wire::FrameDecoder;
using tolvar::wire::FrameLimits;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const FrameLimits limits{.maxHeaderBytes = 4096, .maxBodyBytes = 1 << 20};

  FrameDecoder decoder(limits);
  size_t framesSeen = 0;
  std::optional<tolvar::wire::Frame> first;
  bool failed = false;
  for (size_t at = 0; at < input.size() && !failed; at += piece) {
    decoder.feed(input.substr(at, piece));
    if (decoder.buffered() > input.size()) std::abort();
    for (;;) {
      auto next = decoder.next();
      if (!next) {
        failed = true;
        break;
      }
      if (!*next) break;
      const auto& frame = **next;
      if (frame.body.size() != frame.header.length()) std::abort();
      if (framesSeen++ == 0) first = frame;
    }
  }

  // Whole-buffer decoding finds the same first frame, and refuses what the
  // incremental decoder refused before any frame.
  size_t consumed = 0;
  auto whole = tolvar::wire::decodeFrame(input, limits, &consumed);
  if (whole.ok() != first.has_value()) std::abort();
  if (failed && framesSeen == 0 && whole) std::abort();
  if (whole) {
    if (consumed > input.size()) std::abort();
    if (whole->header.type() != first->header.type() || whole->header.length() != first->header.length() ||
        whole->body != first->body) {
      std::abort();
    }
  }
  return 0;
}
