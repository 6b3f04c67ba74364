// A new device stream loses none of its first frames: the simulator sends sample 0 of "sim/ticks" (sample n
// carries n) right behind its SUB reply, so every stream must begin at 0 and count on without a gap, whether
// the subscriptions come one after another on one session or all at once on many.

#include <gtest/gtest.h>

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through
// (a false positive of its inliner).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <barrier>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "zarn/client/message_types.hpp"
#include "zarn/client/stream/manager.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/runtime/time.hpp"
#include "../support/sim_link.hpp"

namespace zarn::client {
namespace {

using namespace std::chrono_literals;

// Samples read of each stream: the first, and enough after it to show a gap.
constexpr std::uint32_t kSamples = 5;

struct FirstFrameRig : test::SimLink {
  std::shared_ptr<StreamManager> streams;
  sim::Resource ticks;

  FirstFrameRig() : SimLink({}, MessageConfig::for_session(4000, 3)) {
    if (!mm) return;
    streams = StreamManager::create(*mm, hello(), runtime);
    ticks = resource("sim/ticks");
  }
  ~FirstFrameRig() { streams.reset(); }
};

// Opens one stream of the ticks, reads its first samples and cancels it: empty when they were 0, 1, 2, ...,
// else what went wrong.
asio::awaitable<std::string> first_samples(std::shared_ptr<StreamManager> streams, sim::Resource ticks) {
  auto sub = co_await streams->subscribe(ticks.path, ticks.resource_id, ticks.node_id);
  if (!sub) co_return "subscribe: " + sub.error().to_string();
  std::string fault;
  for (std::uint32_t want = 0; want < kSamples && fault.empty(); ++want) {
    auto m = co_await rt::with_timeout(2s, sub->receiver.recv());
    if (!m) {
      fault = fmt::format("no sample {} within 2 s", want);
    } else if (!*m) {
      fault = fmt::format("stream ended before sample {}", want);
    } else {
      core::PostcardReader r(***m);
      std::uint32_t got = 0;
      if (!r.get_u32(got)) {
        fault = "undecodable sample";
      } else if (got != want) {
        fault = fmt::format("stream {}: sample {} where {} was due", sub->stream_id, got, want);
      }
    }
  }
  auto cancelled = co_await streams->cancel(sub->stream_id);
  if (fault.empty() && !cancelled) fault = "cancel: " + cancelled.error().to_string();
  co_return fault;
}

TEST(FirstFrames, TwoHundredStreamsOpenedOneAfterAnotherEachBeginAtSampleZero) {
  FirstFrameRig rig;
  ASSERT_TRUE(rig.streams);
  for (int i = 0; i < 200; ++i) {
    const std::string fault = rig.run(first_samples(rig.streams, rig.ticks));
    ASSERT_EQ(fault, "") << "subscription " << i;
  }
  EXPECT_EQ(rig.received(msg::SUB).size(), 200u) << "a cancelled stream is never joined";
}

TEST(FirstFrames, TwentySessionsSubscribingAtOnceEachBeginAtSampleZero) {
  constexpr std::size_t kSessions = 20;
  std::vector<std::unique_ptr<FirstFrameRig>> rigs;
  for (std::size_t i = 0; i < kSessions; ++i) {
    rigs.push_back(std::make_unique<FirstFrameRig>());
    ASSERT_TRUE(rigs.back()->streams);
  }
  std::vector<std::string> faults(kSessions);
  std::barrier start(static_cast<std::ptrdiff_t>(kSessions));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kSessions; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int round = 0; round < 10 && faults[i].empty(); ++round) {
        faults[i] = rigs[i]->run(first_samples(rigs[i]->streams, rigs[i]->ticks));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < kSessions; ++i) EXPECT_EQ(faults[i], "") << "session " << i;
}

}  // namespace
}  // namespace zarn::client
