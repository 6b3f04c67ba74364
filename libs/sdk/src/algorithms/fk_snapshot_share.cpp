/*
 * Hands solved frames to readers on other threads through a ring of slots indexed by frame number,
 * with one ring per serial in a process-wide map. Publishing takes a ring's lock exclusively,
 * reading shares it, and the map has its own lock.
 */
#include "algorithms/fk_snapshot_share.hpp"

#include <map>
#include <mutex>
#include <string>

namespace zarn::sdk::algorithms {
namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<FkSnapshotShare>, std::less<>> shares;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every handler, to the end of the process
  return *r;
}

}  // namespace

void FkSnapshotShare::publish(std::shared_ptr<const FkSnapshot> snapshot) {
  const std::uint32_t seq = snapshot->seq;
  std::unique_lock lock(mu_);
  // Frame 300 goes to slot 300 % 256 = 44 and displaces what was there, usually frame 44.
  kept_[seq % kKept].swap(snapshot);
  latest_ = seq;
  lock.unlock();  // the displaced snapshot is released outside the lock
}

std::shared_ptr<const FkSnapshot> FkSnapshotShare::latest() const {
  std::shared_lock lock(mu_);
  return latest_ ? kept_[*latest_ % kKept] : nullptr;
}

std::shared_ptr<const FkSnapshot> FkSnapshotShare::of_seq(std::uint32_t seq) const {
  std::shared_lock lock(mu_);
  const auto& s = kept_[seq % kKept];
  // A slot may hold another frame of the same remainder, so the number is compared.
  return s && s->seq == seq ? s : nullptr;
}

std::shared_ptr<FkSnapshotShare> fk_snapshot_share_for(std::string_view serial) {
  Registry& r = registry();
  {
    std::shared_lock lock(r.mu);
    if (auto it = r.shares.find(serial); it != r.shares.end()) return it->second;
  }
  std::unique_lock lock(r.mu);
  // Looked up again because another thread may have added the serial between the two locks.
  auto& share = r.shares[std::string(serial)];
  if (!share) share = std::make_shared<FkSnapshotShare>();
  return share;
}

void fk_snapshot_publish(FkSnapshotShare& share, std::shared_ptr<const FkSnapshot> snapshot) {
  share.publish(std::move(snapshot));
}

std::shared_ptr<const FkSnapshot> fk_snapshot_latest(const FkSnapshotShare& share) { return share.latest(); }

std::shared_ptr<const FkSnapshot> fk_snapshot_of_seq(const FkSnapshotShare& share, std::uint32_t seq) {
  return share.of_seq(seq);
}

}  // namespace zarn::sdk::algorithms
