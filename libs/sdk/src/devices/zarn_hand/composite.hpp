#pragma once
// The ZH1 hand as a custom backend: the hand's own driver connection (and the tactile glove on the same bus, when
// there is one) behind the operations every other device answers. Reads go to the driver under its lock; the three
// streams are produced by worker threads that poll the driver (streams.cpp); one realtime joint controller is
// shared among its users. Built by the manager's native ZH1 connect, wrapped at once in a shared handle and told
// that handle with set_arc_self.
//
// Lock order, one at a time: realtime slot, then hand connection (acquire, release); hand connection, then
// realtime slot, then realtime watch (realtime_gone_for_disconnect); the stream-state lock alone.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "zarn/client/backend/backend_ops.hpp"
#include "zarn/hand/hand_driver.hpp"

namespace zarn::sdk::zh1 {

inline constexpr std::string_view kHandlerTarget = "zarn_sdk::devices::zarn_hand::handler";
inline constexpr std::string_view kCompositeTarget = "zarn_sdk::devices::zarn_hand::composite";

inline constexpr std::uint16_t kJointStatesStream = 1;
inline constexpr std::uint16_t kTactileStatusStream = 2;
inline constexpr std::uint16_t kTactilePressureStream = 3;
inline constexpr std::size_t kStreamCapacity = 64;
inline constexpr double kJointStatesRateHz = 1000.0;

// The twelve resources of a ZH1 hand, ids 1 to 12.
client::DeviceCapability zh1_resource_table();

// The driver's error as every other backend reports it.
client::ClientError to_client_error(const hand::HandDriverError& e);
// A protocol error with this text.
inline client::ClientError protocol_error(std::string text) {
  return client::ClientError::with_text(client::ClientError::Kind::Protocol, std::move(text));
}

struct TactileGlove {
  std::shared_ptr<hand::TactileGloveConnection> connection;
  std::shared_ptr<std::atomic<bool>> closed;  // set by the driver when the glove's link is lost
};

class HandComposite final : public client::BackendOps {
 public:
  ~HandComposite() override;

  std::expected<std::vector<std::uint8_t>, client::ClientError> get(std::string_view path) override;
  std::expected<void, client::ClientError> set(std::string_view path, std::span<const std::uint8_t> payload) override;
  std::expected<client::RawSubscription, client::ClientError> subscribe(std::string_view path) override;
  std::expected<void, client::ClientError> publish(std::string_view path,
                                                   std::span<const std::uint8_t> payload) override;
  std::expected<void, client::ClientError> disconnect() override;
  bool is_connected() const override { return !hand_closed_->load(); }
  const client::DeviceCapability& capability() const override { return table_; }
  rt::mpsc::Sender<std::uint16_t> stream_cancel_sender() override;
  std::expected<std::shared_ptr<client::BackendOps>, client::ClientError> clone_for_publish() override;
  std::shared_ptr<void> arc_self() const override;

  // A later call keeps the first handle.
  void set_arc_self(const std::shared_ptr<HandComposite>& self);

  // The controller in use at its rate, or a new one at `rate_hz`. Strict refuses a held controller of another rate.
  std::expected<std::shared_ptr<hand::RealtimeController>, hand::HandDriverError> acquire_realtime(double rate_hz,
                                                                                                 bool strict);
  // One user gives its controller back; the last one detaches it from the hand.
  void release_realtime(std::shared_ptr<hand::RealtimeController> controller);
  // Detaches and forgets the controller; true when nobody holds one any more.
  bool realtime_gone_for_disconnect();
  // Releases the hand's USB claim (at most once).
  void close_hand_connection();

  // The state the stream workers share with the composite (streams.cpp).
  struct StreamState;

 private:
  friend std::shared_ptr<HandComposite> new_hand_composite(std::shared_ptr<hand::HandConnection> hand,
                                                           std::optional<TactileGlove> glove, std::string serial,
                                                           client::DeviceCapability table);
  HandComposite() = default;

  std::shared_ptr<StreamState> stream_state();
  std::shared_ptr<HandComposite> self() const { return self_.lock(); }
  std::expected<client::RawSubscription, client::ClientError> subscribe_tactile_status(StreamState& st);
  std::expected<client::RawSubscription, client::ClientError> subscribe_pressure(StreamState& st);
  std::expected<client::RawSubscription, client::ClientError> subscribe_joint_states(StreamState& st);
  bool glove_present() const;
  void stop_pressure_stream_locked();  // the stream-state lock held
  void state_stream_worker(std::shared_ptr<hand::RealtimeController> controller,
                           rt::broadcast::Sender<client::RawStreamMessage> tx, StreamState& st);

  client::DeviceCapability table_;
  std::string serial_;
  std::mutex hand_mu_;
  std::shared_ptr<hand::HandConnection> hand_;
  std::shared_ptr<std::atomic<std::uint64_t>> last_tactile_ms_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> tactile_closed_;
  std::shared_ptr<std::atomic<bool>> hand_closed_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> hand_released_{false};
  std::mutex glove_mu_;
  std::shared_ptr<hand::TactileGloveConnection> glove_;

  std::mutex stream_mu_;  // creates the stream state once
  std::shared_ptr<StreamState> streams_;

  struct RealtimeSlot {
    double rate_hz = 0;
    std::shared_ptr<hand::RealtimeController> controller;
    std::size_t users = 0;  // counted here: a shared_ptr's use_count is no count to act on across threads
  };
  std::mutex realtime_mu_;
  std::optional<RealtimeSlot> realtime_;
  std::mutex watch_mu_;
  std::optional<std::weak_ptr<hand::RealtimeController>> watch_;

  std::once_flag self_once_;
  std::weak_ptr<HandComposite> self_;

  std::atomic<bool> state_stream_running_{false};
  std::atomic<bool> tactile_drain_running_{false};
};

// The composite over an open hand (and glove), connected.
std::shared_ptr<HandComposite> new_hand_composite(std::shared_ptr<hand::HandConnection> hand,
                                                  std::optional<TactileGlove> glove, std::string serial,
                                                  client::DeviceCapability table = zh1_resource_table());

}  // namespace zarn::sdk::zh1
