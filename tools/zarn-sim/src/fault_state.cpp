/*
 * Keeps the faults and their counters behind one mutex, so a call never sees new rules with old
 * counts. For a reply, plan() counts and merges the rules that match, reply_sent() counts it, and
 * disconnect_now() reads that second count without changing it.
 */
#include "fault_state.hpp"

namespace zarn::sim {
namespace {

// Where two rules give a value, the later one wins; flags only ever switch on. A zero delay counts
// as not given, so it cannot cancel an earlier one.
void merge(ReplyPlan& plan, const ReplyRule& r) {
  plan.drop = plan.drop || r.drop;
  if (r.delay.count() > 0) plan.delay = r.delay;
  if (r.status) plan.status = r.status;
  if (r.reply_type) plan.reply_type = r.reply_type;
  if (r.truncate) plan.truncate = r.truncate;
  if (r.version) plan.version = r.version;
  plan.bad_crc = plan.bad_crc || r.bad_crc;
  if (!r.noise.empty()) plan.noise = r.noise;
  plan.false_magic = plan.false_magic || r.false_magic;
  plan.split = plan.split || r.split;
  plan.two_in_one_write = plan.two_in_one_write || r.two_in_one_write;
}

}  // namespace

void FaultState::set(Faults faults) {
  std::lock_guard lock(mu_);
  faults_ = std::move(faults);
  // Ordinals belong to rule positions, so the counters are resized and zeroed together with the
  // rules.
  matched_.assign(faults_.rules.size(), 0);
  sent_ = 0;
}

Faults FaultState::get() const {
  std::lock_guard lock(mu_);
  return faults_;
}

bool FaultState::silent() const {
  std::lock_guard lock(mu_);
  return faults_.silent;
}

bool FaultState::reply_cache() const {
  std::lock_guard lock(mu_);
  return faults_.reply_cache;
}

ReplyPlan FaultState::plan(std::uint8_t request_type, LinkKind link) {
  std::lock_guard lock(mu_);
  ReplyPlan plan;
  for (std::size_t i = 0; i < faults_.rules.size(); ++i) {
    const ReplyRule& r = faults_.rules[i];
    if (r.request_type && *r.request_type != request_type) continue;
    if (r.link && *r.link != link) continue;
    // Counted before the nth test: with nth 2 the first match is skipped and the second picked,
    // while nth 0 picks each match.
    const std::uint32_t ordinal = ++matched_[i];
    if (r.nth != 0 && ordinal != r.nth) continue;
    merge(plan, r);
  }
  return plan;
}

bool FaultState::reply_sent() {
  std::lock_guard lock(mu_);
  ++sent_;
  // A limit of 2 is reached on the second call and stays reached until set() restarts the count.
  return faults_.disconnect_after && sent_ >= *faults_.disconnect_after;
}

bool FaultState::disconnect_now() const {
  std::lock_guard lock(mu_);
  return faults_.disconnect_after && sent_ >= *faults_.disconnect_after;
}

}  // namespace zarn::sim
