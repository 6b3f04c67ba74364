/*
 * Builds the host's stream requests and stream data as wire frames, and turns the frames a device
 * streams back into whole messages. Session starts a simulator, opens a session over UDP and sends
 * requests whose node and resource ids it looks up by path in the simulator's model. A SUB or PUB
 * reply is reduced to its stream id by granted_stream; collect then reads stream frames until a
 * deadline and passes each through a Reassembler. Failed expectations here are not fatal, so the
 * helpers still return a value and the caller has to check it.
 */
#include "stream_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "zarn/client/message_types.hpp"
#include "zarn/core/payload.hpp"

namespace zarn::sim::test {
namespace {

namespace msg = client::msg;

// The payload is built in a SmallWireFrame first, so a request too long for the small form fails
// here, and is then copied into the WireFrame that the hosts send. For SUB with counter 1 and
// resource 300 the payload is 01, 01, AC 02, 64: the fixed first byte, the counter, the resource
// and 100, the last three as varints.
WireFrame stream_request(std::uint8_t type, std::uint32_t sid, std::uint16_t node, std::uint16_t counter,
                         std::uint16_t a, std::optional<std::uint16_t> b) {
  core::SmallWireFrame small;
  small.header.msg_type = type;
  small.header.session_id = sid;
  small.header.node_id = node;
  Bytes payload;
  core::PostcardWriter w(payload);
  w.put_u8(1);
  w.put_varint(counter);
  w.put_varint(a);
  if (b) w.put_varint(*b);
  EXPECT_TRUE(core::frame_set_payload(small, payload).has_value());
  WireFrame f;
  f.header = small.header;
  EXPECT_TRUE(core::frame_set_payload(f, small.payload.view()).has_value());
  return f;
}

}  // namespace

WireFrame sub_request(std::uint32_t sid, std::uint16_t node, std::uint16_t counter, std::uint16_t resource) {
  return stream_request(msg::SUB, sid, node, counter, resource, 100);
}

// The node goes into both the header and the payload, and the device compares the two; a test of a
// mismatch changes the header afterwards.
WireFrame pub_request(std::uint32_t sid, std::uint16_t node, std::uint16_t counter, std::uint16_t resource) {
  return stream_request(msg::PUB, sid, node, counter, resource, node);
}

WireFrame cancel_request(std::uint32_t sid, std::uint16_t node, std::uint16_t counter, std::uint16_t stream) {
  return stream_request(msg::CANCEL, sid, node, counter, stream, std::nullopt);
}

// A refusal and a reply too short for its three numbers both give none.
std::optional<std::uint16_t> granted_stream(const WireFrame& reply) {
  auto s = core::parse_reply_status(reply.payload.view());
  if (!s || s->status != 0) return std::nullopt;
  core::PostcardReader r(reply.payload.view().subspan(core::kReplyPrefixLen));
  std::uint16_t first = 0, stream = 0, third = 0;
  if (!r.get_u16(first) || !r.get_u16(stream) || !r.get_u16(third)) return std::nullopt;
  return stream;
}

std::vector<WireFrame> host_stream_frames(std::uint32_t sid, std::uint16_t node, std::uint16_t stream,
                                          std::uint64_t timestamp, std::span<const std::uint8_t> data) {
  auto frame = [&](std::uint8_t type) {
    WireFrame f;
    f.header.msg_type = type;
    f.header.session_id = sid;
    f.header.node_id = node;
    return f;
  };
  std::vector<WireFrame> out;
  // The limit is inclusive, and empty data still makes one frame that holds just the head.
  if (data.size() <= 1400) {
    WireFrame f = frame(msg::STREAM_DATA);
    std::uint8_t head[core::kStreamDataPrefixLen];
    EXPECT_TRUE(core::write_stream_prefix({stream, timestamp}, head).has_value());
    EXPECT_TRUE(core::frame_set_payload(f, head).has_value());
    EXPECT_TRUE(core::frame_append_payload(f, data).has_value());
    out.push_back(f);
    return out;
  }
  // 5002 bytes make five fragments: four of 1024 and a last one of 906.
  const std::size_t count = core::fragment_count(data.size(), 1024);
  for (std::size_t i = 0; i < count; ++i) {
    WireFrame f = frame(msg::FRAGMENT);
    Bytes payload;
    core::PostcardWriter w(payload);
    // This is the order in which Reassembler::push reads the header back; the values are widened
    // to one type so that a single list can hold them.
    for (std::uint64_t v : {std::uint64_t{stream}, timestamp, std::uint64_t{data.size()}, std::uint64_t{i * 1024},
                            std::uint64_t{i}, std::uint64_t{count}}) {
      w.put_varint(v);
    }
    w.put_bytes(data.subspan(i * 1024, std::min<std::size_t>(1024, data.size() - i * 1024)));
    EXPECT_TRUE(core::frame_set_payload(f, payload).has_value());
    out.push_back(f);
  }
  return out;
}

// None means either that the frame was not usable or that its group still lacks a piece. A copy of
// a fragment that arrives after its group was joined opens a new group, which then counts as
// incomplete.
std::optional<DeviceMessage> Reassembler::push(const WireFrame& frame) {
  core::PostcardReader r(frame.payload.view());
  DeviceMessage m;
  if (!r.get_u16(m.stream_id) || !r.get_u64(m.timestamp)) return std::nullopt;
  // Evaluated at each call, so it starts after whatever header has been read by then: two fields
  // for STREAM_DATA, six for a fragment.
  const auto rest = [&] { return frame.payload.view().subspan(r.offset()); };
  if (frame.header.msg_type == msg::STREAM_DATA) {
    m.data.assign(rest().begin(), rest().end());
    return m;
  }
  std::uint32_t total = 0, offset = 0;
  std::uint16_t index = 0, count = 0;
  if (frame.header.msg_type != msg::FRAGMENT || !r.get_u32(total) || !r.get_u32(offset) || !r.get_u16(index) ||
      !r.get_u16(count) || count > 64) {
    return std::nullopt;
  }
  EXPECT_EQ(offset, index * 1024u) << "a fragment's offset is its index times the chunk size";
  // The first fragment to arrive, whatever its index, fixes the total and the piece count that the
  // others must match.
  auto [it, fresh] = groups_.try_emplace({m.stream_id, m.timestamp});
  Group& g = it->second;
  if (fresh) {
    g.total = total;
    g.pieces.resize(count);
  }
  // The index is tested before it is used on pieces, and a slot already filled rejects a duplicate
  // before it can be counted.
  if (g.total != total || g.pieces.size() != count || index >= count || g.pieces[index]) return std::nullopt;
  g.pieces[index].emplace(rest().begin(), rest().end());
  // Just newly filled slots are counted, so reaching count means that every slot holds a piece and
  // can be dereferenced below.
  if (++g.received < count) return std::nullopt;
  for (auto& p : g.pieces) m.data.insert(m.data.end(), p->begin(), p->end());
  groups_.erase(it);
  if (m.data.size() > total) m.data.resize(total);
  return m;
}

std::vector<DeviceMessage> Received::of(std::uint16_t stream_id) const {
  std::vector<DeviceMessage> out;
  std::ranges::copy_if(messages, std::back_inserter(out),
                       [&](const DeviceMessage& m) { return m.stream_id == stream_id; });
  return out;
}

// Each call has its own Reassembler, so a message whose fragments straddle two calls is not joined
// in either.
Received collect(HostLink& host, std::chrono::milliseconds time, std::size_t messages) {
  Received out;
  Reassembler joiner;
  const auto deadline = std::chrono::steady_clock::now() + time;
  while (out.messages.size() < messages) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remaining time is cut to whole milliseconds, so less than one left ends the loop too.
    if (left.count() <= 0) break;
    auto f = host.next_stream(left);
    if (!f) break;
    out.frames.push_back(*f);
    if (auto m = joiner.push(*f)) out.messages.push_back(std::move(*m));
  }
  out.incomplete = joiner.incomplete();
  return out;
}

// The host needs the simulator's UDP port, so sim must stay declared before host; members are also
// destroyed in reverse, the host first. The options must leave UDP enabled, because the port is
// dereferenced unchecked.
Session::Session(SimOptions o) : sim(start_sim(std::move(o))), host(std::make_unique<UdpHost>(*sim->udp_port())) {
  // The tests send no heartbeats: a time-out count of 10 keeps a quiet session for 11 s.
  auto s = open_session(*host, 1000, 10);
  sid = s ? s->session_id : 0;
}

Resource Session::resource(std::string_view path) const {
  auto r = sim->model().resource(path);
  EXPECT_TRUE(r.has_value()) << "the device has no resource " << path;
  return r.value_or(Resource{});
}

std::optional<WireFrame> Session::get(std::string_view path) {
  const Resource r = resource(path);
  return host->request(built(client::build_get_request(sid, r.node_id, 0, r.resource_id)));
}

std::optional<WireFrame> Session::set(std::string_view path, const Bytes& value) {
  const Resource r = resource(path);
  return host->request(built(client::build_set_request(sid, r.node_id, 0, r.resource_id, value)));
}

// The counter advances with each stream request, answered or not.
std::optional<WireFrame> Session::sub(std::string_view path) {
  const Resource r = resource(path);
  return host->request(sub_request(sid, r.node_id, counter++, r.resource_id));
}

std::optional<WireFrame> Session::pub(std::string_view path) {
  const Resource r = resource(path);
  return host->request(pub_request(sid, r.node_id, counter++, r.resource_id));
}

// The id depends on the reply's status alone; a wrong reply type fails the test but does not clear
// it.
std::optional<std::uint16_t> Session::subscribe(std::string_view path) {
  auto reply = sub(path);
  EXPECT_TRUE(reply && reply->header.msg_type == msg::SUB_RESP) << path;
  auto id = reply ? granted_stream(*reply) : std::nullopt;
  EXPECT_TRUE(id.has_value()) << "SUB " << path << " refused";
  return id;
}

std::optional<std::uint16_t> Session::publish(std::string_view path) {
  auto reply = pub(path);
  EXPECT_TRUE(reply && reply->header.msg_type == msg::PUB_RESP) << path;
  auto id = reply ? granted_stream(*reply) : std::nullopt;
  EXPECT_TRUE(id.has_value()) << "PUB " << path << " refused";
  return id;
}

std::optional<WireFrame> Session::cancel(std::uint16_t stream_id, std::uint16_t node) {
  return host->request(cancel_request(sid, node, counter++, stream_id));
}

// A rate is changed by a SET on a resource of its own, with the topic's path inside the value.
std::optional<WireFrame> Session::set_rate(std::string_view path, std::uint16_t hz) {
  Bytes request;
  core::PostcardWriter w(request);
  w.put_str(path);
  w.put_varint(hz);
  return set("rate/request", request);
}

}  // namespace zarn::sim::test
