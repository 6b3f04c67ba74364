/*
 * Collects packets in memory and hands them out as packets, messages or one encoded stream. Every
 * way out goes through take_packets(), which swaps the list out under m_, so a packet leaves once
 * and decoding holds up no accept().
 */
#include "zarn/velna/format.hpp"
#include "zarn/velna/sink.hpp"

namespace zarn::velna {

Result<void> MemorySink::accept(std::span<const PacketPtr> batch) {
  std::lock_guard lock(m_);
  packets_.insert(packets_.end(), batch.begin(), batch.end());
  return {};
}

std::vector<PacketPtr> MemorySink::take_packets() {
  std::lock_guard lock(m_);
  return std::exchange(packets_, {});
}

Result<std::vector<Message>> MemorySink::take() {
  std::vector<Message> out;
  for (const auto& p : take_packets()) {
    auto m = decode(p->bytes);
    if (!m) return std::unexpected(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

// The preamble is written even when there are no packets.
std::vector<std::uint8_t> MemorySink::take_encoded() {
  auto out = stream_preamble();
  for (const auto& p : take_packets()) out.insert(out.end(), p->bytes.begin(), p->bytes.end());
  return out;
}

std::size_t MemorySink::size() const {
  std::lock_guard lock(m_);
  return packets_.size();
}

}  // namespace zarn::velna
