// Codecs of the telemetry and load-spectrum types, and the fixed layout of the event-stream record.
#include "zarn/core/schemas/telemetry.hpp"

#include <algorithm>

#include "zarn/core/schemas/codec_impl.hpp"

namespace zarn::core::schemas {
namespace {

template <class U>
U get_le(const std::uint8_t* p) {
  U v = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>(v | static_cast<U>(p[i]) << (8 * i));
  return v;
}

template <class U>
void put_le(std::uint8_t* p, U v) {
  for (std::size_t i = 0; i < sizeof(U); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

SubRecord from_block(const std::uint8_t* b) {
  SubRecord r;
  r.ts_ms = get_le<std::uint64_t>(b);
  r.node_id = b[8];
  r.active_min = get_le<std::uint32_t>(b + 12);
  r.event_id = get_le<std::uint16_t>(b + 16);
  r.seq = b[18];
  r.flags = b[19];
  std::copy_n(b + 20, r.payload.size(), r.payload.begin());
  return r;
}

}  // namespace

void Schema<SubRecord>::write_postcard(PostcardWriter& w, const SubRecord& v) {
  std::array<std::uint8_t, SubRecord::kSize> b{};
  put_le(b.data(), v.ts_ms);
  b[8] = v.node_id;
  put_le(b.data() + 12, v.active_min);
  put_le(b.data() + 16, v.event_id);
  b[18] = v.seq;
  b[19] = v.flags;
  std::copy(v.payload.begin(), v.payload.end(), b.begin() + 20);
  w.put_bytes(b);
}

bool Schema<SubRecord>::read_postcard(PostcardReader& r, SubRecord& v) {
  std::span<const std::uint8_t> b;
  if (!r.get_bytes(SubRecord::kSize, b)) return false;
  v = from_block(b.data());
  return true;
}

std::optional<SubRecord> read_sub_record(std::span<const std::uint8_t> block) {
  if (block.size() < SubRecord::kSize) return std::nullopt;
  return from_block(block.data());
}

std::optional<std::vector<SubRecord>> decode_sub_records(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() % SubRecord::kSize != 0) return std::nullopt;
  std::vector<SubRecord> out;
  out.reserve(bytes.size() / SubRecord::kSize);
  for (std::size_t at = 0; at < bytes.size(); at += SubRecord::kSize) out.push_back(from_block(bytes.data() + at));
  return out;
}

}  // namespace zarn::core::schemas

ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::SubRecord)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::FaultEdge)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::LoadSpectrumSnapshotHead)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::LoadSpectrumSnapshotReq)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::LoadSpectrumSnapshotChunk)
