// Another process on the host, for the bridge tests. Roles:
//   alive <key>            prints "put <key>" / "delete <key>" for each liveliness change (after "ready")
//   get <selector> [text]  one get (with the text as payload); prints "ok <payload in hex>" / "err <text>" per reply,
//                          then "end"
//   sub <key>              prints "ready", then each sample's payload in hex, one a line
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>

#include "zarn/client/zenoh/session.hpp"

using namespace zarn::client::zenoh;

namespace {

void say(const std::string& line) { std::cout << line << std::endl; }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
std::string hex(const Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string role = argc > 2 ? argv[1] : "";
  auto s = Session::open(Config{});
  if (!s) {
    say("error: " + s.error().to_string());
    return 1;
  }
  if (role == "alive") {
    auto sub = s->declare_liveliness_subscriber(argv[2]).value();
    say("ready");
    while (auto sample = sub.receiver().blocking_recv()) {
      say((sample->kind == SampleKind::Put ? "put " : "delete ") + sample->key_expr);
    }
    return 0;
  }
  if (role == "sub") {
    auto sub = s->declare_subscriber(argv[2]).value();
    say("ready");
    while (auto sample = sub.receiver().blocking_recv()) say(hex(sample->payload));
    return 0;
  }
  if (role == "get") {
    GetOptions o{.timeout = std::chrono::milliseconds(3000)};
    if (argc > 3) o.payload = Bytes(argv[3], argv[3] + std::string(argv[3]).size());
    auto replies = s->get(argv[2], o).value();
    while (auto r = replies.blocking_recv()) {
      say(r->result ? "ok " + hex(r->result->payload) : "err " + text(r->result.error().payload));
    }
    say("end");
    return 0;
  }
  say("usage: zarn_bridge_peer alive <key> | sub <key> | get <selector> [payload]");
  return 2;
}
