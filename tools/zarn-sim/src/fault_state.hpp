#pragma once
// The faults in force and the counters their rules need, shared by the test thread (which sets them) and
// the device thread (which applies them).

#include <mutex>
#include <string_view>

#include "zarn/sim/faults.hpp"

namespace zarn::sim {

// What happens to one reply: the merge of every rule that picked it (its match fields unused).
using ReplyPlan = ReplyRule;
// What happens to one stream message, likewise.
using StreamPlan = StreamRule;

class FaultState {
 public:
  // Replaces the faults and restarts every count (rule ordinals, replies before a disconnect).
  void set(Faults faults);
  Faults get() const;
  bool silent() const;
  bool reply_cache() const;

  // The plan for the reply to one request; counts the reply for every rule that matches its type and link.
  ReplyPlan plan(std::uint8_t request_type, LinkKind link);
  // The plan for one message of a stream of `topic`; counts it for every rule that matches the topic.
  StreamPlan stream_plan(std::string_view topic);
  // Counts one reply written; true when the device is to disconnect now.
  bool reply_sent();
  // True when the faults ask for a disconnect before any further reply.
  bool disconnect_now() const;

 private:
  mutable std::mutex mu_;
  Faults faults_;
  std::vector<std::uint32_t> matched_;  // per rule: matching replies so far
  std::vector<std::uint32_t> stream_matched_;  // per stream rule: matching messages so far
  std::uint32_t sent_ = 0;
};

}  // namespace zarn::sim
