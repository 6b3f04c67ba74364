#pragma once
// What the ZH1 composite's stream workers share with it: the three channels, the stream-control queue and the
// lock under which a worker decides to stop for want of receivers, so that a subscriber taking a receiver at that
// moment either keeps the worker or starts a new one.

#include <atomic>
#include <mutex>

#include "devices/zarn_hand/composite.hpp"

namespace zarn::sdk::zh1 {

struct HandComposite::StreamState {
  using Tx = rt::broadcast::Sender<client::RawStreamMessage>;

  std::mutex mu;
  Tx joint_states = rt::broadcast::channel<client::RawStreamMessage>(kStreamCapacity).first;
  Tx tactile_status = rt::broadcast::channel<client::RawStreamMessage>(kStreamCapacity).first;
  Tx tactile_pressure = rt::broadcast::channel<client::RawStreamMessage>(kStreamCapacity).first;
  // Kept, never read: cancels posted by raw streams need no action here.
  std::pair<rt::mpsc::Sender<std::uint16_t>, rt::mpsc::Receiver<std::uint16_t>> control =
      rt::mpsc::channel<std::uint16_t>(kStreamCapacity);
  // Once started, lives until the hand is closed.
  std::atomic<bool> tactile_status_running{false};
};

}  // namespace zarn::sdk::zh1
