// A second process for the link tests and the benchmark. Roles:
//   holder [autoconnect]   declares zarn/SN1/@alive, a queryable on zarn/SN1/** answering "pong:<payload>",
//                          a publisher on zarn/SN1/rate; prints "ready", then "matching 1|0" on each change
//   echo                   a queryable on bench/** answering with the query's payload; prints "ready"
//   connect <endpoint>     opens a session linked only to endpoint; prints "ok" or "error: <text>"
//   stream                 puts its counter on zarn/SN1/rate every millisecond while a subscriber matches;
//                          prints "ready <tcp locator>", then its session's records
//   commander              puts its counter on zarn/SN1/joint_command every 5 ms, holding nothing; prints "ready"
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "zarn/client/zenoh/session.hpp"

using namespace zarn::client::zenoh;

namespace {

void say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the parent reads line by line
}

Config lease_config(int argc, char** argv) {
  Config c;
  (void)c.insert_json5("transport/link/tx/lease", "1000");
  if (argc > 2) (void)c.insert_json5("scouting/multicast/autoconnect", argv[2]);
  return c;
}

[[noreturn]] void wait_forever() {
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::string role = argc > 1 ? argv[1] : "";
  if (role == "holder") {
    auto s = Session::open(lease_config(argc, argv));
    if (!s) {
      say("error: " + s.error().to_string());
      return 1;
    }
    auto q = s->declare_queryable("zarn/SN1/**", [](Query q) {
                  std::string out = "pong:";
                  if (q.payload()) out.append(q.payload()->begin(), q.payload()->end());
                  (void)q.reply(q.key_expr(), Bytes(out.begin(), out.end()));
                }).value();
    auto pub = s->declare_publisher("zarn/SN1/rate", {.express = true}).value();
    auto l = pub.declare_matching_listener([](bool m) { say(m ? "matching 1" : "matching 0"); }).value();
    // Announced last: whoever sees the token can already query and subscribe.
    auto token = s->declare_token("zarn/SN1/@alive").value();
    say("ready");
    wait_forever();
  }
  if (role == "echo") {
    auto s = Session::open(Config{});
    if (!s) return 1;
    auto q = s->declare_queryable("bench/**", [](Query q) {
                  (void)q.reply(q.key_expr(), q.payload().value_or(Bytes{}));
                }).value();
    say("ready");
    wait_forever();
  }
  if (role == "connect" && argc > 2) {
    Config c;
    (void)c.insert_json5("scouting/multicast/enabled", "false");
    (void)c.insert_json5("listen/endpoints", "[]");
    (void)c.insert_json5("connect/endpoints", std::string("[\"") + argv[2] + "\"]");
    auto s = Session::open(c);
    say(s ? "ok" : "error: " + s.error().to_string());
    return s ? 0 : 1;
  }
  if (role == "stream") {
    auto c = lease_config(argc, argv);
    (void)c.insert_json5("transport/unicast/accept_timeout", "2000");  // as zarn's sessions have it
    auto s = Session::open(c);
    if (!s) return 1;
    auto pub = s->declare_publisher("zarn/SN1/rate", {.express = true}).value();
    auto token = s->declare_token("zarn/SN1/@alive").value();  // as a holder shares a device: found by it
    say("ready " + s->locators().at(0));
    auto next = std::chrono::steady_clock::now();
    for (std::uint64_t n = 0;; ++n) {
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
      auto text = std::to_string(n);
      (void)pub.put(Bytes(text.begin(), text.end()));
    }
  }
  if (role == "commander") {
    auto s = Session::open(lease_config(argc, argv));
    if (!s) return 1;
    auto pub = s->declare_publisher("zarn/SN1/joint_command").value();
    say("ready");
    for (std::uint64_t n = 0;; ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      auto text = std::to_string(n);
      (void)pub.put(Bytes(text.begin(), text.end()));
    }
  }
  say("usage: zarn_zenoh_peer holder [autoconnect] | echo | connect <endpoint> | stream | commander");
  return 2;
}
