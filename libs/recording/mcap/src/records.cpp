/*
 * Appends records to a buffer the caller owns, each as opcode, u64 body length and body. Most
 * functions put a zero length down with begin_record, write the body and let end_record fill in
 * the real length. put_message, put_chunk_start and put_footer_start compute the length up front
 * instead: the first for speed, the other two because the rest of their body is added by the
 * caller afterwards. A wrong length there would make a reader lose its place at the next record.
 */
#include "records.hpp"

namespace zarn::recording::mcap {
namespace {

// Opens a record whose body length is patched in by end_record.
std::size_t begin_record(ByteBuffer& out, std::uint8_t op) {
  out.u8(op);
  // The position of the length field is returned as an index, not a pointer, so it stays valid if
  // the buffer moves while the body grows.
  const std::size_t at = out.size();
  out.u64(0);
  return at;
}

// The body is what follows the 8-byte length. A Data End in an empty buffer has at = 1 and ends at
// size 13, so 13 - 1 - 8 = 4 is stored.
void end_record(ByteBuffer& out, std::size_t at) { out.set_u64(at, out.size() - at - 8); }

void put_map(ByteBuffer& out, const StringMap& map) {
  // The byte count goes before the pairs, so map_body_size has to agree exactly with what the loop
  // below writes.
  out.u32(static_cast<std::uint32_t>(map_body_size(map)));
  for (const auto& [key, value] : map) {
    out.str(key);
    out.str(value);
  }
}

}  // namespace

std::uint64_t map_body_size(const StringMap& map) {
  std::uint64_t n = 0;
  // The 8 stands for two u32 length prefixes: a map of "a" to "bc" takes 8 + 1 + 2 = 11 bytes.
  for (const auto& [key, value] : map) n += 8 + key.size() + value.size();
  return n;
}

void put_header(ByteBuffer& out, std::string_view profile, std::string_view library) {
  const auto at = begin_record(out, opcode::kHeader);
  out.str(profile);
  out.str(library);
  end_record(out, at);
}

void put_schema(ByteBuffer& out, std::uint16_t id, std::string_view name, std::string_view encoding,
                std::span<const std::uint8_t> data) {
  const auto at = begin_record(out, opcode::kSchema);
  out.u16(id);
  out.str(name);
  out.str(encoding);
  out.u32(static_cast<std::uint32_t>(data.size()));
  out.append(data);
  end_record(out, at);
}

void put_channel(ByteBuffer& out, const Channel& channel) {
  const auto at = begin_record(out, opcode::kChannel);
  out.u16(channel.id);
  out.u16(channel.schema_id);
  out.str(channel.topic);
  out.str(channel.message_encoding);
  put_map(out, channel.metadata);
  end_record(out, at);
}

// The hot path: the fixed part is stored in place, then the data.
void put_message(ByteBuffer& out, const Message& message) {
  // The 22 fixed body bytes are channel id 2, sequence 4, log time 8 and publish time 8. With the
  // 9-byte prefix they put the fields at offsets 9, 11, 15 and 23, and the data at 31. The bytes
  // join the buffer only with advance().
  std::uint8_t* head = out.spare(kRecordPrefix + 22).data();
  head[0] = opcode::kMessage;
  store_le<std::uint64_t>(head + 1, 22 + message.data.size());
  store_le(head + 9, message.channel_id);
  store_le(head + 11, message.sequence);
  store_le(head + 15, message.log_time);
  store_le(head + 23, message.publish_time);
  out.advance(kRecordPrefix + 22);
  out.append(message.data);
}

void put_metadata(ByteBuffer& out, std::string_view name, const StringMap& entries) {
  const auto at = begin_record(out, opcode::kMetadata);
  out.str(name);
  put_map(out, entries);
  end_record(out, at);
}

void put_chunk_start(ByteBuffer& out, const ChunkFields& chunk) {
  out.u8(opcode::kChunk);
  // 40 is three u64 (24), the CRC (4), the length prefix of the compression name (4) and the u64
  // stored size (8). With "lz4" and 1000 stored bytes the length is 40 + 3 + 1000 = 1043, although
  // the 1000 bytes are not written here.
  out.u64(40 + chunk.compression.size() + chunk.stored_size);
  out.u64(chunk.message_start_time);
  out.u64(chunk.message_end_time);
  out.u64(chunk.uncompressed_size);
  out.u32(chunk.uncompressed_crc);
  out.str(chunk.compression);
  out.u64(chunk.stored_size);
}

void put_message_index(ByteBuffer& out, std::uint16_t channel_id, std::span<const MessageIndexEntry> entries) {
  const auto at = begin_record(out, opcode::kMessageIndex);
  out.u16(channel_id);
  // The array is prefixed by its size in bytes, not its number of entries: three entries of two
  // u64 give 48.
  out.u32(static_cast<std::uint32_t>(entries.size() * 16));
  std::uint8_t* p = out.spare(entries.size() * 16).data();
  for (const auto& [log_time, offset] : entries) {
    store_le(p, log_time);
    store_le(p + 8, offset);
    p += 16;
  }
  out.advance(entries.size() * 16);
  end_record(out, at);
}

void put_chunk_index(ByteBuffer& out, const ChunkIndexFields& index) {
  const auto at = begin_record(out, opcode::kChunkIndex);
  out.u64(index.message_start_time);
  out.u64(index.message_end_time);
  out.u64(index.chunk_start_offset);
  out.u64(index.chunk_length);
  // Each pair is a u16 channel id and a u64 offset, 10 bytes, and the count is again in bytes.
  out.u32(static_cast<std::uint32_t>(index.message_index_offsets.size() * 10));
  for (const auto& [channel_id, offset] : index.message_index_offsets) {
    out.u16(channel_id);
    out.u64(offset);
  }
  out.u64(index.message_index_length);
  out.str(index.compression);
  out.u64(index.compressed_size);
  out.u64(index.uncompressed_size);
  end_record(out, at);
}

void put_metadata_index(ByteBuffer& out, const MetadataIndexFields& index) {
  const auto at = begin_record(out, opcode::kMetadataIndex);
  out.u64(index.offset);
  out.u64(index.length);
  out.str(index.name);
  end_record(out, at);
}

void put_statistics(ByteBuffer& out, const Statistics& stats) {
  const auto at = begin_record(out, opcode::kStatistics);
  out.u64(stats.message_count);
  out.u16(stats.schema_count);
  out.u32(stats.channel_count);
  out.u32(stats.attachment_count);
  out.u32(stats.metadata_count);
  out.u32(stats.chunk_count);
  out.u64(stats.message_start_time);
  out.u64(stats.message_end_time);
  // In bytes as well: a u16 id and a u64 count for each channel.
  out.u32(static_cast<std::uint32_t>(stats.channel_message_counts.size() * 10));
  for (const auto& [channel_id, count] : stats.channel_message_counts) {
    out.u16(channel_id);
    out.u64(count);
  }
  end_record(out, at);
}

void put_summary_offset(ByteBuffer& out, std::uint8_t group_opcode, std::uint64_t group_start,
                        std::uint64_t group_length) {
  const auto at = begin_record(out, opcode::kSummaryOffset);
  out.u8(group_opcode);
  out.u64(group_start);
  out.u64(group_length);
  end_record(out, at);
}

void put_data_end(ByteBuffer& out, std::uint32_t data_section_crc) {
  const auto at = begin_record(out, opcode::kDataEnd);
  out.u32(data_section_crc);
  end_record(out, at);
}

void put_footer_start(ByteBuffer& out, std::uint64_t summary_start, std::uint64_t summary_offset_start) {
  out.u8(opcode::kFooter);
  // The stated 20 bytes include the u32 CRC that the caller must still append; only 16 of them are
  // written here.
  out.u64(20);
  out.u64(summary_start);
  out.u64(summary_offset_start);
}

}  // namespace zarn::recording::mcap
