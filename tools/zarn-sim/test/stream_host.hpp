#pragma once
// The host's side of streams, for the tests: the stream requests, the host's stream data and fragments, the
// reading of what the device streams and a reassembler of its fragments, all written from the wire rules with
// the project's frame and postcard code (none of the simulator's own).

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "host.hpp"

namespace zarn::sim::test {

// PUB, SUB and CANCEL as the host's stream layer builds them: kind 1, the request counter and two u16
// (resource id and 100; resource id and node id; stream id), postcard, in the small frame form's payload.
WireFrame sub_request(std::uint32_t sid, std::uint16_t node, std::uint16_t counter, std::uint16_t resource);
WireFrame pub_request(std::uint32_t sid, std::uint16_t node, std::uint16_t counter, std::uint16_t resource);
WireFrame cancel_request(std::uint32_t sid, std::uint16_t node, std::uint16_t counter, std::uint16_t stream);
// The stream id of a PUB or SUB reply with status 0: the second of its three u16.
std::optional<std::uint16_t> granted_stream(const WireFrame& reply);

// What the host sends on a stream it publishes: one frame with the fixed 10-byte head for at most 1400
// bytes, else fragments of 1024 bytes with a postcard fragment header.
std::vector<WireFrame> host_stream_frames(std::uint32_t sid, std::uint16_t node, std::uint16_t stream,
                                          std::uint64_t timestamp, std::span<const std::uint8_t> data);

struct DeviceMessage {
  std::uint16_t stream_id = 0;
  std::uint64_t timestamp = 0;
  Bytes data;
};

// The host's reassembler: a STREAM_DATA frame (varint stream id and time stamp, then the data) is a message
// at once; fragments are grouped by (stream id, time stamp), placed by index and joined when all are in.
class Reassembler {
 public:
  std::optional<DeviceMessage> push(const WireFrame& frame);
  std::size_t incomplete() const { return groups_.size(); }

 private:
  struct Group {
    std::uint32_t total = 0;
    std::vector<std::optional<Bytes>> pieces;
    std::size_t received = 0;
  };
  std::map<std::pair<std::uint16_t, std::uint64_t>, Group> groups_;
};

// What a host receives within `time`, joined into messages, and the frames that carried them; with `messages`,
// no more than until that many are joined (a wait for them with `time` as its generous deadline).
struct Received {
  std::vector<DeviceMessage> messages;
  std::vector<WireFrame> frames;
  std::size_t incomplete = 0;  // fragment groups still missing a piece at the end
  std::vector<DeviceMessage> of(std::uint16_t stream_id) const;
};
Received collect(HostLink& host, std::chrono::milliseconds time,
                 std::size_t messages = std::numeric_limits<std::size_t>::max());

// A host with an open session on a fresh simulator, addressing resources by path as the host's capability
// table would.
struct Session {
  std::unique_ptr<Simulator> sim;
  std::unique_ptr<UdpHost> host;
  std::uint32_t sid = 0;
  std::uint16_t counter = 1;

  explicit Session(SimOptions o = {});
  Resource resource(std::string_view path) const;  // fails the test when the device has none
  std::optional<WireFrame> get(std::string_view path);
  std::optional<WireFrame> set(std::string_view path, const Bytes& value);
  // The SUB or PUB reply.
  std::optional<WireFrame> sub(std::string_view path);
  std::optional<WireFrame> pub(std::string_view path);
  // The granted stream id; none (and a failed test) when refused.
  std::optional<std::uint16_t> subscribe(std::string_view path);
  std::optional<std::uint16_t> publish(std::string_view path);
  std::optional<WireFrame> cancel(std::uint16_t stream_id, std::uint16_t node = kDeviceNode);
  // The reply to a rate request (RateRequest: path, hz) for the topic.
  std::optional<WireFrame> set_rate(std::string_view path, std::uint16_t hz);
};

template <class T>
Bytes postcard(const T& v) {
  Bytes out;
  core::serialize_postcard(v, out);
  return out;
}

}  // namespace zarn::sim::test
