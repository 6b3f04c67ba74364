#pragma once
// A transport session with one peer over one link, in either role: the side that connects sends
// INIT syn and OPEN syn, the side that accepts answers with INIT ack (its cookie) and OPEN ack
// once the cookie comes back unchanged. Once open, network messages go both ways on the reliable
// and the best-effort channel; each side keeps its lease with keep-alives, and a peer silent for
// its whole lease is closed. Malformed bytes end the session with CLOSE and the fault.
//
//   auto s = co_await Session::connect(link, config);   // or accept
//   s->send(push, true); s->flush();                    // queued messages leave together
//   SessionEnd why = co_await s->run(on_message);       // until CLOSE, the end of the stream, ...

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "zarn/client/zenoh/transport/channels.hpp"
#include "zarn/client/zenoh/transport/link.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::client::zenoh::transport {

struct SessionConfig {
  proto::Zid zid;
  proto::WhatAmI whatami = proto::WhatAmI::Peer;
  std::chrono::milliseconds lease{10000};
  std::chrono::milliseconds open_timeout{2000};
  std::uint16_t batch_size = proto::kDefaultBatchSize;  // the largest batch we take
  proto::Resolution resolution;                          // the largest we offer
  std::uint64_t patch = 1;
};

// What both sides agreed, and who the peer is.
struct Agreed {
  proto::Zid zid;
  proto::WhatAmI whatami = proto::WhatAmI::Peer;
  proto::Resolution resolution;
  std::uint16_t batch_size = proto::kDefaultBatchSize;
  std::uint64_t patch = 0;
  std::chrono::milliseconds peer_lease{0};
  std::uint64_t our_initial_sn = 0;
  std::uint64_t peer_initial_sn = 0;
};

struct SessionEnd {
  enum class Kind : std::uint8_t {
    Closed,       // we closed it
    PeerClosed,   // the peer sent CLOSE (reason)
    EndOfStream,  // the link ended without CLOSE
    Expired,      // the peer was silent for its lease
    Refused,      // the peer's bytes were malformed or out of place (error); we sent CLOSE
    TimedOut,     // the handshake took longer than the open time-out
    LinkFailed,
  };
  Kind kind = Kind::EndOfStream;
  std::uint8_t reason = 0;
  std::optional<proto::CodecError> error;
  std::string detail;  // what the error's field held, when that says more ("0x08, ours 0x09")
  std::string to_string() const;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Deliver = RxChannels::Deliver;

  static asio::awaitable<std::expected<std::shared_ptr<Session>, SessionEnd>> connect(std::shared_ptr<Link> link,
                                                                                      SessionConfig config);
  static asio::awaitable<std::expected<std::shared_ptr<Session>, SessionEnd>> accept(std::shared_ptr<Link> link,
                                                                                     SessionConfig config);
  ~Session();

  const Agreed& agreed() const { return agreed_; }
  // The other end's address, for records.
  std::string peer() const { return link_->peer(); }

  // Reads until the session ends, giving each network message to deliver on the calling task (its
  // views live until deliver returns). Called once.
  asio::awaitable<SessionEnd> run(Deliver deliver);

  // Queues a message; what is queued until the next flush leaves in as few batches as fit. Any thread.
  void send(const proto::NetworkMessage& m, bool reliable = true);
  // The same for a network message encoded already.
  void send_encoded(proto::View m, bool reliable = true);
  void flush();
  // Sends CLOSE (the whole session) after what is queued and ends the link.
  void close(std::uint8_t reason = proto::close_reason::kGeneric);

 private:
  Session(std::shared_ptr<Link> link, SessionConfig config, Agreed agreed);
  void flush_locked();
  void end_locked(SessionEnd why);  // the first reason is kept; CLOSE goes out when `close_reason` is set
  static asio::awaitable<void> write_loop(std::shared_ptr<Session> self);
  static asio::awaitable<void> watch(std::weak_ptr<Session> self, std::chrono::milliseconds tick);

  std::shared_ptr<Link> link_;
  SessionConfig config_;
  Agreed agreed_;
  rt::RuntimeHandle runtime_;
  RxChannels rx_;

  std::mutex m_;
  TxQueue tx_;
  bool writing_ = false;
  proto::WriteBuffer unsent_;         // what a flush could not write at once, from unsent_at_; the writer's
  std::size_t unsent_at_ = 0;
  bool closing_ = false;  // the link ends once the queue is written
  std::optional<SessionEnd> end_;
  std::atomic<bool> wrote_{false};
  std::atomic<std::int64_t> last_rx_ns_{0};
  std::atomic<bool> ended_{false};
};

}  // namespace zarn::client::zenoh::transport
