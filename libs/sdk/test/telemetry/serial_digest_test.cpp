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

TEST(SerialDigest, ComputedOnceThenReadFromTheFileAndADamagedLineIsComputedAgain) {
  TempDir dir;
  const auto file = dir.path() / "telemetry" / "serial_digests";
  EXPECT_EQ(serial_digest_hex(kSerial, file), kDigest);
  EXPECT_EQ(lines_of(file), std::vector<std::string>{std::string(kDigest) + " " + kSerial});

  // What the file says is what a later process reports, without computing.
  const std::string stored(64, 'a');
  write_text(file, stored + " " + kSerial + "\n");
  EXPECT_EQ(serial_digest_hex(kSerial, file), stored);

  for (const std::string& damaged : {std::string(63, 'a'), std::string(64, 'A'), std::string(63, 'a') + "g"}) {
    write_text(file, damaged + " " + kSerial + "\n");
    EXPECT_EQ(serial_digest_hex(kSerial, file), kDigest) << damaged;
    EXPECT_EQ(lines_of(file), std::vector<std::string>{std::string(kDigest) + " " + kSerial}) << damaged;
  }
}

TEST(SerialDigest, KeepsTheNewestSerialsFirstAndNeverOneWithASpace) {
  TempDir dir;
  const auto file = dir.path() / "serial_digests";
  for (int i = 0; i < 40; ++i) serial_digest_hex("SN" + std::to_string(i), file);
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 32u);
  EXPECT_EQ(lines.front(), sha256_hex("SN39") + " SN39");
  EXPECT_EQ(lines.back(), sha256_hex("SN8") + " SN8");

  TempDir other;
  const auto untouched = other.path() / "serial_digests";
  EXPECT_EQ(serial_digest_hex("ZH2 K0001", untouched), sha256_hex("ZH2 K0001"));
  EXPECT_EQ(serial_digest_hex("", untouched), sha256_hex(""));
  EXPECT_FALSE(std::filesystem::exists(untouched));
}

}  // namespace
}  // namespace serial_digest_test
}  // namespace zarn::sdk::telemetry
