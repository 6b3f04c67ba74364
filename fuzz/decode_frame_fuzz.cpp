// Whatever bytes arrive, decode_frame returns a value or an error, and a decoded frame re-encodes to its input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zarn/core/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn::core;
  std::span<const std::uint8_t> in(data, size);
  auto frame = decode_frame(in);
  if (!frame) return 0;
  const std::size_t n = frame->header.payload_len;
  std::vector<std::uint8_t> out(n + kFrameOverhead);
  auto written = encode_frame(*frame, out);
  if (!written || *written != out.size() || std::memcmp(out.data(), data, out.size()) != 0) std::abort();
  return 0;
}
