#pragma once
// zlib's own inflate as an outside reader of gzip streams (the largest window, so any stream it accepts).

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

namespace zarn::sdk::telemetry::test {

// The decompressed bytes of one whole gzip stream of at most 1 MiB.
inline std::vector<std::uint8_t> gunzip_with_zlib(const std::vector<std::uint8_t>& gz) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::vector<std::uint8_t> out(1 << 20);
  zs.next_in = const_cast<Bytef*>(gz.data());
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

}  // namespace zarn::sdk::telemetry::test
