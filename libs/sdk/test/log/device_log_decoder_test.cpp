/*
 * Runs the device log decoder from an ELF file on disk to a finished log entry and checks the
 * exact messages for failures on the way. load_elf_decoder must succeed before decode_log_entry
 * can be called, and one decoder serves several frames, including after a failed one.
 */
#include "zarn/sdk/log/device_log_decoder.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "log/support.hpp"

namespace zarn::sdk::log {
namespace device_log_decoder_test {  // its own names in the unity unit it shares
namespace {

using Data = std::vector<std::uint8_t>;

TEST(DeviceLogDecoder, DecodesAnRzcobsFrameOfTheFirmware) {
  const auto decoder = load_elf_decoder(test::fixture("good"));
  ASSERT_TRUE(decoder) << decoder.error().message();
  // The frame keeps its closing zero, so the decoder must accept it here, although rzcobs_decode
  // alone rejects a zero byte.
  const Data wire{0x02, 0x40, 0x42, 0x0F, 0x2A, 0x22, 0x01, 0x07, 0x7A, 0x00};
  const auto entry = decode_log_entry(*decoder, wire);
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(entry->level, "INFO");
  EXPECT_EQ(entry->message, "x=42 y=7");
  // The entry carries the timestamp as a number, not as the formatted text "1.000000".
  EXPECT_EQ(entry->timestamp, 1000000u);
}

TEST(DeviceLogDecoder, FrameErrors) {
  const auto decoder = load_elf_decoder(test::fixture("good"));
  ASSERT_TRUE(decoder);
  const Data raw{0x02, 0x00, 0x40, 0x42, 0x0F, 0x00, 0x2A, 0x01, 0x00, 0x07};
  // The first six raw bytes are just index and timestamp. Padding to a group of seven adds one
  // zero, which is read as x, so the data ends at the index for y. F0 FF is index 0xFFF0, which
  // the table does not hold.
  const std::vector<std::pair<Data, std::string>> cases{
      {{0x01, 0x7C}, "rzcobs decode error"},
      {test::rzcobs_encode(Data(raw.begin(), raw.begin() + 6)), "defmt decode error: UnexpectedEof"},
      {test::rzcobs_encode(Data{0xF0, 0xFF, 0, 0, 0, 0}), "defmt decode error: Malformed"},
      {{}, "defmt decode error: UnexpectedEof"},
  };
  for (const auto& [data, text] : cases) {
    const auto got = decode_log_entry(*decoder, data);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), text);
  }
}

TEST(DeviceLogDecoder, LoadErrors) {
  test::TempDir dir;
  const auto missing = dir.path() / "missing.elf";
  auto got = load_elf_decoder(missing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "failed to read ELF file " + missing.string() + ": No such file or directory");

  const auto junk = dir.path() / "junk.elf";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // file is loaded.
  std::ofstream(junk) << "not an elf";
  got = load_elf_decoder(junk);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, DeviceLogDecoderErrorKind::ParseElf);
  EXPECT_TRUE(got.error().message().starts_with("failed to parse ELF: ")) << got.error().message();

  got = load_elf_decoder(test::fixture("VERSION_5"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "failed to parse ELF: unsupported defmt version \"5\"");

  // A valid ELF without defmt data is an error at this level, although Table::from_elf reports it
  // as a success without a table.
  got = load_elf_decoder("/proc/self/exe");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "ELF file does not contain defmt data");
}

}  // namespace
}  // namespace device_log_decoder_test
}  // namespace zarn::sdk::log
