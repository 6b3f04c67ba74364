#pragma once
// A simulated device and a message layer talking to it over loopback UDP, on a runtime of the test's own
// whose clock a test may drive: the rig of the message-layer and stream tests. The device keeps sessions
// that go quiet, so a test may take its time.
//
//   SimLink link({}, MessageConfig::for_session(4000, 3));
//   auto sid = link.hello();                            // a session, for requests that need one
//   auto reply = link.request(get);                     // the reply, waited for on the link's runtime
//   link.wait_received(msg::GET, 2);                    // the device has seen two GETs

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/client/message/manager.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/client/request_builders.hpp"
#include "zarn/client/transport/udp_transport.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/runtime/time.hpp"
#include "zarn/sim/simulator.hpp"

namespace zarn::client::test {

struct SimLink {
  std::shared_ptr<rt::ManualClock> clock;
  rt::RuntimeHandle runtime;
  std::unique_ptr<sim::Simulator> sim;
  std::optional<MessageManager> mm;

  SimLink(sim::SimOptions o, MessageConfig config, std::shared_ptr<rt::ManualClock> manual = nullptr)
      : clock(std::move(manual)) {
    rt::RuntimeOptions ro;
    ro.workers = 2;
    ro.thread_name = "sim-link-test";
    ro.clock = clock;
    runtime = rt::Runtime::multi_thread(ro).value();
    o.expire_sessions = false;
    auto s = sim::Simulator::start(std::move(o));
    if (!s) {
      ADD_FAILURE() << s.error().message();
      return;
    }
    sim = std::move(*s);
    auto t = runtime->block_on(UdpTransport::open(sim->udp_address(), "127.0.0.1"));
    if (!t) {
      ADD_FAILURE() << t.error().to_string();
      return;
    }
    mm = MessageManager::create(std::move(*t), config, runtime);
  }
  ~SimLink() {
    mm.reset();
    runtime->shutdown(std::chrono::seconds(2));
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return runtime->block_on(std::move(op));
  }

  std::expected<core::WireFrame, ClientError> request(core::WireFrame f) { return run(mm->request_response(std::move(f))); }

  // HELLO; the session id the device granted (0 after a failure, which the test has been told of).
  std::uint32_t hello() {
    auto request = build_hello_request(0, 1000, 3);
    EXPECT_TRUE(request.has_value());
    if (!request) return 0;
    auto r = this->request(*request);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    if (!r) return 0;
    auto body = check_reply(*r, msg::HELLO);
    EXPECT_TRUE(body.has_value());
    if (!body) return 0;
    core::PostcardReader reader(*body);
    std::uint32_t sid = 0;
    EXPECT_TRUE(reader.get_u32(sid));
    return sid;
  }

  sim::Resource resource(std::string_view path) const {
    auto r = sim->model().resource(path);
    EXPECT_TRUE(r.has_value()) << path;
    return r.value_or(sim::Resource{});
  }

  // What the device received of one message type, in order.
  std::vector<sim::ReceivedFrame> received(std::uint8_t type) const {
    std::vector<sim::ReceivedFrame> out;
    for (const auto& f : sim->log().received()) {
      if (f.header.msg_type == type) out.push_back(f);
    }
    return out;
  }
  bool wait_received(std::uint8_t type, std::size_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(2)) const {
    return sim->log().wait_until(
        [&](const std::vector<sim::ReceivedFrame>& all) {
          return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& f) {
                   return f.header.msg_type == type;
                 })) >= count;
        },
        timeout);
  }
};

}  // namespace zarn::client::test
