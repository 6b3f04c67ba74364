#pragma once
// Serialisation of the records this writer uses: opcode u8, body length u64, body.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "byte_buffer.hpp"
#include "zarn/recording/mcap/types.hpp"

namespace zarn::recording::mcap {

namespace opcode {
inline constexpr std::uint8_t kHeader = 0x01;
inline constexpr std::uint8_t kFooter = 0x02;
inline constexpr std::uint8_t kSchema = 0x03;
inline constexpr std::uint8_t kChannel = 0x04;
inline constexpr std::uint8_t kMessage = 0x05;
inline constexpr std::uint8_t kChunk = 0x06;
inline constexpr std::uint8_t kMessageIndex = 0x07;
inline constexpr std::uint8_t kChunkIndex = 0x08;
inline constexpr std::uint8_t kStatistics = 0x0B;
inline constexpr std::uint8_t kMetadata = 0x0C;
inline constexpr std::uint8_t kMetadataIndex = 0x0D;
inline constexpr std::uint8_t kSummaryOffset = 0x0E;
inline constexpr std::uint8_t kDataEnd = 0x0F;
}  // namespace opcode

inline constexpr std::array<std::uint8_t, 8> kMagic = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};
inline constexpr std::size_t kRecordPrefix = 9;  // opcode + length
inline constexpr std::string_view kLibrary = "zarn";  // the Header's library field

// (log time, offset of the Message record in the chunk's uncompressed records)
using MessageIndexEntry = std::pair<std::uint64_t, std::uint64_t>;

struct ChunkFields {
  std::uint64_t message_start_time = 0;
  std::uint64_t message_end_time = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t uncompressed_crc = 0;
  std::string_view compression;
  std::uint64_t stored_size = 0;
};

struct ChunkIndexFields {
  std::uint64_t message_start_time = 0;
  std::uint64_t message_end_time = 0;
  std::uint64_t chunk_start_offset = 0;
  std::uint64_t chunk_length = 0;  // whole Chunk record
  std::vector<std::pair<std::uint16_t, std::uint64_t>> message_index_offsets;  // by channel id
  std::uint64_t message_index_length = 0;
  std::string_view compression;  // one of the writer's fixed names
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
};

struct MetadataIndexFields {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string name;
};

// Bytes that a Map<string,string> takes after its u32 size prefix.
std::uint64_t map_body_size(const StringMap& map);

void put_header(ByteBuffer& out, std::string_view profile, std::string_view library);
void put_schema(ByteBuffer& out, std::uint16_t id, std::string_view name, std::string_view encoding,
                std::span<const std::uint8_t> data);
void put_channel(ByteBuffer& out, const Channel& channel);
void put_message(ByteBuffer& out, const Message& message);
void put_metadata(ByteBuffer& out, std::string_view name, const StringMap& entries);
// The Chunk record up to and including the u64 count of its stored records; the records follow.
void put_chunk_start(ByteBuffer& out, const ChunkFields& chunk);
void put_message_index(ByteBuffer& out, std::uint16_t channel_id, std::span<const MessageIndexEntry> entries);
void put_chunk_index(ByteBuffer& out, const ChunkIndexFields& index);
void put_metadata_index(ByteBuffer& out, const MetadataIndexFields& index);
void put_statistics(ByteBuffer& out, const Statistics& stats);
void put_summary_offset(ByteBuffer& out, std::uint8_t group_opcode, std::uint64_t group_start,
                        std::uint64_t group_length);
void put_data_end(ByteBuffer& out, std::uint32_t data_section_crc);
// The Footer without its last field: the summary CRC covers exactly these bytes, then follows them.
void put_footer_start(ByteBuffer& out, std::uint64_t summary_start, std::uint64_t summary_offset_start);

}  // namespace zarn::recording::mcap
