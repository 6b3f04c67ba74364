#pragma once
// Compresses a chunk's records as they come: one LZ4 frame or Zstandard frame per chunk, or the
// records stored as they are.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "byte_buffer.hpp"
#include "zarn/recording/mcap/error.hpp"
#include "zarn/recording/mcap/types.hpp"

struct LZ4F_cctx_s;
struct ZSTD_CCtx_s;

namespace zarn::recording::mcap {

class ChunkCompressor {
 public:
  explicit ChunkCompressor(Compression kind) : kind_(kind) {}
  ChunkCompressor(const ChunkCompressor&) = delete;
  ChunkCompressor& operator=(const ChunkCompressor&) = delete;
  ~ChunkCompressor();

  // The format's name of the compression: "", "lz4" or "zstd".
  std::string_view name() const;

  // One chunk: begin, add its records in order, end. end() gives the stored bytes, valid until the
  // next begin(). After a failure the chunk is void; begin() starts afresh.
  // With `stays_in_place` the caller promises that these bytes stay where they are, unchanged,
  // until the next add() or end(): LZ4 then refers back to them instead of keeping a copy.
  std::expected<void, Error> begin();
  std::expected<void, Error> add(std::span<const std::uint8_t> records, bool stays_in_place);
  std::expected<std::span<const std::uint8_t>, Error> end();

  // At least the stored size of a chunk of `size` bytes of records, however they were fed.
  std::uint64_t bound(std::uint64_t size) const;

 private:
  Compression kind_;
  LZ4F_cctx_s* lz4_ = nullptr;  // made on first use, then kept
  ZSTD_CCtx_s* zstd_ = nullptr;
  ByteBuffer out_;
};

// The records of a stored chunk: exactly `size` bytes, or nothing when the stored bytes are not a
// whole, well-formed frame of that size (or the compression is not one this writer uses).
std::optional<ByteBuffer> decompress_chunk(std::string_view compression, std::span<const std::uint8_t> stored,
                                           std::uint64_t size);

}  // namespace zarn::recording::mcap
