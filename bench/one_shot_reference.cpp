// The anchor of one_shot.sh: the least a one-shot client of a simulated hand can do. One blocking UDP socket and
// the project's request builders and frame codec perform the datagrams `zarn` exchanges for one command, in its
// order: DISCOVER, HELLO, the time sync and its offset, two heartbeats, the capability pages, the identity reads,
// the command's own request, then DISCONNECT.
//
//   one_shot_reference 127.0.0.1:PORT session           (the exchange of `ping` and `resources`)
//   one_shot_reference 127.0.0.1:PORT get ID NAME       (prints `NAME = "<string value>"`, as `zarn get`)
//   one_shot_reference 127.0.0.1:PORT set ID VALUE      (a u8 value, as `zarn set` of a small integer)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/client/message_types.hpp"
#include "zarn/client/request_builders.hpp"
#include "zarn/core/frame.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/sim/device_model.hpp"

namespace {

using namespace zarn;

// The resources `zarn` reads to identify a hand before its command's own request.
constexpr std::uint16_t kIdentityReads[] = {5, 2, 1, 16, 12};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "one_shot_reference: %s\n", what);
  std::exit(1);
}

std::uint64_t utc_us() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

class Link {
 public:
  explicit Link(int fd) : fd_(fd) {}

  // Sends the request and returns the body of its checked reply.
  std::vector<std::uint8_t> exchange(client::BuildResult request, bool get_reply = false) {
    if (!request) fail("build");
    core::WireFrame f = std::move(*request);
    f.header.seq = seq_++;
    std::uint8_t out[core::kMaxFrameLen];
    auto n = core::encode_frame(f, out);
    if (!n || ::send(fd_, out, *n, 0) < 0) fail("send");
    const std::uint8_t type = f.header.msg_type;
    std::uint8_t in[core::kMaxFrameLen];
    for (;;) {
      const ssize_t got = ::recv(fd_, in, sizeof in, 0);
      if (got < 0) fail("recv");
      auto reply = core::decode_frame(std::span<const std::uint8_t>(in, static_cast<std::size_t>(got)));
      if (!reply || reply->header.msg_type != type + 1) continue;
      auto body = get_reply ? client::check_get_reply(*reply) : client::check_reply(*reply, type);
      if (!body) fail("request refused");
      return {body->begin(), body->end()};
    }
  }

  std::uint32_t session = 0;

 private:
  int fd_;
  std::uint32_t seq_ = 1;
};

void open_session(Link& link) {
  (void)link.exchange(client::build_discover_request(0, 0));
  auto hello = link.exchange(client::build_hello_request(0, 1000, 3));
  if (!core::PostcardReader(hello).get_u32(link.session)) fail("HELLO reply");
  const std::uint64_t t1 = utc_us();
  auto sync = link.exchange(client::build_time_sync_request(link.session, 0, t1));
  const std::uint64_t t4 = utc_us();
  core::PostcardReader r(sync);
  std::uint64_t echo = 0, t2 = 0, t3 = 0;
  if (!r.get_u64(echo) || !r.get_u64(t2) || !r.get_u64(t3)) fail("TIME_SYNC reply");
  const auto drift = (static_cast<std::int64_t>(t2 - t1) + static_cast<std::int64_t>(t3 - t4)) / 2;
  (void)link.exchange(client::build_time_offset_request(link.session, 0, drift));
  for (int i = 0; i < 2; ++i) (void)link.exchange(client::build_heartbeat_request(link.session, 0, utc_us()));
  (void)link.exchange(client::build_node_types_request(link.session, 0, 1, 0));
  (void)link.exchange(client::build_nodes_request(link.session, 0, 2, 0));
  for (auto id : kIdentityReads) (void)link.exchange(client::build_get_request(link.session, sim::kDeviceNode, 0, id), true);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: one_shot_reference HOST:PORT session|get ID NAME|set ID VALUE");
  const std::string address = argv[1];
  const std::string_view mode = argv[2];
  const auto colon = address.rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (colon == std::string::npos || inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr) != 1) {
    fail("bad address");
  }
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) fail("socket");

  Link link(fd);
  open_session(link);
  if (mode != "session") {
    if (argc != 5) fail("get and set take a resource id and a name or value");
    const auto id = static_cast<std::uint16_t>(std::stoi(argv[3]));
    if (mode == "get") {
      auto value = link.exchange(client::build_get_request(link.session, sim::kDeviceNode, 0, id), true);
      core::PostcardReader r(value);
      std::uint64_t len = 0;
      if (!r.get_len(len) || len > value.size()) fail("GET value");
      const std::string text(value.end() - static_cast<std::ptrdiff_t>(len), value.end());
      std::printf("%s = \"%s\"\n", argv[4], text.c_str());
    } else if (mode == "set") {
      const std::uint8_t v = static_cast<std::uint8_t>(std::stoi(argv[4]));
      (void)link.exchange(client::build_set_request(link.session, sim::kDeviceNode, 0, id, {&v, 1}));
    } else {
      fail("unknown mode");
    }
  }
  (void)link.exchange(client::build_disconnect_request(link.session, 0, 0));
  ::close(fd);
  return 0;
}
