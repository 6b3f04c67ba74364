#pragma once
// Where a recording stream delivers: the sink interface (the data server implements it) and the
// memory sink. A message counts as delivered once the sink has accepted it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "zarn/velna/error.hpp"
#include "zarn/velna/message.hpp"

namespace zarn::velna {

// One encoded message with what a sink needs to keep or drop it without reading it.
struct Packet {
  MessageKind kind = MessageKind::Data;
  bool is_static = false;  // static data, static chunks, the recording and layout messages
  std::string entity_path;
  std::vector<std::string> components;  // the component names, in message order
  std::vector<std::uint8_t> bytes;  // the message in our format, its length prefix included
};
using PacketPtr = std::shared_ptr<const Packet>;

class Sink {
 public:
  virtual ~Sink() = default;
  // A batch in log order, from the stream's batcher thread, one batch at a time. An error fails the
  // stream for good. It should not block for long: a flush with a time-out waits for it.
  virtual Result<void> accept(std::span<const PacketPtr> batch) = 0;
};

// Keeps every accepted message in order until it is taken out.
class MemorySink final : public Sink {
 public:
  Result<void> accept(std::span<const PacketPtr> batch) override;

  std::vector<PacketPtr> take_packets();
  // The messages read back with our reader.
  Result<std::vector<Message>> take();
  // The messages as one byte stream (the preamble, then the messages).
  std::vector<std::uint8_t> take_encoded();
  std::size_t size() const;

 private:
  mutable std::mutex m_;
  std::vector<PacketPtr> packets_;
};

}  // namespace zarn::velna
