#pragma once
// The faults in force and the counters their rules need, shared by the test thread (which sets them) and
// the device thread (which applies them).

#include <mutex>

#include "zarn/sim/faults.hpp"

namespace zarn::sim {

// What happens to one reply: the merge of every rule that picked it (its match fields unused).
using ReplyPlan = ReplyRule;

class FaultState {
 public:
  // Replaces the faults and restarts every count (rule ordinals, replies before a disconnect).
  void set(Faults faults);
  Faults get() const;
  bool silent() const;
  bool reply_cache() const;

  // The plan for the reply to one request; counts the reply for every rule that matches its type and link.
  ReplyPlan plan(std::uint8_t request_type, LinkKind link);
  // Counts one reply written; true when the device is to disconnect now.
  bool reply_sent();
  // True when the faults ask for a disconnect before any further reply.
  bool disconnect_now() const;

 private:
  mutable std::mutex mu_;
  Faults faults_;
  std::vector<std::uint32_t> matched_;  // per rule: matching replies so far
  std::uint32_t sent_ = 0;
};

}  // namespace zarn::sim
