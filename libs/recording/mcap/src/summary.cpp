/*
 * Lays out everything after the data section in one buffer, and bounds its size beforehand so that
 * the writer can reserve disk space. Offsets are file positions, worked out from data_end and how
 * far the buffer has grown. A record added to put_file_end must be counted in file_end_bound too.
 */
#include "summary.hpp"

#include <utility>
#include <vector>

#include "crc32.hpp"

namespace zarn::recording::mcap {
namespace {

constexpr std::uint64_t kDataEndSize = kRecordPrefix + 4;
constexpr std::uint64_t kSummaryOffsetSize = kRecordPrefix + 17;
constexpr std::uint64_t kGroups = 5;
constexpr std::uint64_t kFooterAndMagic = kRecordPrefix + 20 + kMagic.size();

std::uint64_t statistics_size(std::size_t channels) { return kRecordPrefix + 46 + 10 * channels; }
std::uint64_t metadata_index_size(const MetadataIndexFields& index) { return kRecordPrefix + 20 + index.name.size(); }

}  // namespace

void put_file_end(ByteBuffer& out, std::uint64_t data_end, std::uint32_t data_crc, const SummaryParts& parts) {
  put_data_end(out, data_crc);
  const std::size_t summary_at = out.size();
  const std::uint64_t summary_start = data_end + kDataEndSize;

  // Summary groups, one opcode each, in the usual order; every one gets a Summary Offset.
  std::vector<std::pair<std::uint8_t, std::pair<std::uint64_t, std::uint64_t>>> groups;
  auto group = [&](std::uint8_t op, auto&& put) {
    const std::size_t begin = out.size();
    put();
    // An empty group gets no offset record. With summary_start 5000 and 300 bytes of schemas, the
    // channel group starts at 5300.
    if (out.size() != begin) groups.push_back({op, {summary_start + (begin - summary_at), out.size() - begin}});
  };
  group(opcode::kSchema, [&] { out.append(parts.schema_records); });
  group(opcode::kChannel, [&] { out.append(parts.channel_records); });
  group(opcode::kChunkIndex, [&] { out.append(parts.chunk_index_records); });
  group(opcode::kMetadataIndex, [&] {
    for (const auto& index : parts.metadata_indexes) put_metadata_index(out, index);
  });
  group(opcode::kStatistics, [&] { put_statistics(out, parts.statistics); });

  const std::uint64_t summary_offset_start = summary_start + (out.size() - summary_at);
  for (const auto& [op, range] : groups) put_summary_offset(out, op, range.first, range.second);
  put_footer_start(out, summary_start, summary_offset_start);
  // Covers the summary, its offsets and the footer up to this field, but not Data End, so it comes
  // after put_footer_start and before the magic.
  out.u32(crc32(out.bytes().subspan(summary_at)));
  out.append(kMagic.data(), kMagic.size());
}

std::uint64_t file_end_bound(const SummaryParts& parts, std::size_t chunk_channels) {
  // Counts the coming chunk's channels as if all were new to the statistics: 3 counted and 2 in
  // the chunk make 5 entries, even if they overlap.
  std::uint64_t n = kDataEndSize + parts.schema_records.size() + parts.channel_records.size() + parts.chunk_index_records.size() +
                    chunk_index_size(chunk_channels, 4) + statistics_size(parts.statistics.channel_message_counts.size() + chunk_channels) +
                    kGroups * kSummaryOffsetSize + kFooterAndMagic;
  for (const auto& index : parts.metadata_indexes) n += metadata_index_size(index);
  return n;
}

}  // namespace zarn::recording::mcap
