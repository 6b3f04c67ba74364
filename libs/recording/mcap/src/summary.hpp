#pragma once
// What follows the data section: Data End, the summary (schemas, channels, chunk and metadata
// indexes, statistics), the summary offsets, the footer and the closing magic. The writer's finish()
// and recover() both end a file with it.

#include <cstdint>
#include <span>

#include "byte_buffer.hpp"
#include "records.hpp"

namespace zarn::recording::mcap {

struct SummaryParts {
  std::span<const std::uint8_t> schema_records;   // as stored in the data section
  std::span<const std::uint8_t> channel_records;
  // As put_chunk_index writes them: a long recording's one index per chunk costs its bytes in the file and no
  // more in memory.
  std::span<const std::uint8_t> chunk_index_records;
  std::span<const MetadataIndexFields> metadata_indexes;
  const Statistics& statistics;
};

// Appends the file's end to `out`, for a data section that ends at `data_end` with CRC `data_crc`.
void put_file_end(ByteBuffer& out, std::uint64_t data_end, std::uint32_t data_crc, const SummaryParts& parts);

// At least the bytes put_file_end writes, with one chunk index more for a chunk of `chunk_channels`
// channels that is still to come.
std::uint64_t file_end_bound(const SummaryParts& parts, std::size_t chunk_channels);

// The bytes put_chunk_index writes for an index of `channels` channels.
inline std::uint64_t chunk_index_size(std::size_t channels, std::size_t compression_name) {
  return kRecordPrefix + 8 * 4 + 4 + 10 * channels + 8 + 4 + compression_name + 16;
}

}  // namespace zarn::recording::mcap
