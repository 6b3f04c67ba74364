#pragma once
// The two channels of a transport session, without the link: what goes out (network messages
// batched into FRAMEs, or cut into FRAGMENTs when larger than a batch, with their sequence
// numbers) and what comes in (sequence numbers checked, fragments joined).

#include <functional>
#include <optional>

#include "zarn/client/zenoh/proto/codec.hpp"
#include "zarn/client/zenoh/proto/reassembler.hpp"

namespace zarn::client::zenoh::transport {

// Sequence numbers of `bits` bits.
struct SnSpace {
  unsigned bits = 32;
  std::uint64_t mask() const { return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1; }
  std::uint64_t next(std::uint64_t sn) const { return (sn + 1) & mask(); }
  // Whether sn comes after last, within half the space (what wraps around still counts as after).
  bool newer(std::uint64_t sn, std::uint64_t last) const {
    const std::uint64_t d = (sn - last) & mask();
    return d != 0 && d <= (mask() >> 1);
  }
};

// Batches waiting to be written, each preceded by its 2-byte length. Messages pushed one after the
// other share a FRAME (and a batch) while they fit; each is encoded straight into its batch.
class TxQueue {
 public:
  TxQueue(std::uint16_t batch_size, SnSpace sn, std::uint64_t initial_sn, bool first_marks);

  void push(const proto::NetworkMessage& m, bool reliable);
  // A network message encoded already (the same sample for several links).
  void push_encoded(proto::View m, bool reliable);
  // KEEP_ALIVE, CLOSE.
  void push(const proto::TransportMessage& m);
  bool empty() const { return pending_.empty(); }
  // Hands the pending batches over: out gets them, and what out held becomes the (empty) queue, so
  // that the two buffers' space serves again and again.
  void take(proto::WriteBuffer& out);
  // The same, copied into a Buffer.
  void take(proto::Buffer& out);

 private:
  // The message just written at `at` joins the open FRAME, or gets a FRAME (or FRAGMENTs) of its own.
  void frame_from(std::size_t at, bool reliable);
  void open_batch();
  void close_batch(std::size_t end);
  void place_before(std::size_t at, proto::View head);
  void fragment(std::size_t at, bool reliable);

  std::uint16_t batch_size_;
  SnSpace space_;
  std::uint64_t sn_[2];  // best effort, reliable
  bool marks_;
  proto::WriteBuffer pending_;
  proto::WriteBuffer head_;   // a FRAME's header, written before it is placed
  proto::Buffer scratch_;     // a message being cut into fragments
  bool open_ = false;
  std::size_t start_ = 0;      // where the open batch's bytes begin in pending_
  std::optional<bool> frame_;  // the channel of the FRAME that ends the open batch
};

// What one received batch said besides its network messages.
struct RxResult {
  std::optional<proto::Close> close;
  std::optional<proto::CodecError> error;
};

class RxChannels {
 public:
  using Deliver = std::function<void(const proto::NetworkMessage&, bool reliable)>;
  // peer_marks: the peer marks each fragmented message's first piece.
  RxChannels(SnSpace sn, std::uint64_t initial_sn, bool peer_marks);

  // Reads one batch, giving each network message to deliver (its views live until deliver returns).
  // A message after a CLOSE or a fault is not read.
  RxResult batch(proto::View b, const Deliver& deliver);

 private:
  // Whether a FRAME or FRAGMENT with this sn is taken; a reliable gap sets the fault.
  bool accept(bool reliable, std::uint64_t sn, const char* message, std::optional<proto::CodecError>& error);

  SnSpace space_;
  std::uint64_t expected_reliable_;
  std::uint64_t last_best_effort_;
  bool best_effort_since_reliable_ = false;
  std::optional<std::uint64_t> last_piece_[2];
  proto::Reassembler joined_[2];
  proto::NetworkMessage message_;  // decoded in place, message after message
};

}  // namespace zarn::client::zenoh::transport
