// The `sub` receive loop over a fake frame source (a channel the test fills), and the frame texts of the three
// output modes.

#include <gtest/gtest.h>

#include <csignal>

#include "commands/sub/loop.hpp"
#include "commands/sub/print.hpp"
#include "commands/sub/sub.hpp"
#include "zarn/runtime/broadcast.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::cli::sub {
namespace sub_loop_test {  // its own names in the unity unit it shares
namespace {

using core::json::Value;

// What the loop wrote, in order, each line tagged with its stream.
struct TaggedLines {
  std::vector<std::string> events;
  LoopSinks sinks() {
    return {.out = [this](std::string_view t) { return events.push_back("out " + std::string(t)), true; },
            .err = [this](std::string_view t) { events.push_back("err " + std::string(t)); },
            .warn = [this](std::string_view t) { events.push_back("warn " + std::string(t)); }};
  }
};

struct Fake {
  rt::broadcast::Sender<SubItem> tx;
  std::unique_ptr<FrameSource> source;
  std::shared_ptr<int> taken = std::make_shared<int>(0);  // items the loop took from the channel
};

Fake fake_source() {
  auto [tx, rx] = rt::broadcast::channel<SubItem>(64);
  Fake f{std::move(tx), nullptr};
  f.source = make_source(std::move(rx), [taken = f.taken](std::expected<SubItem, rt::broadcast::RecvError> r) {
    ++*taken;
    if (!r) return SubItem(std::unexpected(std::string(r.error().is_closed() ? "Device disconnected" : "lagged")));
    return std::move(*r);
  });
  return f;
}

SubItem frame(int n) { return SubFrame{.value = Value::number(std::to_string(n))}; }
SubItem failed(std::string why) { return SubFrame{.len = 2, .failure = std::move(why)}; }

LoopEnd run(Fake& f, std::optional<std::uint64_t> limit, TaggedLines& rec, bool listen = true) {
  std::optional<rt::CtrlCListener> ctrl_c;
  if (listen) ctrl_c = *rt::CtrlC::listen();
  auto runtime = *rt::Runtime::multi_thread();
  return runtime->block_on(
      sub_print_loop(*f.source, ctrl_c, {.limit = limit, .mode = OutputMode::Jsonl, .action = "decode"}, rec.sinks()));
}

TEST(SubLoop, TheLimitIsTestedBeforeEveryWait) {
  for (std::uint64_t limit : {0u, 3u}) {
    Fake f = fake_source();
    for (int i = 0; i < 5; ++i) f.tx.send(frame(i));
    TaggedLines rec;
    const LoopEnd end = run(f, limit, rec, /*listen=*/limit > 0);
    EXPECT_EQ(end.received, limit);
    EXPECT_FALSE(end.error.has_value());
    EXPECT_EQ(*f.taken, static_cast<int>(limit)) << "no frame is taken past the limit";
    std::vector<std::string> expected;
    for (std::uint64_t i = 0; i < limit; ++i) expected.push_back("out " + std::to_string(i) + "\n");
    EXPECT_EQ(rec.events, expected);
  }
}

TEST(SubLoop, AStreamThatEndsGivesTheCountAndTheErrorText) {
  for (auto [limit, text] : {std::pair<std::optional<std::uint64_t>, const char*>{10, "stream ended after 4/10 frames: Device disconnected"},
                             {std::nullopt, "stream ended after 4 frames: Device disconnected"}}) {
    Fake f = fake_source();
    for (int i = 0; i < 4; ++i) f.tx.send(frame(i));
    { auto gone = std::move(f.tx); }  // the device went away
    TaggedLines rec;
    const LoopEnd end = run(f, limit, rec);
    EXPECT_EQ(end.received, 4u);
    ASSERT_TRUE(end.error.has_value());
    EXPECT_EQ(end.error->alternate(), text);
    EXPECT_EQ(end.error->chain().size(), 1u) << "the receive error's text only, no cause chain";
  }
}

TEST(SubLoop, FailuresWarnOnceAndAreSummarisedBeforeTheEnd) {
  Fake f = fake_source();
  for (int i = 0; i < 10; ++i) f.tx.send(failed("failed to parse data: end of input"));
  f.tx.send(frame(10));
  { auto gone = std::move(f.tx); }
  TaggedLines rec;
  const LoopEnd end = run(f, std::nullopt, rec);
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

TEST(SubLoop, CtrlCEndsTheLoopBeforeTheSummary) {
  Fake f = fake_source();
  f.tx.send(failed("bad"));
  TaggedLines rec;
  std::optional<rt::CtrlCListener> ctrl_c = *rt::CtrlC::listen();
  auto runtime = *rt::Runtime::multi_thread();
  // One frame, then nothing until the press.
  const LoopEnd end = runtime->block_on([&]() -> asio::awaitable<LoopEnd> {
    auto loop = sub_print_loop(*f.source, ctrl_c, {.limit = std::nullopt, .mode = OutputMode::Human}, rec.sinks());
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
