// The glove render loop over subscriptions on channels of the test's own, under a clock the test moves: frames
// drained to the newest and logged once a tick, invalid frames and ended streams warned once per message, the
// frozen viewer, Ctrl+C; and the rate reports and the hand-side reading.
#include <gtest/gtest.h>

#include <csignal>

#include <fmt/format.h>

#include "viz/glove/source.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::cli::viz {
namespace {

using namespace core::schemas;
using namespace std::chrono_literals;

// A 60 Hz period rounded up to whole nanoseconds (1,000,000,000 / 60 = 16,666,666.67). The loop
// gets this period and tick() moves the clock by the same amount, so one tick() call makes one
// loop tick due.
constexpr std::chrono::nanoseconds kPeriod = 16'666'667ns;

// Produces the payload as a subscription receives it, postcard bytes behind a shared pointer to
// const, so the tests also go through decoding and validation.
template <class T>
sdk::HubMessage encoded(const T& frame) {
  std::vector<std::uint8_t> bytes;
  core::serialize_postcard(frame, bytes);
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// Holds exactly one transform because a list without one is rejected. The stamp is the number that
// number_of() reads back.
FrameTransforms transforms(std::uint64_t stamp) {
  return {{{stamp, "l_wrist", "l_hand_emf_tx", {0, 0, 0}, {0, 0, 0, 1}}}};
}

// One good frame of stream i, told apart by n.
sdk::HubMessage good_frame(std::size_t i, std::uint32_t n) {
  // The header kinds carry n as both stamp and sequence. The element counts below matter: these
  // frames have to pass validation, since the first test expects no warning for any of them.
  switch (i) {
    case GLOVE_STATIC_TRANSFORMS:
    case GLOVE_TRANSFORMS: return encoded(transforms(n));
    case GLOVE_EMF_POSES: return encoded(EmfPoseArray{{n, n, "hand_emf_tx"}, {}});
    case GLOVE_SKELETON: return encoded(HandSkeleton{{n, n, "l_wrist"}, std::vector<SkeletonJoint>(21)});
    case GLOVE_POINT_CLOUD: {
      // Each point takes 16 bytes, four fields at offsets 0, 4, 8 and 12, so the data must be
      // points times 16 long: 526 * 16 = 8416 bytes.
      PointCloud c{{n, n, "l_wrist"}, "", 16, {{"x", 0, 7}, {"y", 4, 7}, {"z", 8, 7}, {"pressure", 12, 7}}, {}};
      c.data.assign(526 * 16, 0);
      return encoded(c);
    }
    // Any index not named above lands here. The 744 values are a full 24 x 31 matrix.
    default: return encoded(TactileFrame{{n, n, "tactile"}, std::vector<float>(744)});
  }
}

// The number a logged item carries (its stamp or header sequence).
std::uint64_t number_of(const GloveFrameItem& item) {
  return std::visit(
      [](const auto& v) -> std::uint64_t {
        using V = std::decay_t<decltype(v)>;
        // Transform items have no header of their own, so the first transform's stamp stands in.
        // Indexing [0] relies on the loop not passing on an empty list.
        if constexpr (std::is_same_v<V, GloveTransforms> || std::is_same_v<V, GloveStaticTransforms>) {
          return v.transforms[0].timestamp_us;
        } else if constexpr (requires { v.header; }) {
          return v.header.seq;
        } else {
          // An item with neither gets the largest 64-bit number, which matches no expected entry
          // and so shows up as a failed comparison.
          return ~0ull;
        }
      },
      item);
}

// The stream index is a template argument because each tuple slot has its own subscription type,
// which can only be picked at compile time.
template <std::size_t I>
void make_sub(GloveSubscriptions& subs, rt::broadcast::Receiver<sdk::HubMessage> rx) {
  using S = typename std::tuple_element_t<I, GloveSubscriptions>::value_type;
  // The receiver is wrapped directly, so frames come from the test's sender alone. The serial
  // given here is the one the expected warnings quote.
  std::get<I>(subs).emplace(S(std::string(GLOVE_STREAM_TOPICS[I]), "ZG1J0001", nullptr, sdk::HubSubscription{std::move(rx), 0, nullptr}, 0));
}

// The six streams on channels the test sends into; the loop on a current-thread runtime with a manual clock,
// driven by the test coroutine's own turns.
struct Fixture {
  // Must stay above the runtime: members are initialized in declaration order and the runtime's
  // options copy this pointer.
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  // With no workers, the loop runs only while the test coroutine gives up the thread, which makes
  // the order of events repeatable.
  std::shared_ptr<rt::Runtime> runtime = rt::Runtime::current_thread(rt::RuntimeOptions{.workers = 0, .thread_name = "zarn-worker", .clock = clock, .max_blocking_threads = 512});
  // Optional so that a test can reset an entry, which destroys the sender and ends that stream.
  std::vector<std::optional<rt::broadcast::Sender<sdk::HubMessage>>> tx;
  GloveStreamSource source;
  std::vector<std::string> lines, warnings;
  std::vector<std::pair<int, std::string>> logged;  // (tick, "index:number")
  int ticks = 0;
  // Listening begins with the fixture, before run() raises SIGINT, whose default action would end
  // the whole test process. It holds an expected, so a test can put a listening error in its
  // place.
  GloveCtrlC ctrl_c = rt::CtrlC::listen();

  Fixture() {
    source.label = "ZG1J0001";
    // A lambda's template argument can't be written plainly at the call, so the index travels in
    // the type of an integral_constant.
    auto add = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
      auto [s, r] = rt::broadcast::channel<sdk::HubMessage>(sdk::kHubChannelCapacity);
      tx.emplace_back(std::move(s));
      make_sub<I>(source.streams, std::move(r));
    };
    // The comma fold runs from left to right, so tx[i] is always the sender of stream i.
    [&]<std::size_t... I>(std::index_sequence<I...>) { (add(std::integral_constant<std::size_t, I>{}), ...); }(
        std::make_index_sequence<GLOVE_STREAM_COUNT>{});
  }

  // ASSERT_TRUE returns from send() only: a failed send marks the test as failed, but the test
  // body runs on.
  void send(std::size_t i, sdk::HubMessage m) { ASSERT_TRUE(tx[i]->send(std::move(m)).has_value()); }

  // The returned closure keeps `this`, so the fixture has to outlive the loop that calls it.
  GloveFrameLogger logger() {
    return [this](const GloveFrameItem& item) -> std::expected<void, Error> {
      // The item's kind tells its stream; only the two transform kinds are in the other order.
      const std::size_t kind = item.index();
      // Turns the variant's order into the stream order. A moving transform frame numbered 5 has
      // kind 0 and is logged as "1:5".
      const std::size_t index = kind == 0 ? GLOVE_TRANSFORMS : kind == 1 ? GLOVE_STATIC_TRANSFORMS : kind;
      logged.emplace_back(ticks, std::to_string(index) + ":" + std::to_string(number_of(item)));
      return {};
    };
  }
  // Both sinks copy the text, as a string_view need not stay valid after the call.
  VizSinks sinks() {
    return {.line = [this](std::string_view t) { lines.emplace_back(t); },
            .warn = [this](std::string_view t) { warnings.emplace_back(t); }};
  }

  // Lets the loop run until it waits: it shares this thread, so each turn of ours is one of its.
  static asio::awaitable<void> settle() {
    // Each post queues us behind work that is already waiting. The 200 turns are a fixed allowance
    // and not a condition: a step that needed more would still be unfinished on return.
    for (int i = 0; i < 200; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  // The count goes up before the clock moves, so whatever the loop logs while settling carries
  // this tick's number, starting from 1.
  asio::awaitable<void> tick() {
    ++ticks;
    clock->advance(kPeriod);
    co_await settle();
  }

  // Runs the loop while `steps` plays, then presses Ctrl+C and gives the loop's end.
  GloveLoopEnd run(std::function<asio::awaitable<void>()> steps) {
    // The coroutine reads its captures through the closure object, a temporary that lives until
    // the end of this full expression. That is long enough only because block_on() finishes inside
    // it.
    return runtime->block_on([&]() -> asio::awaitable<GloveLoopEnd> {
      auto loop = rt::spawn(run_glove_render_loop(source, logger(), ctrl_c, kPeriod, sinks()));
      // Lets the new loop reach its first wait before the steps move the clock, so the first
      // period counts from the start time.
      co_await settle();
      co_await steps();
      std::raise(SIGINT);
      auto end = co_await loop.join();
      // value() unwraps the task's join result; an error of the loop itself sits inside
      // GloveLoopEnd.
      co_return std::move(end.value());
    }());
  }
};

TEST(VizGloveLoop, TheNewestOfManyQueuedFramesIsLoggedOnceOnTheNextTick) {
  Fixture f;
  for (std::size_t i = 0; i < GLOVE_STREAM_COUNT; ++i) {
    // All frames are queued before the loop exists, so its first reads meet a backlog of 200 on
    // each stream.
    for (std::uint32_t n = 1; n <= 200; ++n) f.send(i, good_frame(i, n));
  }
  const GloveLoopEnd end = f.run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(f.logged.empty()) << "nothing is logged before the first tick, one period after the start";
    co_await f.tick();
    co_await f.tick();  // nothing new: no logging pass
  });
  // One entry per stream, in stream order, each with the last number sent. A second logging pass
  // would add entries with tick 2.
  const std::vector<std::pair<int, std::string>> expected{{1, "0:200"}, {1, "1:200"}, {1, "2:200"},
                                                          {1, "3:200"}, {1, "4:200"}, {1, "5:200"}};
  EXPECT_EQ(f.logged, expected);
  EXPECT_TRUE(f.warnings.empty());
  // An empty line precedes the interrupt message. Being stopped by Ctrl+C counts as success.
  EXPECT_EQ(f.lines, (std::vector<std::string>{"", "interrupted, disconnecting..."}));
  EXPECT_TRUE(end.result().has_value());
}

TEST(VizGloveLoop, AnInvalidFrameWarnsOncePerChangeOfMessage) {
  Fixture f;
  // The text nests three layers: the stream's warning, the failure with its serial, and the
  // validator's reason.
  const std::string warning =
      "hand transforms stream frame invalid: invalid hand transforms frame from ZG1J0001: invalid frame transforms: "
      "expected at least one transform";
  const GloveLoopEnd end = f.run([&]() -> asio::awaitable<void> {
    f.send(GLOVE_TRANSFORMS, encoded(FrameTransforms{}));
    co_await Fixture::settle();
    f.send(GLOVE_TRANSFORMS, encoded(FrameTransforms{}));
    co_await Fixture::settle();
    EXPECT_EQ(f.warnings, std::vector<std::string>{warning}) << "the same message again prints nothing";
    // A good frame makes the loop forget the last warning, so the same fault later is printed
    // again.
    f.send(GLOVE_TRANSFORMS, good_frame(GLOVE_TRANSFORMS, 5));
    co_await Fixture::settle();
    co_await f.tick();
    f.send(GLOVE_TRANSFORMS, encoded(FrameTransforms{}));
    co_await Fixture::settle();
    // A payload that does not decode is a rejected frame too; the stream goes on.
    f.send(GLOVE_TACTILE, std::make_shared<const std::vector<std::uint8_t>>());
    co_await Fixture::settle();
    // This new frame causes the logging pass on tick 2; the rejected transforms alone would give
    // nothing new to show.
    f.send(GLOVE_TACTILE, good_frame(GLOVE_TACTILE, 9));
    co_await Fixture::settle();
    co_await f.tick();
  });
  // Four frames are rejected, but the second repeats the first with no good frame between them,
  // leaving three warnings.
  ASSERT_EQ(f.warnings.size(), 3u);
  EXPECT_EQ(f.warnings[0], warning);
  EXPECT_EQ(f.warnings[1], warning) << "again after a good frame";
  EXPECT_TRUE(f.warnings[2].starts_with("tactile data stream frame invalid: tactile data stream failed for ZG1J0001: "
                                        "Deserialization error: "))
      << f.warnings[2];
  // A pass logs each filled slot and not just the changed ones: transform frame 5 appears again on
  // tick 2 beside tactile frame 9.
  const std::vector<std::pair<int, std::string>> expected{{1, "1:5"}, {2, "1:5"}, {2, "5:9"}};
  EXPECT_EQ(f.logged, expected) << "a rejected frame leaves the newest good one in its slot";
  EXPECT_TRUE(end.result().has_value());
}

TEST(VizGloveLoop, AllStreamsEndingFreezesTheViewerAndEndsInThatError) {
  Fixture f;
  const GloveLoopEnd end = f.run([&]() -> asio::awaitable<void> {
    f.send(GLOVE_SKELETON, good_frame(GLOVE_SKELETON, 3));
    co_await Fixture::settle();
    for (auto& s : f.tx) s.reset();  // every sender gone: each stream ends
    co_await Fixture::settle();
    co_await f.tick();
    co_await f.tick();
  });
  // One warning for each of the six streams, then the one about the frozen viewer.
  ASSERT_EQ(f.warnings.size(), 7u);
  const std::string closed = sdk::SdkError::disconnected().to_string();
  std::vector<std::string> ended;
  for (std::size_t i = 0; i < 6; ++i) ended.push_back(f.warnings[i]);
  // The order in which the streams end is not part of the contract, so both lists are sorted. Only
  // the closing warning has a fixed place.
  std::ranges::sort(ended);
  std::vector<std::string> expected;
  for (std::string_view name : GLOVE_STREAM_NAMES) {
    expected.push_back(fmt::format("{} stream ended: {} stream failed for ZG1J0001: {}", name, name, closed));
  }
  std::ranges::sort(expected);
  EXPECT_EQ(ended, expected);
  EXPECT_EQ(f.warnings[6], "all Zarn Glove data streams ended; the Viewer is frozen. Press Ctrl+C to stop.");
  EXPECT_EQ(f.logged, (std::vector<std::pair<int, std::string>>{{1, "3:3"}})) << "the last good frames stay on show";
  // The loop keeps running after the last stream ends and still needs Ctrl+C, yet its result is an
  // error because all_ended was set.
  EXPECT_TRUE(end.all_ended);
  ASSERT_FALSE(end.result().has_value());
  EXPECT_EQ(end.result().error().alternate(), "all Zarn Glove data streams ended");
  EXPECT_EQ(f.lines, (std::vector<std::string>{"", "interrupted, disconnecting..."}));
}

TEST(VizGloveLoop, ALoggingFailureEndsTheLoop) {
  Fixture f;
  f.send(GLOVE_TACTILE, good_frame(GLOVE_TACTILE, 1));
  // run() is not used here, since this loop ends by itself and no SIGINT is wanted.
  const GloveLoopEnd end = f.runtime->block_on([&]() -> asio::awaitable<GloveLoopEnd> {
    auto failing = [](const GloveFrameItem&) -> std::expected<void, Error> { return std::unexpected(Error("sink is gone")); };
    auto loop = rt::spawn(run_glove_render_loop(f.source, failing, f.ctrl_c, kPeriod, f.sinks()));
    co_await Fixture::settle();
    // No settling is needed after this: join() below waits until the loop has met the failure.
    f.clock->advance(kPeriod);
    co_return std::move((co_await loop.join()).value());
  }());
  ASSERT_TRUE(end.error.has_value());
  EXPECT_EQ(end.result().error().alternate(), "failed to update Velna visualization: sink is gone");
  EXPECT_TRUE(f.lines.empty());
}

TEST(VizGloveLoop, AFailureToListenForCtrlCEndsTheLoopAtOnce) {
  Fixture f;
  f.ctrl_c = std::unexpected(std::make_error_code(std::errc::too_many_files_open));
  // The clock is not moved at all, so the loop has to return before it waits for a tick; otherwise
  // this call would hang.
  const GloveLoopEnd end = f.runtime->block_on(run_glove_render_loop(f.source, f.logger(), f.ctrl_c, kPeriod, f.sinks()));
  ASSERT_TRUE(end.error.has_value());
  // The system's text differs between platforms, so it is taken from the same error code.
  EXPECT_EQ(end.error->alternate(),
            "failed to listen for Ctrl+C: " + std::make_error_code(std::errc::too_many_files_open).message());
  EXPECT_TRUE(f.lines.empty());
}

TEST(VizGloveRates, ReportsPerStreamAndTheFirmwareSummary) {
  using sdk::SdkError;
  const auto unsupported = std::unexpected(SdkError::unsupported_operation("no rate control"));
  struct Case {
    std::array<RateResult, 4> results;
    std::vector<std::string> lines, warnings;
  };
  const std::string firmware =
      "Zarn Glove firmware does not support rate control; default stream rates remain active. Viewer updates remain "
      "capped at 60 Hz.";
  const std::string some =
      "Zarn Glove rate control is unavailable for some streams; default stream rates remain active. Viewer updates "
      "remain capped at 60 Hz.";
  // Unsupported streams are summed up in one warning, worded by whether all or only some refused.
  // Any other error gets its own warning with its text, and streams that succeeded still get their
  // line.
  const std::vector<Case> cases = {
      {{unsupported, unsupported, unsupported, unsupported}, {}, {firmware}},
      {{unsupported, 60, unsupported, 60}, {"Stream: tactile at 60 Hz", "Stream: imu_raw/palm at 60 Hz"}, {some}},
      {{60, 60, 60, std::unexpected(SdkError::stream_closed())},
       {"Stream: emf_poses at 60 Hz", "Stream: tactile at 60 Hz", "Stream: tactile_zones at 60 Hz"},
       {"could not set a Glove stream to 60 Hz; default stream rate remains active: " + SdkError::stream_closed().to_string()}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines, warnings;
    const VizSinks sinks{.line = [&](std::string_view t) { lines.emplace_back(t); },
                         .warn = [&](std::string_view t) { warnings.emplace_back(t); }};
    report_glove_stream_rates({TopicRateResult{"emf_poses", c.results[0]}, TopicRateResult{"tactile", c.results[1]},
                               TopicRateResult{"tactile_zones", c.results[2]}, TopicRateResult{"imu_raw/palm", c.results[3]}},
                              60, sinks);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(warnings, c.warnings);
  }
  std::vector<std::string> lines, warnings;
  const VizSinks sinks{.line = [&](std::string_view t) { lines.emplace_back(t); },
                       .warn = [&](std::string_view t) { warnings.emplace_back(t); }};
  // The second number is the requested rate and the third the result. Unlike the summary above, an
  // unsupported operation is here reported for the stream itself, with the error's text.
  report_stream_rate("joint_states", 60, 60, sinks);
  report_stream_rate("imu", 60, std::unexpected(SdkError::unsupported_operation("x")), sinks);
  EXPECT_EQ(lines, std::vector<std::string>{"Stream: joint_states at 60 Hz"});
  EXPECT_EQ(warnings, std::vector<std::string>{"could not set imu to 60 Hz; latest-state rendering remains bounded: " +
                                               SdkError::unsupported_operation("x").to_string()});
}

TEST(VizGloveHandSide, AsciiLowerCaseWithoutTrimming) {
  // The whole word has to match, so "links" is unknown although it starts with an l. Spaces, empty
  // text and bytes outside ASCII give unknown as well.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"L", "left"}, {"left", "left"}, {"LEFT", "left"}, {"r", "right"}, {"Right", "right"},
      {" left", "unknown"}, {"left ", "unknown"}, {"", "unknown"}, {"links", "unknown"}, {"\xC3\x89", "unknown"},
  };
  for (const auto& [text, side] : cases) EXPECT_EQ(glove_hand_side_of(text), side) << text;
}

}  // namespace
}  // namespace zarn::cli::viz
