#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "telemetry/serial_digest.hpp"
#include "telemetry/support.hpp"
#include "zarn/sdk/telemetry/context.hpp"

namespace zarn::sdk::telemetry {
namespace serial_digest_test {  // its own names in the unity unit it shares
namespace {

using test::TempDir;

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void write_text(const std::filesystem::path& file, const std::string& text) { std::ofstream(file) << text; }

constexpr const char* kSerial = "ZH2K0001";
// sha256sum of the serial's bytes.
constexpr const char* kDigest = "1356c62848564f5d16c85732b07660535ec19d08e7eb7908453b845b01f56ce0";

// The one line of a file that holds only kSerial: its digest and a 16-digit key, no serial number.
std::string the_line(const std::filesystem::path& file) {
  const auto lines = lines_of(file);
  EXPECT_EQ(lines.size(), 1u);
  return lines.empty() ? "" : lines.front();
}

TEST(SerialDigest, ComputedOnceThenReadFromTheFileAndADamagedLineIsComputedAgain) {
  TempDir dir;
  const auto file = dir.path() / "telemetry" / "serial_digests";
  EXPECT_EQ(serial_digest_hex(kSerial, file), kDigest);
  const std::string line = the_line(file);
  ASSERT_EQ(line.size(), 64u + 1 + 16);
  EXPECT_TRUE(line.starts_with(std::string(kDigest) + " "));
  const std::string key = line.substr(65);

  // What the file says is what a later process reports, without computing.
  const std::string stored(64, 'a');
  write_text(file, stored + " " + key + "\n");
  EXPECT_EQ(serial_digest_hex(kSerial, file), stored);

  // Damaged lines, and a file of the older form that named the serial, are computed again and written anew.
  for (const std::string& damaged : {std::string(63, 'a') + " " + key, std::string(64, 'A') + " " + key,
                                     std::string(63, 'a') + "g " + key, std::string(kDigest) + " " + kSerial}) {
    write_text(file, damaged + "\n");
    EXPECT_EQ(serial_digest_hex(kSerial, file), kDigest) << damaged;
    EXPECT_EQ(lines_of(file), std::vector<std::string>{std::string(kDigest) + " " + key}) << damaged;
  }
}

TEST(SerialDigest, KeepsTheNewestSerialsFirstNeverInClearAndPrivate) {
  TempDir dir;
  const auto file = dir.path() / "serial_digests";
  for (int i = 0; i < 40; ++i) serial_digest_hex("SN" + std::to_string(i), file);
  serial_digest_hex("ZH2 K0001", file);
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 32u);
  EXPECT_TRUE(lines.front().starts_with(sha256_hex("ZH2 K0001") + " "));
  EXPECT_TRUE(lines.back().starts_with(sha256_hex("SN9") + " "));
  std::ifstream in(file);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(text.find("SN"), std::string::npos) << text;
  EXPECT_EQ(text.find("K0001"), std::string::npos) << text;
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Every serial is found again by its key.
  EXPECT_EQ(serial_digest_hex("SN20", file), sha256_hex("SN20"));
  EXPECT_EQ(lines_of(file).size(), 32u);
}

}  // namespace
}  // namespace serial_digest_test
}  // namespace zarn::sdk::telemetry
