#pragma once
// The message actor's table of stream channels: stream id -> the sending end of that stream's broadcast
// channel. The stream manager registers a channel when it opens a device stream and unregisters it when
// the stream is cancelled; every complete stream message is handed to the channel of its stream id.
//
//   auto [tx, rx] = rt::broadcast::channel<StreamMessage>(1024);
//   co_await manager.register_stream(stream_id, tx);     // through the actor's command channel
//   auto m = co_await rx.recv();                         // (*m)->size(): the message's data bytes

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "zarn/runtime/broadcast.hpp"

namespace zarn::client {

// The data of one complete stream message, shared by every receiver without copying.
using StreamMessage = std::shared_ptr<const std::vector<std::uint8_t>>;
using StreamSender = rt::broadcast::Sender<StreamMessage>;

// Used by the actor task alone; it needs no lock.
class DispatcherTable {
 public:
  // Replaces (and drops) a sender already stored under the id.
  void register_stream(std::uint16_t stream_id, StreamSender sender);
  void unregister_stream(std::uint16_t stream_id);
  // Sends the data to every receiver of the stream's channel, never waiting; dropped when the stream
  // has no entry or its channel has no receiver. False when the stream has no entry.
  bool deliver(std::uint16_t stream_id, std::vector<std::uint8_t> data);

  std::size_t size() const { return streams_.size(); }
  void clear() { streams_.clear(); }

 private:
  std::unordered_map<std::uint16_t, StreamSender> streams_;
};

}  // namespace zarn::client
