#pragma once
// The device's side of the session protocol: what it answers to each request, with the session it keeps,
// its reply cache and the session's streams. It does no I/O: the simulator hands it decoded frames and sends
// what it returns, and asks it which stream samples are due.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "stream_frames.hpp"
#include "stream_table.hpp"
#include "zarn/core/frame.hpp"
#include "zarn/sim/device_model.hpp"
#include "zarn/sim/faults.hpp"
#include "zarn/sim/simulator.hpp"

namespace zarn::sim {

// Who sent a request: the link, and for UDP the source address (host byte order).
struct Peer {
  LinkKind link = LinkKind::Udp;
  std::uint32_t ip = 0;
  std::uint16_t port = 0;

  friend bool operator==(const Peer&, const Peer&) = default;
};

// What a DISCOVER reply says about the device's network side.
struct Announce {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t data_port = 0;
};

struct RequestContext {
  Peer peer;
  std::uint64_t received_us = 0;        // device time when the frame arrived (a TIME_SYNC reply's T2)
  std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now();  // liveness is judged then
  std::optional<std::uint16_t> refuse;  // refuse the request with this status instead of acting on it
  bool use_cache = true;                // answer a retransmission from the reply cache
  Announce announce;
};

struct ProtocolOptions {
  std::optional<std::uint16_t> heartbeat_grant_ms;
  std::optional<std::uint8_t> timeout_count_grant;
  std::uint32_t first_session_id = 1;
  bool expire_sessions = true;
};

class DeviceProtocol {
 public:
  using Clock = std::chrono::steady_clock;

  DeviceProtocol(DeviceModel& model, ProtocolOptions options);

  // Whether the device answers frames of this type on this link at all (the discovery socket knows only
  // DISCOVER; replies, stream traffic and unknown types get no answer).
  static bool answers(std::uint8_t msg_type, LinkKind link);

  // The reply to one well-formed frame, or none when the device does not answer it.
  std::optional<core::WireFrame> handle(const core::WireFrame& request, const RequestContext& ctx);

  // Ends a session that has been quiet for (granted count + 1) granted intervals.
  void expire(Clock::time_point now);
  // The device went away: its session ends.
  void end_session();

  SessionView session() const;
  void set_heartbeat_grant(std::optional<std::uint16_t> interval_ms, std::optional<std::uint8_t> count);

  // ---- Streams ----
  struct StreamSend {
    std::uint16_t stream_id = 0;
    std::uint16_t node_id = 0;
    std::string path;
    std::uint32_t sample = 0;
    Clock::time_point at;  // when it was due
    std::uint32_t session_id = 0;
    Peer peer;
  };
  // The samples of subscribed streams due by `now`, with where they go.
  std::vector<StreamSend> take_due_streams(Clock::time_point now);
  std::optional<Clock::time_point> next_stream_due() const;
  // Stream data or a fragment from the host: acted upon when it completes a message on a stream the host
  // publishes on in the live session, from the session's peer; anything else is dropped.
  void on_stream_traffic(const core::WireFrame& frame, const Peer& peer, Clock::time_point now);
  // A fault: the stream sends nothing more, and the device does not say so.
  void stop_stream(std::uint16_t stream_id);
  // What became of one due sample: put on the wire, or kept off it by a fault.
  void count_sent(std::uint16_t stream_id);
  void count_withheld(std::uint16_t stream_id);
  std::vector<StreamView> streams() const;

 private:
  enum class EndReason : std::uint8_t { Disconnected, Expired };

  struct Session {
    std::uint32_t id = 0;
    Peer peer;
    std::uint16_t heartbeat_ms = 0;
    std::uint8_t timeout_count = 0;
    Clock::time_point last_seen;
  };

  struct CachedReply {
    Peer peer;
    std::uint32_t session_id = 0;
    std::uint32_t seq = 0;
    std::uint8_t msg_type = 0;
    core::WireFrame reply;
  };

  core::WireFrame dispatch(const core::WireFrame& request, const RequestContext& ctx);
  core::WireFrame on_discover(const core::WireFrame& request, const RequestContext& ctx);
  core::WireFrame on_hello(const core::WireFrame& request, const RequestContext& ctx);
  core::WireFrame on_session_request(const core::WireFrame& request, const RequestContext& ctx);
  core::WireFrame on_stream_request(const core::WireFrame& request);
  std::uint16_t rate_of(std::string_view path) const { return model_.topic_rate_hz(path); }
  core::StatusCode check_session(std::uint32_t session_id, const Peer& peer);
  void end_locked(EndReason reason);
  void expire_locked(Clock::time_point now);

  const core::WireFrame* cached(const core::WireFrame& request, const Peer& peer) const;
  void remember(const core::WireFrame& request, const Peer& peer, const core::WireFrame& reply);

  DeviceModel& model_;
  mutable std::mutex mu_;
  Clock::time_point heard_at_{};  // arrival of the request being handled, guarded by mu_
  ProtocolOptions options_;
  std::uint32_t next_session_id_;
  std::optional<Session> session_;
  std::deque<std::pair<std::uint32_t, EndReason>> ended_;  // the latest ended sessions, newest last
  std::deque<CachedReply> cache_;
  StreamTable streams_;
  FragmentJoiner joiner_;
  bool drop_reply_ = false;  // the SET just handled asked for its reply to be lost
};

}  // namespace zarn::sim
