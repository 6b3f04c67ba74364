/*
 * Holds one process-wide StreamRateControl behind a mutex. Readers get their own shared_ptr, null
 * until one is set, so a later replacement does not destroy a control still in use.
 */
#include "zarn/sdk/device/stream_rate_control.hpp"

#include <mutex>

namespace zarn::sdk {
namespace {

struct Slot {
  std::mutex mu;
  std::shared_ptr<StreamRateControl> control;
};

Slot& slot() {
  static auto* s = new Slot;
  return *s;
}

}  // namespace

void set_stream_rate_control(std::shared_ptr<StreamRateControl> control) {
  std::lock_guard lock(slot().mu);
  slot().control = std::move(control);
}

std::shared_ptr<StreamRateControl> stream_rate_control() {
  std::lock_guard lock(slot().mu);
  return slot().control;
}

}  // namespace zarn::sdk
