// The encoder's files, read back by the outside reader: records in configuration order, sequences across
// channels, refused writes, lost chunks and a full disk, and the count check of the finish.
#include "zarn/recording/encoder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "journal.hpp"
#include "outside_reader.hpp"
#include "small_tmpfs.hpp"
#include "zarn/core/json/text.hpp"
#include "zarn/core/json/value.hpp"
#include "zarn/core/schemas/schema_registry.hpp"

namespace zarn::recording {
namespace encoder_test {  // its own names in the unity unit it shares
namespace {

using mcap::testing::TempDir;
using nlohmann::json;
constexpr std::string_view kObject = R"({"type":"object"})";

// The outside reader reports payloads as hex, so expected texts are converted the same way and
// compared byte for byte.
std::string hex_of(std::string_view text) { return mcap::testing::hex(mcap::bytes_of(text)); }

// A recording of three channels: a registry schema, a topic without its "/", an id the registry lacks.
struct Written {
  // Both vectors are in writing order: messages[i] went to channel ids[i % 3].
  std::vector<std::uint16_t> ids;
  std::vector<std::string> messages;
};
Written write_three_channels(McapEncoder& enc) {
  Written w;
  const std::tuple<const char*, std::uint16_t> channels[] = {{"tf", 0x8004}, {"/ZG1J0001/imu", 261}, {"/odd", 13}};
  for (auto [topic, schema] : channels) {
    auto id = mcap_register_channel(enc, topic, "jsonschema", schema_registry_lookup(schema).value_or(kObject));
    EXPECT_TRUE(id) << id.error().to_string();
    w.ids.push_back(*id);
  }
  EXPECT_TRUE(mcap_write_metadata(enc, "recording_info",
                                  {{"start_time", "1700000000"}, {"channel_count", "3"}, {"compression", "Lz4"},
                                   {"devices", "ZG1J0001"}}));
  // Round robin over the channels: message 4 is {"n":4}, goes to ids[1] and carries the times 1004
  // and 2004. Each channel thus gets three messages.
  for (int i = 0; i < 9; ++i) {
    w.messages.push_back(R"({"n":)" + std::to_string(i) + "}");
    auto ok = mcap_write_message(enc, w.ids[i % 3], 1000 + i, 2000 + i, mcap::bytes_of(w.messages.back()));
    EXPECT_TRUE(ok) << ok.error().to_string();
  }
  return w;
}

TEST(McapEncoder, TheOutsideReaderFindsWhatWasWritten) {
  for (auto compression : {RecordingCompression::None, RecordingCompression::Lz4, RecordingCompression::Zstd}) {
    TempDir dir;
    // A chunk size of 64 bytes is far below the size of the nine messages together, so the file
    // must hold several chunks; the last check of the loop relies on that.
    auto enc = create_mcap_writer(dir / "recording.mcap", compression, 64);
    ASSERT_TRUE(enc) << enc.error().to_string();
    const Written w = write_three_channels(*enc);
    // The finish consumes the encoder, so anything wanted from it has to be read before this call.
    auto done = finish_mcap_recording(std::move(*enc));
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(done->messages, 9u);
    // The reported size is compared with the file on disk, so every byte must have been written
    // out by the time the finish returns.
    EXPECT_EQ(done->size, std::filesystem::file_size(dir / "recording.mcap"));
    // The counts come in registration order and under the slashed topic: the channel registered as
    // "tf" is reported as "/tf".
    EXPECT_EQ(done->channels, (std::vector<ChannelMessageCount>{{"/tf", 3, w.ids[0]},
                                                                {"/ZG1J0001/imu", 3, w.ids[1]},
                                                                {"/odd", 3, w.ids[2]}}));

    const json file = mcap::testing::read_back(dir / "recording.mcap");
    const json& got = file.at("indexed");
    const char* topics[] = {"/tf", "/ZG1J0001/imu", "/odd"};
    ASSERT_EQ(got.at("schemas").size(), 3u);
    ASSERT_EQ(got.at("channels").size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      // A schema record is named after its channel's topic, not after the type it describes.
      EXPECT_EQ(got["schemas"][i]["name"], topics[i]);
      EXPECT_EQ(got["schemas"][i]["encoding"], "jsonschema");
      EXPECT_EQ(got["channels"][i]["topic"], topics[i]);
      EXPECT_EQ(got["channels"][i]["messageEncoding"], "json");
      EXPECT_EQ(got["channels"][i]["schemaId"], got["schemas"][i]["id"]);
    }
    EXPECT_EQ(got["schemas"][0]["data"], hex_of(*schema_registry_lookup(0x8004)));
    // Id 13 has no registry entry, so its channel carries the fallback text.
    EXPECT_EQ(got["schemas"][2]["data"], hex_of(kObject));
    ASSERT_EQ(got.at("metadata").size(), 1u);
    EXPECT_EQ(got["metadata"][0]["name"], "recording_info");
    // This JSON type keeps object keys sorted, so the dump has one fixed order although the keys
    // were passed in another.
    EXPECT_EQ(got["metadata"][0]["metadata"].dump(),
              R"({"channel_count":"3","compression":"Lz4","devices":"ZG1J0001","start_time":"1700000000"})");
    ASSERT_EQ(got.at("messages").size(), 9u);
    for (std::size_t i = 0; i < 9; ++i) {
      // One sequence runs through the whole file instead of one per channel: "/odd" holds the
      // numbers 2, 5 and 8.
      EXPECT_EQ(got["messages"][i]["sequence"], i);
      EXPECT_EQ(got["messages"][i]["channelId"], w.ids[i % 3]);
      EXPECT_EQ(got["messages"][i]["data"], hex_of(w.messages[i]));
    }
    EXPECT_GT(got.at("chunks").size(), 1u);
  }
}

// Because schema records carry the topic as their name, two channels cannot share one even when
// the schema text is identical.
TEST(McapEncoder, TwoChannelsOfOneSchemaGetTwoSchemaRecords) {
  TempDir dir;
  auto enc = create_mcap_writer(dir / "recording.mcap", RecordingCompression::None, 1 << 20);
  ASSERT_TRUE(enc);
  const auto text = *schema_registry_lookup(261);
  auto a = mcap_register_channel(*enc, "/left/imu", "jsonschema", text);
  auto b = mcap_register_channel(*enc, "/right/imu", "jsonschema", text);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  ASSERT_TRUE(finish_mcap_recording(std::move(*enc)));
  EXPECT_EQ(mcap::testing::read_back(dir / "recording.mcap").at("indexed").at("schemas").size(), 2u);
}

// Twelve writes are tried and one is refused. The chunk being written at that moment also held
// messages accepted earlier, which are counted as lost, not as refused.
TEST(McapEncoder, ARefusedWriteTakesNoSequenceAndALostChunkIsCounted) {
  TempDir dir;
  auto hooks = std::make_shared<mcap::FileHooks>();
  // Shared with the hook, so the loop below can switch the failure on and off while the encoder
  // holds the hook.
  auto fail = std::make_shared<bool>(false);
  // The hook returns an errno value: EIO makes the file write fail, and 0 lets it go ahead.
  hooks->write = [fail](std::uint64_t, std::uint64_t) { return *fail ? EIO : 0; };
  // Chunks of about three messages.
  auto enc = create_mcap_writer(dir / "recording.mcap", RecordingCompression::None, 150, hooks);
  ASSERT_TRUE(enc);
  auto id = mcap_register_channel(*enc, "/a", "jsonschema", kObject);
  ASSERT_TRUE(id);
  const std::string data(40, 'x');
  std::uint64_t refused = 0;
  // Only the write of message 5 meets the failing disk. That message has to be the one that fills
  // a chunk, since a message that is merely buffered touches no file and would succeed; the chunk
  // size and the 40-byte payload are chosen together for this.
  for (int i = 0; i < 12; ++i) {
    *fail = i == 5;
    auto ok = mcap_write_message(*enc, *id, i, i, mcap::bytes_of(data));
    if (!ok) {
      ++refused;
      EXPECT_EQ(ok.error().kind, RecordingErrorKind::McapWrite);
      EXPECT_NE(ok.error().to_string().find("Input/output error"), std::string::npos) << ok.error().to_string();
    }
  }
  *fail = false;
  EXPECT_EQ(refused, 1u);
  // Counts every accepted message, including those lost later with their chunk, so it is 12 - 1
  // whatever the loss.
  EXPECT_EQ(enc->messages_written(), 11u);
  // Kept as a variable because the record sizes decide how many messages the failed chunk held. It
  // is read before the finish takes the encoder.
  const std::uint64_t lost = enc->lost_total();
  EXPECT_GT(lost, 0u) << "the failed chunk held earlier messages";
  EXPECT_EQ(enc->lost_in_write(), (mcap::ChannelCounts{{*id, lost}}));
  auto done = finish_mcap_recording(std::move(*enc));
  ASSERT_TRUE(done) << done.error().to_string();
  // The summary counts what is really in the file: accepted messages less the lost ones.
  EXPECT_EQ(done->messages, 11 - lost);
  EXPECT_EQ(done->lost_in_write, (mcap::ChannelCounts{{*id, lost}}));

  const json got = mcap::testing::read_back(dir / "recording.mcap").at("indexed");
  ASSERT_EQ(got.at("messages").size(), 11 - lost);
  // The numbers must rise but need not be consecutive, since the lost chunk leaves a hole. Zero is
  // let through because the first message has nothing before it.
  std::uint32_t previous = 0;
  for (const auto& m : got["messages"]) {
    const auto seq = m["sequence"].get<std::uint32_t>();
    EXPECT_TRUE(seq == 0 || seq > previous);
    previous = seq;
  }
  // Messages 0 to 4 take the numbers 0 to 4, message 5 takes none, message 6 takes 5, and the
  // last, message 11, takes 10. Had the refusal used up a number, this would be 11.
  EXPECT_EQ(previous, 10u) << "the refused write consumed no number";
}

TEST(McapEncoder, TheFinishChecksTheCounts) {
  mcap::Statistics stats;
  stats.message_count = 5;
  stats.channel_message_counts = {{1, 3}, {2, 2}};
  // The numbers agree: channel 1 has 4 accepted less 1 lost, which is 3, channel 2 has 2, and
  // together they make the 5 of the statistics, or 6 accepted less 1.
  const mcap::ChannelCounts accepted{{1, 4}, {2, 2}}, lost{{1, 1}};
  EXPECT_TRUE(check_message_counts(stats, 6, accepted, lost));
  struct Case {
    const char* name;
    mcap::Statistics stats;
  };
  // Each variant breaks one thing. The first changes only the total. The other two keep the total
  // at 5, so only the comparison channel by channel can catch them: 2 and 3 in place of 3 and 2,
  // then channel 3 in place of channel 2.
  auto wrong_total = stats;
  wrong_total.message_count = 6;
  auto wrong_channel = stats;
  wrong_channel.channel_message_counts = {{1, 2}, {2, 3}};
  auto unknown_channel = stats;
  unknown_channel.channel_message_counts = {{1, 3}, {3, 2}};
  for (const auto& [name, s] : {Case{"total", wrong_total}, Case{"per channel", wrong_channel},
                                Case{"a channel never written", unknown_channel}}) {
    auto r = check_message_counts(s, 6, accepted, lost);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().to_string(), "MCAP finish error: writer message count mismatch") << name;
  }
}

TEST(McapEncoder, AnExistingFileIsAnIoErrorAndStaysAsItWas) {
  TempDir dir;
  { std::ofstream(dir / "recording.mcap") << "precious"; }
  auto enc = create_mcap_writer(dir / "recording.mcap", RecordingCompression::Lz4, 1 << 20);
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().to_string(), "IO error: File exists");
  std::ifstream in(dir / "recording.mcap");
  std::string kept;
  in >> kept;
  // The old content must survive: a writer that truncated the file before refusing it would fail
  // here.
  EXPECT_EQ(kept, "precious");
}

TEST(McapEncoder, AFullDiskIsDiskFull) {
  // The lambda returns what it saw as JSON and makes no assertions itself; the checks follow
  // outside, where a null result means the small file system could not be set up.
  const json result = mcap::testing::in_small_tmpfs(1 << 20, [](const std::filesystem::path& dir) {
    // Compression is off because a payload of one repeated letter would shrink to almost nothing
    // and fill the disk far more slowly.
    auto enc = create_mcap_writer(dir / "recording.mcap", RecordingCompression::None, 16 * 1024);
    if (!enc) return json{{"error", enc.error().to_string()}};
    auto id = mcap_register_channel(*enc, "/a", "jsonschema", kObject);
    const std::string data(1000, 'x');
    // Up to about 100 MB is offered to a 1 MiB disk, so the bound only ends the test if no error
    // is ever reported. The error comes with the message that sends a 16 KiB chunk to the file,
    // not with the first one that no longer fits.
    for (int i = 0; i < 100000; ++i) {
      auto ok = mcap_write_message(*enc, *id, i, i, mcap::bytes_of(data));
      if (!ok) return json{{"kind", static_cast<int>(ok.error().kind)}, {"text", ok.error().to_string()}, {"path", (dir / "recording.mcap").string()}};
    }
    return json{{"error", "the disk never filled"}};
  });
  if (result.is_null()) GTEST_SKIP() << "user namespaces are refused here";
  ASSERT_FALSE(result.contains("error")) << result.dump();
  EXPECT_EQ(result["kind"], static_cast<int>(RecordingErrorKind::DiskFull));
  // The text names the file, whose directory is known only inside the lambda, so the path is
  // handed back with the result.
  EXPECT_EQ(result["text"], "disk full: no space left on device while writing " + result["path"].get<std::string>());
}

TEST(SchemaTexts, EveryRegistryDocumentAsCompactJson) {
  for (const auto& [id, document] : core::schemas::build_schema_registry()) {
    auto text = schema_registry_lookup(id);
    ASSERT_TRUE(text) << id;
    // The text must equal the compact dump exactly, and parsing it back must give the same
    // document with nothing left over.
    EXPECT_EQ(*text, core::json::dump(document)) << id;
    core::json::TextReader r(*text);
    core::json::Value parsed;
    ASSERT_TRUE(r.read_value(parsed) && r.end_of_document()) << id;
    EXPECT_EQ(parsed, document) << id;
  }
  // The three-channel test above depends on this id being absent, as it uses 13 to reach the
  // fallback schema.
  EXPECT_FALSE(schema_registry_lookup(13));
}

}  // namespace
}  // namespace encoder_test
}  // namespace zarn::recording
