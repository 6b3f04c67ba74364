/*
 * Sorts incoming packets into pinned groups and a timed queue, and copies them out in order as a
 * replay. Every add ends in trim, so the byte counters must change together with the containers
 * they measure. Recording, layout and static packets count as pinned; only the timed queue gives
 * way to the limit. Nothing here locks, so the caller has to keep add and snapshot from
 * overlapping.
 */
#include "server_history.hpp"

#include <algorithm>

namespace zarn::velna {

namespace {

std::uint64_t size_of(const std::vector<PacketPtr>& v) {
  std::uint64_t n = 0;
  for (const auto& p : v) n += p->bytes.size();
  return n;
}

}  // namespace

bool is_droppable(const Packet& p) {
  return !p.is_static && (p.kind == MessageKind::Data || p.kind == MessageKind::Chunk);
}

void ServerHistory::add(const PacketPtr& p) {
  switch (p->kind) {
    case MessageKind::Recording:
      if (recording_) pinned_bytes_ -= recording_->bytes.size();
      recording_ = p;
      pinned_bytes_ += p->bytes.size();
      break;
    case MessageKind::Layout:
      incoming_.push_back(p);
      pinned_bytes_ += p->bytes.size();
      break;
    case MessageKind::Activate:
      // The transmission is whole: it replaces the one before.
      pinned_bytes_ -= size_of(layout_);
      // These messages were counted as pinned when they entered incoming_, so only the
      // activation's own bytes are added below.
      layout_ = std::move(incoming_);
      // A moved-from vector has unspecified contents, so it is emptied explicitly before the next
      // transmission.
      incoming_.clear();
      layout_.push_back(p);
      pinned_bytes_ += p->bytes.size();
      break;
    case MessageKind::Data:
    case MessageKind::Chunk:
      if (is_droppable(*p)) {
        timed_.push_back(p);
        timed_bytes_ += p->bytes.size();
      } else {
        add_static(p);
      }
      break;
  }
  trim();
}

// Latest wins per entity and component: an older message stays only while one of its components
// has not been replaced, and the replay keeps log order, so the newer value is applied last.
void ServerHistory::add_static(const PacketPtr& p) {
  for (auto it = statics_.begin(); it != statics_.end();) {
    if (it->packet->entity_path == p->entity_path) {
      // With live {blob, color}, a new packet carrying blob leaves {color} and the old packet
      // stays; one carrying both empties live and the old packet goes.
      std::erase_if(it->live, [&](const std::string& c) { return std::ranges::find(p->components, c) != p->components.end(); });
      if (it->live.empty()) {
        pinned_bytes_ -= it->packet->bytes.size();
        it = statics_.erase(it);
        continue;
      }
    }
    ++it;
  }
  statics_.push_back({p, p->components});
  pinned_bytes_ += p->bytes.size();
}

void ServerHistory::trim() {
  // With a limit of 64, 60 pinned and two timed packets of 3, the total is 66: one goes and 63
  // remain. Pinned bytes alone may exceed the limit, and then the loop ends on an empty queue.
  while (!timed_.empty() && bytes() > limit_) {
    timed_bytes_ -= timed_.front()->bytes.size();
    timed_.pop_front();
    ++dropped_;
  }
}

std::vector<PacketPtr> ServerHistory::snapshot() const {
  std::vector<PacketPtr> out;
  out.reserve(messages());
  if (recording_) out.push_back(recording_);
  out.insert(out.end(), layout_.begin(), layout_.end());
  out.insert(out.end(), incoming_.begin(), incoming_.end());
  for (const auto& s : statics_) out.push_back(s.packet);
  out.insert(out.end(), timed_.begin(), timed_.end());
  return out;
}

std::size_t ServerHistory::messages() const {
  return (recording_ ? 1 : 0) + layout_.size() + incoming_.size() + statics_.size() + timed_.size();
}

}  // namespace zarn::velna
