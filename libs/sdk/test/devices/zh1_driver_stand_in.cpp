/*
 * Plays a hand and a glove driver in memory and counts the calls made on them. Attaching creates a
 * controller that reads the same hand object that send_positions commands. Detaching drops only
 * this side's reference, so closing is refused until the caller has let go of the controller too.
 * Pressure frames go from push through a locked queue to try_next.
 */
#include "devices/zh1_driver_stand_in.hpp"

#include <thread>

namespace zarn::sdk::zh1::test {

using hand::HandDriverError;

hand::DriverResult<std::vector<double>> StandInController::latest_positions() {
  // The exchange takes the stall and resets it, so one setting delays a single read.
  if (const int ms = stall_ms.exchange(0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  const auto p = hand->positions();
  std::vector<double> out(p.begin(), p.end());
  // Each pending short read returns one value too few, then uses itself up.
  if (short_reads.load() > 0) {
    --short_reads;
    out.pop_back();
  }
  return out;
}

hand::DriverResult<void> StandInHand::disable_all() {
  ++disables;
  return {};
}

hand::DriverResult<std::shared_ptr<hand::RealtimeController>> StandInHand::attach_realtime(double) {
  std::lock_guard lock(mu_);
  if (closed) return std::unexpected(HandDriverError::closed());
  if (attached_) return std::unexpected(HandDriverError::invalid_argument("a realtime controller is already attached"));
  attached_ = std::make_shared<StandInController>(hand);
  last_ = attached_;
  ++attaches;
  return attached_;
}

void StandInHand::detach_realtime() {
  std::lock_guard lock(mu_);
  if (attached_) ++detaches;
  attached_.reset();
}

hand::DriverResult<void> StandInHand::send_positions(std::span<const double> positions) {
  if (closed) return std::unexpected(HandDriverError::closed());
  if (!hand->command(positions)) return std::unexpected(HandDriverError::invalid_argument("positions out of range"));
  return {};
}

hand::DriverResult<void> StandInHand::close_hand() {
  std::lock_guard lock(mu_);
  // Checks the weak reference, not attached_, which detaching has already cleared while a caller
  // may still hold the controller.
  if (!last_.expired()) return std::unexpected(HandDriverError::invalid_argument("a realtime controller is alive"));
  ++closes;
  closed = true;
  return {};
}

std::shared_ptr<StandInController> StandInHand::controller() const {
  std::lock_guard lock(mu_);
  return last_.lock();
}

hand::DriverResult<std::shared_ptr<hand::PressureFrameSource>> StandInGlove::start_pressure_stream() {
  ++starts;
  // The glove is its own frame source, so it must be owned by a shared_ptr.
  return std::shared_ptr<hand::PressureFrameSource>(shared_from_this());
}

hand::DriverResult<void> StandInGlove::stop_pressure_stream() {
  ++stops;
  return {};
}

hand::DriverResult<void> StandInGlove::close() {
  ++closes;
  return {};
}

std::optional<hand::PressureFrame> StandInGlove::try_next() {
  std::lock_guard lock(mu_);
  if (frames_.empty()) return std::nullopt;
  auto f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

void StandInGlove::push(std::uint32_t sequence) {
  std::lock_guard lock(mu_);
  frames_.push_back(hand::PressureFrame{std::vector<float>(768, 0.5f), sequence, sequence * 10, 2});
}

}  // namespace zarn::sdk::zh1::test
