#pragma once
// The device streams of one native session: PUB and SUB open them, one device stream per (resource id,
// node id) is shared by every subscriber, and the last holder's release sends CANCEL. Holders release
// through the cancel channel (stream_hold.hpp); the manager's cancel task turns each id into a cancel.
//
//   auto sm = StreamManager::create(mm, session_id, runtime);   // the session makes its own once established
//   auto sub = co_await sm->subscribe("hand/tactile", 300, 2);   // receiver + stream id
//   RawStream s(nullptr, std::move(*sub), "hand/tactile", sm->cancel_sender());   // its drop releases one holder
//   auto id = co_await sm->publish("hand/cmd", 301, 2);
//   co_await sm->send(*id, bytes);                       // one 0x50 frame up to 1400 bytes, else fragments
//
// A failed CANCEL still releases its holder (the failure is a WARN), so a device stream is never kept
// open by a holder that is gone. cancel_all (the session's close) ends every stream: its receivers see
// the end once what they hold is drained.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zarn/client/device/session_streams.hpp"
#include "zarn/client/error.hpp"
#include "zarn/client/message/dispatcher.hpp"
#include "zarn/client/message/manager.hpp"
#include "zarn/runtime/mpsc.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::client {

using StreamCancelSender = rt::mpsc::Sender<std::uint16_t>;

struct StreamSubscription {
  rt::broadcast::Receiver<StreamMessage> receiver;
  std::uint16_t stream_id = 0;
};

class StreamManager : public StreamDataSender {
 public:
  // Starts the cancel task on `runtime` (null: the calling thread's runtime, which must exist).
  static std::shared_ptr<StreamManager> create(MessageManager mm, std::uint32_t session_id,
                                               rt::RuntimeHandle runtime = nullptr);
  ~StreamManager() override;

  // PUB; the stream id the device assigned.
  asio::awaitable<std::expected<std::uint16_t, ClientError>> publish(std::string path, std::uint16_t resource_id,
                                                                     std::uint16_t node_id);
  // Joins an open stream of the same resource and node (no device traffic), or SUB. A joiner sees the messages
  // from now on, or with `from_start` also those the stream still holds from before (its first ones, soon after
  // the SUB).
  asio::awaitable<std::expected<StreamSubscription, ClientError>> subscribe(std::string path,
                                                                            std::uint16_t resource_id,
                                                                            std::uint16_t node_id,
                                                                            bool from_start = false);
  asio::awaitable<std::expected<void, ClientError>> send(std::uint16_t stream_id,
                                                         std::vector<std::uint8_t> data) override;
  // Releases one holder; the last one's release sends CANCEL.
  asio::awaitable<std::expected<void, ClientError>> cancel(std::uint16_t stream_id);
  // Cancels every stream once and ends every stream's channel; always succeeds.
  asio::awaitable<std::expected<void, ClientError>> cancel_all();
  // Ends every stream's channel without a word to the device: the session is lost.
  asio::awaitable<void> end_all();

  // A clone of the cancel channel's sending end, for a stream handle.
  StreamCancelSender cancel_sender() const;
  // Holders of the stream (0 once cancelled or when unknown).
  asio::awaitable<std::uint32_t> ref_count(std::uint16_t stream_id);

  struct Core;

 private:
  explicit StreamManager(std::shared_ptr<Core> core, StreamCancelSender cancel_tx);
  std::shared_ptr<Core> core_;
  StreamCancelSender cancel_tx_;
};

}  // namespace zarn::client
