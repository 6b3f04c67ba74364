/*
 * Checks two parsers of flash-log bytes on hand-built input: parse_flash_log_chunk, driven by a
 * table of replies, and FlashLogRecords, which walks a byte view record by record. Both also meet
 * input that is too short: the first must return Malformed, the second must stop and keep the
 * unread bytes in remaining(). The texts of FlashExportError are pinned in between.
 */
#include "zarn/sdk/log/flash_export.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zarn::sdk::log {
namespace flash_export_test {  // its own names in the unity unit it shares
namespace {

using Bytes = std::vector<std::uint8_t>;

// With ok false only the error is compared; echo, status and data of such a row are ignored.
struct ChunkCase {
  const char* name;
  Bytes reply;
  bool ok;
  std::optional<FlashLogEcho> echo;
  std::uint8_t status;
  Bytes data;
};

class ChunkParse : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkParse, Table) {
  const auto& c = GetParam();
  const auto chunk = parse_flash_log_chunk(c.reply);
  ASSERT_EQ(chunk.has_value(), c.ok);
  if (!c.ok) {
    EXPECT_EQ(chunk.error().kind, FlashExportErrorKind::Malformed);
    EXPECT_EQ(chunk.error().message(), "malformed head/chunk payload");
    return;
  }
  EXPECT_EQ(chunk->echo, c.echo);
  EXPECT_EQ(chunk->status, c.status);
  EXPECT_EQ(Bytes(chunk->data.begin(), chunk->data.end()), c.data);
}

// Status 0x01, then the echo, lowest byte first: 0x12345678, 0x10 and 0x0102. That is 1 + 4 + 4 +
// 2 = 11 bytes, the shortest reply with an echo.
const Bytes kEchoed11{0x01, 0x78, 0x56, 0x34, 0x12, 0x10, 0x00, 0x00, 0x00, 0x02, 0x01};

// A leading 0x00 marks a reply without echo: it yields status 1 and the rest is data. A lone 0x05
// is a bare status, but a lone 0x01 is refused. The replies of 2 and 10 bytes fall short of the
// 11-byte header.
INSTANTIATE_TEST_SUITE_P(
    Replies, ChunkParse,
    ::testing::Values(
        ChunkCase{"empty", {}, false, {}, 0, {}},
        ChunkCase{"legacy_empty", {0x00}, true, std::nullopt, 1, {}},
        ChunkCase{"legacy_data", {0x00, 0x41, 0x42}, true, std::nullopt, 1, {0x41, 0x42}},
        ChunkCase{"status_only", {0x05}, true, std::nullopt, 5, {}},
        ChunkCase{"status_one_alone", {0x01}, false, {}, 0, {}},
        ChunkCase{"two_bytes", {0x05, 0x07}, false, {}, 0, {}},
        ChunkCase{"ten_bytes", {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, {}, 0, {}},
        ChunkCase{"echoed_empty", kEchoed11, true, FlashLogEcho{0x12345678, 0x10, 0x0102}, 1, {}},
        ChunkCase{"echoed_data", {0x03, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0xAA, 0xBB}, true, FlashLogEcho{1, 2, 3}, 3,
                  {0xAA, 0xBB}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FlashExportError, Texts) {
  EXPECT_EQ(FlashExportError::from(SdkError::disconnected()).message(), "sdk: Device disconnected");
  EXPECT_EQ((FlashExportError{FlashExportErrorKind::Io, "disk full"}).message(), "io: disk full");
  EXPECT_EQ((FlashExportError{FlashExportErrorKind::ExportAlreadyRunning, {}}).message(),
            "another flash-log export is running on this device; retry once it finishes");
}

// Builds one record: timestamp and 16-bit length, lowest byte first, then the payload, which must
// stay within 65535 bytes for the length to hold.
Bytes record(std::uint64_t ts, const Bytes& payload) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(ts >> (8 * i)));
  out.push_back(static_cast<std::uint8_t>(payload.size()));
  out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(FlashLogRecords, IncompleteRecordsStayInTheView) {
  const Bytes nine(9, 0);
  FlashLogRecords short_header(nine);
  EXPECT_FALSE(short_header.next());
  EXPECT_EQ(short_header.remaining().size(), 9u);

  // 10 header bytes plus 4 of payload make 14. With 13 the header is readable but the payload is
  // not, and next() must consume neither.
  Bytes cut = record(7, {1, 2, 3, 4});
  cut.pop_back();
  FlashLogRecords short_payload(cut);
  EXPECT_FALSE(short_payload.next());
  EXPECT_EQ(short_payload.remaining().size(), 13u);
}

TEST(FlashLogRecords, TwoRecordsThenStrayBytes) {
  Bytes bytes = record(0x1122334455667788ull, {0xDE, 0xAD});
  const Bytes second = record(5, {});
  bytes.insert(bytes.end(), second.begin(), second.end());
  bytes.insert(bytes.end(), {1, 2, 3, 4, 5});
  FlashLogRecords records(bytes);
  const auto a = records.next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->timestamp, 0x1122334455667788ull);
  EXPECT_EQ(Bytes(a->payload.begin(), a->payload.end()), (Bytes{0xDE, 0xAD}));
  const auto b = records.next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->timestamp, 5u);
  EXPECT_TRUE(b->payload.empty());
  EXPECT_FALSE(records.next());
  EXPECT_EQ(Bytes(records.remaining().begin(), records.remaining().end()), (Bytes{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace flash_export_test
}  // namespace zarn::sdk::log
