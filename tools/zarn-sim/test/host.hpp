#pragma once
// The tests' side of the wire: a host that encodes requests with the project's own builders and codec and
// reads what the simulated device sends back, over UDP or over the pseudo-terminal.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zarn/client/request_builders.hpp"
#include "zarn/core/frame.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/sim/simulator.hpp"

namespace zarn::sim::test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using core::WireFrame;

// A simulator that started, or a failed test.
std::unique_ptr<Simulator> start_sim(SimOptions o = {});

Bytes encode(WireFrame f);
Bytes payload_of(const WireFrame& f);
// A frame from a builder that cannot fail for the arguments the tests give.
WireFrame built(client::BuildResult r);
// A discover request with no filter.
WireFrame discover();

class HostLink {
 public:
  virtual ~HostLink() = default;
  virtual void send_bytes(std::span<const std::uint8_t> bytes) = 0;
  // The bytes of the next whole frame the device sent; none when nothing came in time.
  virtual std::optional<Bytes> recv_frame_bytes(std::chrono::milliseconds timeout) = 0;

  void send(const WireFrame& f) { send_bytes(encode(f)); }
  // The next frame, decoded; a frame that does not decode fails the test.
  std::optional<WireFrame> recv(std::chrono::milliseconds timeout = 1s);
  // The next frame that is no stream traffic, as the host's message layer routes replies; stream frames
  // that come first are kept for next_stream().
  std::optional<WireFrame> recv_reply(std::chrono::milliseconds timeout = 1s);
  // The next stream data or fragment frame, those kept by recv_reply first.
  std::optional<WireFrame> next_stream(std::chrono::milliseconds timeout = 1s);
  // Forgets the stream frames kept so far.
  void clear_backlog() { stream_backlog_.clear(); }
  // Gives the frame the next sequence number, as the host's message layer does.
  WireFrame& number(WireFrame& f) {
    f.header.seq = next_seq_++;
    return f;
  }
  std::optional<WireFrame> exchange(const WireFrame& f, std::chrono::milliseconds timeout = 1s) {
    send(f);
    return recv_reply(timeout);
  }
  std::optional<WireFrame> request(WireFrame f, std::chrono::milliseconds timeout = 1s) {
    return exchange(number(f), timeout);
  }

 private:
  std::uint32_t next_seq_ = 1;
  std::deque<WireFrame> stream_backlog_;
};

// A UDP socket connected to the device, as the host's transport uses one.
class UdpHost : public HostLink {
 public:
  explicit UdpHost(std::uint16_t device_port);
  ~UdpHost() override;
  void send_bytes(std::span<const std::uint8_t> bytes) override;
  std::optional<Bytes> recv_frame_bytes(std::chrono::milliseconds timeout) override;
  int last_errno() const { return last_errno_; }

 private:
  int fd_ = -1;
  int last_errno_ = 0;
};

// The slave side of the device's pseudo-terminal, opened raw as the host opens a serial port.
class PtyHost : public HostLink {
 public:
  explicit PtyHost(const std::string& path);
  ~PtyHost() override;
  void send_bytes(std::span<const std::uint8_t> bytes) override;
  // Cuts frames out of the byte stream: resynchronises on 0x5A, skips false starts.
  std::optional<Bytes> recv_frame_bytes(std::chrono::milliseconds timeout) override;
  // Whatever bytes arrive within the time, uncut.
  Bytes read_raw(std::chrono::milliseconds timeout);
  int fd() const { return fd_; }

 private:
  std::optional<Bytes> cut();
  int fd_ = -1;
  Bytes buf_;
};

// An unconnected UDP socket on 127.0.0.1, for the discovery socket's replies.
class UdpListener {
 public:
  UdpListener();
  ~UdpListener();
  std::uint16_t port() const { return port_; }
  void send_to(std::uint16_t port, std::span<const std::uint8_t> bytes);
  std::optional<std::pair<Bytes, sockaddr_in>> recv(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The body of a DISCOVER reply, decoded on the test's side.
struct DiscoverBody {
  std::uint16_t device_type = 0;
  std::array<std::uint8_t, 3> firmware{};
  std::uint16_t data_port = 0;
  std::array<std::uint8_t, 16> sn{};
  std::array<std::uint8_t, 4> ip{};
};
bool read_postcard(core::PostcardReader& r, DiscoverBody& b);
std::string sn_text(const DiscoverBody& b);

struct HelloBody {
  std::uint32_t session_id = 0;
  std::uint16_t heartbeat_ms = 0;
  std::uint8_t timeout_count = 0;
  std::uint64_t unused = 0;
};
bool read_postcard(core::PostcardReader& r, HelloBody& b);

struct TimeSyncBody {
  std::uint64_t t1 = 0, t2 = 0, t3 = 0;
};
bool read_postcard(core::PostcardReader& r, TimeSyncBody& b);

// The status of a reply (its first two bytes); none when it has no head.
std::optional<std::uint16_t> status_of(const WireFrame& reply);

// DISCOVER then HELLO, as a host opens a session; the granted values, or none (the test has failed).
std::optional<HelloBody> open_session(HostLink& host, std::uint16_t heartbeat_ms = 1000, std::uint8_t count = 3);

}  // namespace zarn::sim::test
