#pragma once
// What the transport tests share: a runtime to drive the coroutines, frames from the project's own
// builders and codec, and the simulator.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "zarn/client/message_types.hpp"
#include "zarn/client/request_builders.hpp"
#include "zarn/core/frame.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/sim/simulator.hpp"

namespace zarn::client::test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The log target of the USB transport and its frame parser.
inline constexpr const char* kUsb = "zarn_client::transport::usb";

inline std::shared_ptr<rt::Runtime> runtime() {
  static auto r = [] {
    rt::RuntimeOptions o;
    o.workers = 2;
    o.thread_name = "transport-test";
    return rt::Runtime::multi_thread(o).value();
  }();
  return r;
}

template <class T>
T run(asio::awaitable<T> op) {
  return runtime()->block_on(std::move(op));
}

inline Bytes encode(core::WireFrame f) {
  Bytes out(core::kMaxFrameLen);
  auto n = core::encode_frame(f, out);
  EXPECT_TRUE(n.has_value());
  out.resize(n.value_or(0));
  return out;
}

inline Bytes discover_request(std::uint32_t seq = 1, std::uint16_t reply_port = 0) {
  auto f = build_discover_request(seq, reply_port);
  EXPECT_TRUE(f.has_value());
  return encode(f.value_or(core::WireFrame{}));
}

inline std::unique_ptr<sim::Simulator> start_sim(sim::SimOptions o) {
  auto s = sim::Simulator::start(std::move(o));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

}  // namespace zarn::client::test
