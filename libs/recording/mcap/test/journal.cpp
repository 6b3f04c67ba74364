/*
 * Keeps a list of what a test wrote through a writer and checks the finished file against it.
 * Journal's calls go to the writer first and are noted when they succeed, so its lists hold what
 * the file should contain. After finish(), expect_file_holds() puts those lists into the JSON form
 * that read_back() reports and compares them with both the indexed and the streamed reading.
 * Helpers for payloads, files and temporary directories serve the other tests as well.
 */
#include "journal.hpp"

#include <gtest/gtest.h>
#include <zarn/nlohmann_json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <tuple>

#include "outside_reader.hpp"

namespace zarn::recording::mcap::testing {
namespace {

using nlohmann::json;

json map_json(const StringMap& map) {
  json out = json::object();
  for (const auto& [k, v] : map) out[k] = v;
  return out;
}

// The data goes in as hex because JSON strings must be UTF-8 and schema bytes need not be.
json schema_json(const Journal::Schema& s) {
  return {{"id", s.id}, {"name", s.name}, {"encoding", s.encoding}, {"data", hex(s.data)}};
}

json channel_json(const Channel& c) {
  return {{"id", c.id},
          {"schemaId", c.schema_id},
          {"topic", c.topic},
          {"messageEncoding", c.message_encoding},
          {"metadata", map_json(c.metadata)}};
}

// The keys and value types must match the reader's report exactly, since the comparison is plain
// JSON equality. The 64-bit times are decimal strings there, while the 32-bit sequence is a
// number.
json message_json(const Journal::Record& m) {
  return {{"channelId", m.channel_id},
          {"sequence", m.sequence},
          {"logTime", std::to_string(m.log_time)},
          {"publishTime", std::to_string(m.publish_time)},
          {"data", hex(m.data)}};
}

// Channel ids become object keys, so 200 messages on channel 1 read as {"1": "200"}.
json statistics_json(const Statistics& s) {
  json counts = json::object();
  for (const auto& [id, n] : s.channel_message_counts) counts[std::to_string(id)] = std::to_string(n);
  return {{"messageCount", std::to_string(s.message_count)},
          {"schemaCount", s.schema_count},
          {"channelCount", s.channel_count},
          {"attachmentCount", s.attachment_count},
          {"metadataCount", s.metadata_count},
          {"chunkCount", s.chunk_count},
          {"messageStartTime", std::to_string(s.message_start_time)},
          {"messageEndTime", std::to_string(s.message_end_time)},
          {"channelMessageCounts", counts}};
}

// Compares two lists and reports the first difference only, so that a fault in a long file stays readable.
void expect_same_list(const json& actual, const json& expected, const std::string& what) {
  ASSERT_TRUE(actual.is_array()) << what << ": " << actual.dump();
  // A difference in length is reported but does not stop the comparison; the common part is still
  // searched for the first wrong entry.
  EXPECT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
    if (actual[i] != expected[i]) {
      ADD_FAILURE() << what << " [" << i << "]:\n  read:    " << actual[i].dump() << "\n  written: " << expected[i].dump();
      return;
    }
  }
}

json sorted_by_time(json messages) {
  // The time is compared as a number, because as text "10" would sort before "9". Channel and
  // sequence settle equal times, so both lists get one order whatever order the reader used for
  // ties.
  auto key = [](const json& m) {
    return std::make_tuple(std::stoull(m.at("logTime").get<std::string>()), m.at("channelId").get<int>(),
                           m.at("sequence").get<std::uint64_t>());
  };
  std::sort(messages.begin(), messages.end(), [&](const json& a, const json& b) { return key(a) < key(b); });
  return messages;
}

}  // namespace

// A refusal fails the running test and returns 0, without stopping the caller.
std::uint16_t Journal::schema(std::string_view name, std::string_view encoding, std::string_view data) {
  auto id = writer.add_schema(name, encoding, bytes_of(data));
  EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
  if (!id) return 0;
  // When the writer answers with an id already noted, the schema is not listed again, so the
  // list's size stays the schema count expected in the file.
  if (std::none_of(schemas.begin(), schemas.end(), [&](const Schema& s) { return s.id == *id; })) {
    schemas.push_back({*id, std::string(name), std::string(encoding), Bytes(data.begin(), data.end())});
  }
  return *id;
}

// Follows the same rules as schema(). A schema_id of 0 stands for a channel without a schema.
std::uint16_t Journal::channel(std::uint16_t schema_id, std::string_view topic, const StringMap& metadata) {
  auto id = writer.add_channel(schema_id, topic, "json", metadata);
  EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
  if (!id) return 0;
  if (std::none_of(channels.begin(), channels.end(), [&](const Channel& c) { return c.id == *id; })) {
    channels.push_back({*id, schema_id, std::string(topic), "json", metadata});
  }
  return *id;
}

std::expected<void, Error> Journal::message(std::uint16_t channel_id, std::uint64_t log_time,
                                            std::uint64_t publish_time, std::string_view data) {
  // The sequence is the number of messages accepted so far, so a refused message leaves no gap and
  // the next one takes its number.
  const auto sequence = static_cast<std::uint32_t>(messages.size());
  auto ok = writer.write_message({.channel_id = channel_id,
                                  .sequence = sequence,
                                  .log_time = log_time,
                                  .publish_time = publish_time,
                                  .data = bytes_of(data)});
  // A refusal is left to the caller to judge. The bytes are copied, since `data` is only a view
  // and the comparison comes much later.
  if (ok) messages.push_back({channel_id, sequence, log_time, publish_time, Bytes(data.begin(), data.end())});
  return ok;
}

std::expected<void, Error> Journal::metadata(std::string_view name, const StringMap& entries) {
  auto ok = writer.write_metadata(name, entries);
  // messages.size() fixes the record's place in the stream: a value of 3 means that it follows the
  // third message.
  if (ok) metadata_records.push_back({std::string(name), entries, messages.size()});
  return ok;
}

// What finish() should report, worked out from the lists alone. chunk_count is not set here, as
// the journal does not see where chunks end.
Statistics Journal::statistics() const {
  Statistics s;
  s.message_count = messages.size();
  s.schema_count = static_cast<std::uint16_t>(schemas.size());
  s.channel_count = static_cast<std::uint32_t>(channels.size());
  s.metadata_count = static_cast<std::uint32_t>(metadata_records.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto t = messages[i].log_time;
    // The first message sets both ends; starting from zero, the minimum would stay 0. Log times 5,
    // 3, 9 give start 5, 3, 3 and end 5, 5, 9.
    s.message_start_time = i == 0 ? t : std::min(s.message_start_time, t);
    s.message_end_time = i == 0 ? t : std::max(s.message_end_time, t);
    ++s.channel_message_counts[messages[i].channel_id];
  }
  return s;
}

void expect_file_holds(const std::filesystem::path& file, const Journal& journal, const Statistics& finished) {
  const json report = read_back(file);
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report.at("problems"), json::array());

  Statistics expected = journal.statistics();
  // Borrowed so that the comparison covers the other fields; the number itself is checked against
  // the chunks the reader found.
  expected.chunk_count = finished.chunk_count;
  EXPECT_EQ(finished, expected);
  EXPECT_EQ(report.at("indexed").at("chunks").size(), finished.chunk_count);

  json schemas = json::array(), channels = json::array(), messages = json::array(), metadata = json::array();
  // Takes the list by value, so the const journal keeps its own order while the copy is sorted by
  // id.
  auto by_id = [](auto list) {
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return list;
  };
  for (const auto& s : by_id(journal.schemas)) schemas.push_back(schema_json(s));
  for (const auto& c : by_id(journal.channels)) channels.push_back(channel_json(c));
  for (const auto& m : journal.messages) messages.push_back(message_json(m));
  for (const auto& m : journal.metadata_records) {
    metadata.push_back({{"name", m.name}, {"metadata", map_json(m.entries)}, {"messagesBefore", m.messages_before}});
  }
  // The indexed view is compared without positions among the messages, so they are removed from
  // this copy.
  json metadata_alone = metadata;
  for (auto& m : metadata_alone) m.erase("messagesBefore");

  for (const char* view : {"indexed", "stream"}) {
    SCOPED_TRACE(view);
    const json& got = report.at(view);
    EXPECT_EQ(got.at("header"), json({{"profile", ""}, {"library", "zarn"}}));
    expect_same_list(got.at("schemas"), schemas, "schemas");
    expect_same_list(got.at("channels"), channels, "channels");
    EXPECT_EQ(got.at("statistics"), statistics_json(finished));
  }
  // The streaming reader sees the records in the order they were written; the indexed one by log time.
  expect_same_list(report.at("stream").at("messages"), messages, "streamed messages");
  expect_same_list(report.at("stream").at("metadata"), metadata, "streamed metadata");
  EXPECT_TRUE(report.at("stream").at("done").get<bool>());
  // Both sides are sorted because messages may be written with log times out of order.
  expect_same_list(sorted_by_time(report.at("indexed").at("messages")), sorted_by_time(messages), "indexed messages");
  expect_same_list(report.at("indexed").at("metadata"), metadata_alone, "indexed metadata");
}

// The same n and size give the same text, and different n give different digits. From size 2 up
// the result is exactly `size` bytes: 100 is cut to 98 and closed with two. The cut may fall
// inside a number, so the text need not parse as JSON.
std::string payload(std::uint64_t n, std::size_t size) {
  std::string s = "{\"seq\":" + std::to_string(n) + ",\"values\":[";
  std::uint64_t x = n * 2654435761u + 1;
  while (s.size() + 2 < size) {
    // Unsigned arithmetic wraps by definition, so the digits are the same on every machine.
    x = x * 6364136223846793005u + 1442695040888963407u;
    s += std::to_string((x >> 40) % 100000) + ",";
  }
  s.resize(std::max<std::size_t>(size, 2) - 2);
  return size == 0 ? std::string() : s + "]}";
}

std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path());
  // Directory order is unspecified; sorting lets callers compare with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

Bytes read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Stream buffer iterators skip no whitespace, so binary content arrives whole.
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zarn-mcap-test-XXXXXX").string();
  // mkdtemp() replaces the six X in place, so it needs a writable string, which then holds the
  // real name.
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed cleanup from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace zarn::recording::mcap::testing
