// The anchor of sub_1khz.sh: the least a receiver of the simulator's "sim/ticks" can do. One blocking UDP
// socket, HELLO and SUB with the project's request builders, a heartbeat every 500 ms, each frame decoded with
// the frame codec and its value written as the JSON line `zarn --jsonl sub` writes, flushed per frame.
//
//   sub_reference 127.0.0.1:PORT COUNT > out
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "zarn/client/message_types.hpp"
#include "zarn/client/request_builders.hpp"
#include "zarn/core/frame.hpp"
#include "zarn/core/json/value.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/sim/device_model.hpp"

namespace {

using namespace zarn;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kTicksResource = 304;  // the simulator's "sim/ticks"

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "sub_reference: %s\n", what);
  std::exit(1);
}

void send_frame(int fd, core::WireFrame f) {
  std::uint8_t out[core::kMaxFrameLen];
  auto n = core::encode_frame(f, out);
  if (!n || ::send(fd, out, *n, 0) < 0) fail("send");
}

// The reply of the given type, skipping stream data that comes meanwhile.
core::WireFrame await_reply(int fd, std::uint8_t type) {
  std::uint8_t in[core::kMaxFrameLen];
  for (;;) {
    const ssize_t n = ::recv(fd, in, sizeof in, 0);
    if (n < 0) fail("recv");
    auto f = core::decode_frame(std::span<const std::uint8_t>(in, static_cast<std::size_t>(n)));
    if (f && f->header.msg_type == type) return std::move(*f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) fail("usage: sub_reference HOST:PORT COUNT");
  const std::string address = argv[1];
  const auto colon = address.rfind(':');
  const long count = std::strtol(argv[2], nullptr, 10);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  if (colon == std::string::npos || inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr) != 1) {
    fail("bad address");
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) fail("socket");

  std::uint32_t seq = 1;
  send_frame(fd, *client::build_hello_request(seq++, 1000, 3));
  auto hello = await_reply(fd, client::msg::HELLO_RESP);
  auto body = client::check_reply(hello, client::msg::HELLO);
  std::uint32_t session = 0;
  if (!body || !core::PostcardReader(*body).get_u32(session)) fail("HELLO refused");

  core::WireFrame sub;
  sub.header.msg_type = client::msg::SUB;
  sub.header.session_id = session;
  sub.header.node_id = sim::kDeviceNode;
  sub.header.seq = seq++;
  std::vector<std::uint8_t> payload;
  core::PostcardWriter w(payload);
  w.put_u8(1);
  w.put_varint(1);
  w.put_varint(kTicksResource);
  w.put_varint(100);
  if (!core::frame_set_payload(sub, payload)) fail("SUB payload");
  send_frame(fd, sub);
  if (!client::check_reply(await_reply(fd, client::msg::SUB_RESP), client::msg::SUB)) fail("SUB refused");

  std::uint8_t in[core::kMaxFrameLen];
  auto next_heartbeat = Clock::now() + std::chrono::milliseconds(500);
  for (long printed = 0; printed < count;) {
    if (Clock::now() >= next_heartbeat) {
      send_frame(fd, *client::build_heartbeat_request(session, seq++, 0));
      next_heartbeat += std::chrono::milliseconds(500);
    }
    pollfd p{fd, POLLIN, 0};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_heartbeat - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<long>(wait, 0))) <= 0) continue;
    const ssize_t n = ::recv(fd, in, sizeof in, 0);
    if (n < 0) fail("recv");
    auto f = core::decode_frame(std::span<const std::uint8_t>(in, static_cast<std::size_t>(n)));
    if (!f || f->header.msg_type != client::msg::STREAM_DATA) continue;
    core::PostcardReader r(f->payload.view());
    std::uint16_t stream_id = 0;
    std::uint64_t timestamp = 0;
    std::uint32_t value = 0;
    if (!r.get_u16(stream_id) || !r.get_u64(timestamp) || !r.get_u32(value)) continue;
    const std::string line = core::json::dump(core::json::Value::number(std::to_string(value))) + "\n";
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) fail("write");
    ++printed;
  }
  send_frame(fd, *client::build_disconnect_request(session, seq++, 0));
  ::close(fd);
  return 0;
}
