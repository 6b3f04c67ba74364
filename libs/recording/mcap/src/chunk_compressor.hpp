#pragma once
// Compresses a chunk's records as they come: one Zstandard frame per chunk, or the records stored as
// they are. (LZ4 frames are made on several threads by Lz4Workers; the bound and name of every kind are
// here.)

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "byte_buffer.hpp"
#include "zarn/recording/mcap/error.hpp"
#include "zarn/recording/mcap/types.hpp"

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

  // One chunk (Zstandard or none): begin, add its records in order, end. end() gives the stored
  // bytes, valid until the next begin(). After a failure the chunk is void; begin() starts afresh.
  std::expected<void, Error> begin();
  std::expected<void, Error> add(std::span<const std::uint8_t> records);
  std::expected<std::span<const std::uint8_t>, Error> end();

  // At least the stored size of a chunk of `size` bytes of records, however they were fed.
  std::uint64_t bound(std::uint64_t size) const;

 private:
  Compression kind_;
  ZSTD_CCtx_s* zstd_ = nullptr;
  ByteBuffer out_;
};

// The records of a stored chunk: exactly `size` bytes, or nothing when the stored bytes are not a
// whole, well-formed frame of that size (or the compression is not one this writer uses).
std::optional<ByteBuffer> decompress_chunk(std::string_view compression, std::span<const std::uint8_t> stored,
                                           std::uint64_t size);

}  // namespace zarn::recording::mcap
