/*
 * Swaps shared pointers to read-only records in a map, so a reader keeps the record it was given
 * while a writer replaces or removes the entry.
 */
#include "devices/zarn_glove/handlers/latest_joint_angles.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace zarn::sdk::glove {
namespace {

struct LatestAnglesRegistry {
  std::shared_mutex mu;
  std::map<std::string, JointAnglesPtr, std::less<>> latest;
};

LatestAnglesRegistry& latest_angles_registry() {
  static LatestAnglesRegistry* r = new LatestAnglesRegistry;  // used by handler tasks to the end of the process
  return *r;
}

}  // namespace

JointAnglesPtr latest_hand_joint_angles_get(std::string_view serial) {
  LatestAnglesRegistry& r = latest_angles_registry();
  std::shared_lock lock(r.mu);
  auto it = r.latest.find(serial);
  return it == r.latest.end() ? nullptr : it->second;
}

void latest_hand_joint_angles_set(std::string_view serial, JointAnglesPtr angles) {
  LatestAnglesRegistry& r = latest_angles_registry();
  std::unique_lock lock(r.mu);
  r.latest.insert_or_assign(std::string(serial), std::move(angles));
}

bool latest_hand_joint_angles_remove(std::string_view serial, const core::schemas::HandJointAngles* own) {
  LatestAnglesRegistry& r = latest_angles_registry();
  JointAnglesPtr removed;  // released outside the lock
  // Declared after `removed`, so it is unlocked before that reference is dropped.
  std::unique_lock lock(r.mu);
  auto it = r.latest.find(serial);
  // Compares addresses, not angles: a newer record with equal values is another object and stays.
  // A null `own` skips the comparison and removes whatever is stored.
  if (it == r.latest.end() || (own != nullptr && it->second.get() != own)) return false;
  removed = std::move(it->second);
  r.latest.erase(it);
  return true;
}

}  // namespace zarn::sdk::glove
