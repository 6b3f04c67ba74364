// The recorder's configuration and error texts.
#include "zarn/recording/config.hpp"

#include <gtest/gtest.h>

namespace zarn::recording {
namespace config_test {  // its own names in the unity unit it shares
namespace {

// A valid device channel by default, so each case spells out only what it varies; passing nullopt
// gives the channel without a serial number.
ChannelConfig device(std::string topic, std::optional<std::string> sn = "ZG1J0001") {
  return ChannelConfig{std::move(topic), std::nullopt, std::move(sn), 0, 0x8004, ChannelScope::Device};
}
ChannelConfig global(std::string topic) {
  return ChannelConfig{std::move(topic), std::nullopt, std::nullopt, 0, 0x8004, ChannelScope::Global};
}

// All cases share one config and run in order. A successful validation also appends the channel,
// so accepted cases stay in place for those after them.
TEST(RecorderConfig, Validation) {
  RecorderConfig config;
  // Puts "/tf" in the config, which the duplicate cases below collide with.
  ASSERT_TRUE(validate_device_channel(config, device("/tf")));
  // The device validator also takes Global scope; only the published one refuses it.
  ASSERT_TRUE(validate_device_channel(config, global("/glob")));
  struct Case {
    const char* name;
    bool published;
    ChannelConfig channel;
    std::string error;  // empty: accepted
  };
  // The global "/tf" breaks two rules at once, so its error text shows that the scope is checked
  // before the duplicate. Topics compare byte for byte, hence "/TF" is accepted beside "/tf".
  const Case cases[] = {
      {"no serial number", false, device("/a", std::nullopt), "invalid config: channel '/a' has Device scope but no device_sn"},
      {"a byte-equal duplicate", false, device("/tf"), "duplicate channel: /tf"},
      {"a duplicate as published", true, device("/tf"), "duplicate channel: /tf"},
      {"global as published, before the duplicate check", true, global("/tf"),
       "invalid config: channel '/tf' uses Global scope and cannot be registered as a published channel"},
      {"a topic of another case", false, device("/TF"), ""},
      {"published", true, device("/cmd"), ""},
  };
  for (const auto& c : cases) {
    // A copy taken before each call, to show that a refusal adds neither a channel nor a published
    // topic.
    const RecorderConfig before = config;
    auto r = c.published ? validate_published_channel(config, c.channel) : validate_device_channel(config, c.channel);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name;
      // New channels go to the end, which keeps the configuration order that the recorder later
      // registers them in.
      EXPECT_EQ(config.channels.back().topic, c.channel.topic) << c.name;
      // Checks both directions: a published channel must be in the set, and a plain device channel
      // must not be.
      EXPECT_EQ(config.published_channels.contains(c.channel.topic), c.published) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().to_string(), c.error) << c.name;
      EXPECT_EQ(config.channels.size(), before.channels.size()) << c.name << ": left unchanged";
      EXPECT_EQ(config.published_channels, before.published_channels) << c.name;
    }
  }
}

TEST(RecorderConfig, Texts) {
  EXPECT_EQ(to_string(ChannelScope::Device), "Device scope");
  EXPECT_EQ(to_string(ChannelScope::Global), "Global scope");
  // The compression names also end up in the recording_info metadata of each file, so changing one
  // changes what readers of recordings see.
  EXPECT_EQ(to_string(RecordingCompression::Lz4), "Lz4");
  EXPECT_EQ(to_string(RecordingCompression::Zstd), "Zstd");
  EXPECT_EQ(to_string(RecordingCompression::None), "None");

  using K = RecordingErrorKind;
  // The schema id is printed as four hex digits with leading zeros, so 257 becomes 0x0101. The two
  // kinds about the recording state are built without a detail text and print none.
  const std::pair<RecordingError, std::string> errors[] = {
      {RecordingError::of(K::InvalidConfig, "x"), "invalid config: x"},
      {RecordingError::of(K::ChannelNotFound, "x"), "channel not found: x"},
      {RecordingError::of(K::DuplicateChannel, "x"), "duplicate channel: x"},
      {RecordingError::unsupported_schema(257), "unsupported schema: 0x0101"},
      {RecordingError::of(K::AlreadyRecording), "already recording"},
      {RecordingError::of(K::NotRecording), "not recording"},
      {RecordingError::of(K::DiskFull, "x"), "disk full: x"},
      {RecordingError::of(K::Io, "File exists"), "IO error: File exists"},
      {RecordingError::of(K::McapWrite, "x"), "MCAP write error: x"},
      {RecordingError::of(K::McapFinish, "x"), "MCAP finish error: x"},
      {RecordingError::sdk(sdk::SdkError::stream_closed()), "SDK subscription error: Stream closed"},
      {RecordingError::encode("x"), "encode error: x"},
      {RecordingError::of(K::ChannelRecorder, "x"), "channel recorder error: x"},
      {RecordingError::of(K::EncoderPanic, "x"), "encoder task panicked: x"},
  };
  for (const auto& [e, text] : errors) EXPECT_EQ(e.to_string(), text);

  // The earlier failure stays first in the list and the new one follows it, naming the topics left
  // out. The message holds only the latest error, without those topics.
  auto f = compose_start_failure("first failed", "/a, /b", "boom");
  EXPECT_EQ(f.message, "failed to start recording: boom");
  EXPECT_EQ(f.failures, (std::vector<std::string>{"first failed", "failed to start recording without /a, /b: boom"}));
}

}  // namespace
}  // namespace config_test
}  // namespace zarn::recording
