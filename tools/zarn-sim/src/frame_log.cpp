/*
 * Keeps a shared record of received frames, writes and a rejection count, and lets a thread wait
 * until that record meets a condition. One mutex guards all three. The add functions that a wait
 * can depend on notify once they have unlocked, and the readers return copies, so a caller's
 * snapshot stays as it was while more arrives. format_received stands apart and renders one frame
 * as a line of text.
 */
#include "zarn/sim/frame_log.hpp"

#include <cstdio>

namespace zarn::sim {

std::string format_received(const ReceivedFrame& f) {
  char head[160];
  const auto& h = f.header;
  std::snprintf(head, sizeof head, "rx %s %s type=0x%02x flags=0x%02x session=0x%08x seq=%u node=%u len=%u payload=",
                std::string(to_string(f.link)).c_str(), f.peer.c_str(), h.msg_type, h.flags, h.session_id, h.seq,
                h.node_id, h.payload_len);
  std::string out = head;
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::uint8_t b : f.payload) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

void FrameLog::add(ReceivedFrame f) {
  {
    std::lock_guard lock(mu_);
    received_.push_back(std::move(f));
  }
  changed_.notify_all();
}

// Sends no notification, because neither wait looks at the rejected count.
void FrameLog::add_rejected() {
  std::lock_guard lock(mu_);
  ++rejected_;
}

void FrameLog::add_write(SentWrite w) {
  {
    std::lock_guard lock(mu_);
    writes_.push_back(std::move(w));
  }
  changed_.notify_all();
}

std::vector<ReceivedFrame> FrameLog::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<SentWrite> FrameLog::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

std::uint64_t FrameLog::rejected() const {
  std::lock_guard lock(mu_);
  return rejected_;
}

void FrameLog::clear() {
  std::lock_guard lock(mu_);
  received_.clear();
  writes_.clear();
  rejected_ = 0;
}

bool FrameLog::wait_until(const Predicate& done, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate runs with mu_ held, so it should work from the vector it is given and not call
  // back into the log.
  return changed_.wait_for(lock, timeout, [&] { return done(received_); });
}

bool FrameLog::wait_for_writes(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return writes_.size() >= count; });
}

}  // namespace zarn::sim
