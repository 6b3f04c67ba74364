// The `sub` receive loop over a fake frame source (a channel the test fills), and the frame texts of the three
// output modes.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include "commands/sub/loop.hpp"
#include "commands/sub/print.hpp"
#include "commands/sub/sub.hpp"
#include "zarn/runtime/broadcast.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::cli::sub {
namespace sub_loop_test {  // its own names in the unity unit it shares
namespace {

using core::json::Value;

// What the loop wrote, in order, each line tagged with its stream (and "out-wait" for a line written by the loop's
// own task after the waker's thread could not write it at once).
struct TaggedLines {
  std::mutex m;  // with a drain, lines come from the thread that sends the frames
  std::vector<std::string> events;
  void add(std::string line) {
    std::lock_guard lock(m);
    events.push_back(std::move(line));
  }
  // inline_out: lines may be written by the thread that hands the frame over; `busy` says which of them (by the
  // count of lines offered so far) standard output cannot take at once.
  LoopSinks sinks(bool inline_out = false, std::function<bool(int)> busy = {}) {
    LoopSinks s{.out = [this](std::string_view t) { return add("out " + std::string(t)), true; },
                .err = [this](std::string_view t) { add("err " + std::string(t)); },
                .warn = [this](std::string_view t) { add("warn " + std::string(t)); }};
    if (inline_out) {
      s.out = [this](std::string_view t) { return add("out-wait " + std::string(t)), true; };
      s.try_out = [this, busy, offered = 0](std::string_view t) mutable -> std::optional<bool> {
        if (busy && busy(offered++)) return std::nullopt;
        add("out " + std::string(t));
        return true;
      };
    }
    return s;
  }
};

struct Fake {
  rt::broadcast::Sender<SubItem> tx;
  std::unique_ptr<FrameSource> source;
  std::shared_ptr<std::atomic<int>> taken = std::make_shared<std::atomic<int>>(0);  // items the loop took
};

Fake fake_source() {
  auto [tx, rx] = rt::broadcast::channel<SubItem>(64);
  Fake f{std::move(tx), nullptr};
  f.source = make_source(
      std::move(rx),
      [taken = f.taken](std::expected<SubItem, rt::broadcast::RecvError> r, SubItem& out) {
        ++*taken;
        out = r ? std::move(*r) : std::unexpected(std::string(r.error().is_closed() ? "Device disconnected" : "lagged"));
      },
      /*wakes_unlocked=*/true);
  return f;
}

SubItem frame(int n) { return SubFrame{.value = Value::number(std::to_string(n))}; }
SubItem failed(std::string why) { return SubFrame{.len = 2, .failure = std::move(why)}; }

LoopEnd run(Fake& f, std::optional<std::uint64_t> limit, TaggedLines& rec, bool listen = true, bool inline_out = false) {
  std::optional<rt::CtrlCListener> ctrl_c;
  if (listen) ctrl_c = *rt::CtrlC::listen();
  auto runtime = *rt::Runtime::multi_thread();
  return runtime->block_on(sub_print_loop(*f.source, ctrl_c, {.limit = limit, .mode = OutputMode::Jsonl, .action = "decode"},
                                          rec.sinks(inline_out)));
}

// The tests below hold for both ways of printing: by the loop's task, and by the thread that hands a frame over.
class SubLoopBoth : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Printing, SubLoopBoth, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ByTheWaker" : "ByTheLoop"; });

TEST_P(SubLoopBoth, TheLimitIsTestedBeforeEveryWait) {
  for (std::uint64_t limit : {0u, 3u}) {
    Fake f = fake_source();
    for (int i = 0; i < 5; ++i) f.tx.send(frame(i));
    TaggedLines rec;
    const LoopEnd end = run(f, limit, rec, /*listen=*/limit > 0, GetParam());
    EXPECT_EQ(end.received, limit);
    EXPECT_FALSE(end.error.has_value());
    EXPECT_EQ(f.taken->load(), static_cast<int>(limit)) << "no frame is taken past the limit";
    std::vector<std::string> expected;
    for (std::uint64_t i = 0; i < limit; ++i) expected.push_back("out " + std::to_string(i) + "\n");
    EXPECT_EQ(rec.events, expected);
  }
}

TEST_P(SubLoopBoth, AStreamThatEndsGivesTheCountAndTheErrorText) {
  for (auto [limit, text] : {std::pair<std::optional<std::uint64_t>, const char*>{10, "stream ended after 4/10 frames: Device disconnected"},
                             {std::nullopt, "stream ended after 4 frames: Device disconnected"}}) {
    Fake f = fake_source();
    for (int i = 0; i < 4; ++i) f.tx.send(frame(i));
    { auto gone = std::move(f.tx); }  // the device went away
    TaggedLines rec;
    const LoopEnd end = run(f, limit, rec, true, GetParam());
    EXPECT_EQ(end.received, 4u);
    ASSERT_TRUE(end.error.has_value());
    EXPECT_EQ(end.error->alternate(), text);
    EXPECT_EQ(end.error->chain().size(), 1u) << "the receive error's text only, no cause chain";
  }
}

TEST_P(SubLoopBoth, FailuresWarnOnceAndAreSummarisedBeforeTheEnd) {
  Fake f = fake_source();
  for (int i = 0; i < 10; ++i) f.tx.send(failed("failed to parse data: end of input"));
  f.tx.send(frame(10));
  { auto gone = std::move(f.tx); }
  TaggedLines rec;
  const LoopEnd end = run(f, std::nullopt, rec, true, GetParam());
  ASSERT_TRUE(end.error.has_value());
  EXPECT_EQ(end.error->alternate(), "stream ended after 11 frames: Device disconnected");
  std::vector<std::string> expected{"out null\n",
                                    "warn frame 0 failed to decode (failed to parse data: end of input) (further "
                                    "failures counted silently)"};
  for (int i = 1; i < 10; ++i) expected.push_back("out null\n");
  expected.push_back("out 10\n");
  expected.push_back("warn 10/11 frames failed to decode");
  EXPECT_EQ(rec.events, expected);
}

TEST_P(SubLoopBoth, CtrlCEndsTheLoopBeforeTheSummary) {
  Fake f = fake_source();
  f.tx.send(failed("bad"));
  TaggedLines rec;
  std::optional<rt::CtrlCListener> ctrl_c = *rt::CtrlC::listen();
  auto runtime = *rt::Runtime::multi_thread();
  // One frame, then nothing until the press.
  const LoopEnd end = runtime->block_on([&]() -> asio::awaitable<LoopEnd> {
    auto loop = sub_print_loop(*f.source, ctrl_c, {.limit = std::nullopt, .mode = OutputMode::Human},
                               rec.sinks(GetParam()));
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::raise(SIGINT);
    }).detach();
    co_return co_await std::move(loop);
  }());
  EXPECT_EQ(end.received, 1u);
  EXPECT_FALSE(end.error.has_value());
  const std::vector<std::string> expected{
      "out [0] <unrecognized message>\n", "warn frame 0 failed to decode (bad) (further failures counted silently)",
      "err \ninterrupted, disconnecting...\n", "warn 1/1 frames failed to decode"};
  EXPECT_EQ(rec.events, expected);
}

// Frames sent by another thread while the loop waits are printed by that thread, in order; a line standard output
// cannot take at once is written by the loop's task, before any later one; nothing past the limit is taken, and a
// reader that goes away ends the run quietly.
TEST(SubLoop, TheWakersThreadPrintsInOrderAndLeavesALineThatWouldWaitToTheLoop) {
  struct Case {
    std::function<bool(int)> busy;
    std::optional<std::uint64_t> limit;
    std::size_t waited;  // lines the loop's task wrote
  };
  const Case cases[] = {{{}, 300, 0}, {[](int n) { return n % 7 == 3; }, 300, 43}, {[](int n) { return n >= 250; }, 300, 50}};
  for (const Case& c : cases) {
    Fake f = fake_source();
    TaggedLines rec;
    std::optional<rt::CtrlCListener> ctrl_c = *rt::CtrlC::listen();
    auto runtime = *rt::Runtime::multi_thread();
    // More than the limit, in bursts, from a thread of its own (the channel holds 64).
    std::thread sender([&f] {
      for (int i = 0; i < 320; ++i) {
        // Never a lag: the channel holds 64, and a slow host may print slower than this sends.
        while (i - f.taken->load() >= 48) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        f.tx.send(frame(i));
        if (i % 16 == 15) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    const LoopEnd end = runtime->block_on(sub_print_loop(
        *f.source, ctrl_c, {.limit = c.limit, .mode = OutputMode::Jsonl}, rec.sinks(true, c.busy)));
    sender.join();
    EXPECT_EQ(end.received, 300u);
    EXPECT_EQ(f.taken->load(), 300) << "no frame is taken past the limit";
    EXPECT_FALSE(end.error.has_value());
    ASSERT_EQ(rec.events.size(), 300u);
    std::size_t waited = 0;
    for (int i = 0; i < 300; ++i) {
      const std::string& line = rec.events[static_cast<std::size_t>(i)];
      const bool by_loop = line.starts_with("out-wait ");
      waited += by_loop ? 1 : 0;
      EXPECT_EQ(line, std::string(by_loop ? "out-wait " : "out ") + std::to_string(i) + "\n");
    }
    EXPECT_EQ(waited, c.waited);
  }

  Fake f = fake_source();
  TaggedLines rec;
  LoopSinks gone = rec.sinks(true);
  gone.try_out = [&rec, n = 0](std::string_view t) mutable -> std::optional<bool> {
    if (n++ == 2) return false;
    rec.add("out " + std::string(t));
    return true;
  };
  for (int i = 0; i < 5; ++i) f.tx.send(frame(i));
  std::optional<rt::CtrlCListener> ctrl_c = *rt::CtrlC::listen();
  auto runtime = *rt::Runtime::multi_thread();
  const LoopEnd end = runtime->block_on(sub_print_loop(*f.source, ctrl_c, {.mode = OutputMode::Jsonl}, gone));
  EXPECT_EQ(end.received, 2u);
  EXPECT_FALSE(end.error.has_value());
  EXPECT_EQ(rec.events, (std::vector<std::string>{"out 0\n", "out 1\n"}));
}

TEST(SubFrameText, TheThreeModes) {
  core::json::Object obj;
  obj.emplace("b", Value::number("0.1"));
  obj.emplace("a", Value(true));
  const std::optional<Value> v = Value(std::move(obj));
  EXPECT_EQ(sub_frame_text(OutputMode::Human, 7, v, 12), "[7] {\"a\":true,\"b\":0.1}\n");
  EXPECT_EQ(sub_frame_text(OutputMode::Human, 8, std::nullopt, 12), "[8] <unrecognized message>\n");
  EXPECT_EQ(sub_frame_text(OutputMode::Jsonl, 7, v, 12), "{\"a\":true,\"b\":0.1}\n");
  EXPECT_EQ(sub_frame_text(OutputMode::Jsonl, 7, std::nullopt, 12), "null\n");
  EXPECT_EQ(sub_frame_text(OutputMode::Json, 7, v, std::nullopt),
            "{\n  \"len\": null,\n  \"seq\": 7,\n  \"value\": {\n    \"a\": true,\n    \"b\": 0.1\n  }\n}\n");
  EXPECT_EQ(sub_frame_text(OutputMode::Json, 0, std::nullopt, 3), "{\n  \"len\": 3,\n  \"seq\": 0,\n  \"value\": null\n}\n");
}

TEST(SubRawFrame, DecodedByTheSchemaIdInTheStreamsEncoding) {
  using core::schemas::PayloadEncoding;
  const std::uint8_t u16_300[] = {0xAC, 0x02};
  auto ok = decode_raw_frame(2, PayloadEncoding::Postcard, u16_300);
  ASSERT_TRUE(ok.value.has_value());
  EXPECT_EQ(core::json::dump(*ok.value), "300");
  EXPECT_EQ(ok.len, 2u);
  EXPECT_FALSE(ok.failure.has_value());

  const std::uint8_t json_text[] = {'4', '2'};
  EXPECT_EQ(core::json::dump(*decode_raw_frame(2, PayloadEncoding::Json, json_text).value), "42");

  for (auto schema : {std::optional<core::schemas::SchemaId>{}, std::optional<core::schemas::SchemaId>{263}}) {
    auto none = decode_raw_frame(schema, PayloadEncoding::Postcard, u16_300);
    EXPECT_FALSE(none.value.has_value());
    EXPECT_FALSE(none.failure.has_value()) << "no schema, or one without conversion, is no failure";
  }
  const std::uint8_t bad_bool[] = {2};
  auto bad = decode_raw_frame(11, PayloadEncoding::Postcard, bad_bool);
  EXPECT_FALSE(bad.value.has_value());
  ASSERT_TRUE(bad.failure.has_value());
  EXPECT_EQ(*bad.failure, "failed to parse data; possible device/CLI version mismatch or data corruption");
}

}  // namespace
}  // namespace sub_loop_test
}  // namespace zarn::cli::sub
