// Whatever bytes arrive, the viewer message reader returns messages or an error, and every message
// it reads encodes again and reads back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zarn/velna/format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn::velna;
  std::span<const std::uint8_t> in(data, size);
  StreamReader reader;
  // Fed in two pieces, so that a message split across reads is taken too.
  reader.feed(in.first(size / 2));
  reader.feed(in.subspan(size / 2));
  while (auto m = reader.next()) {
    auto bytes = encode(*m);
    if (!bytes) std::abort();
    auto again = decode(*bytes);
    if (!again) std::abort();
    auto bytes_again = encode(*again);
    if (!bytes_again || *bytes_again != *bytes) std::abort();
  }
  (void)decode(in);
  return 0;
}
