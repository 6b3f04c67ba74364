#include "zarn/doctor/log/discovery.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace zarn::doctor {
namespace log_discovery_test {  // its own names in the unity unit it shares
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using test::TempDir;

std::vector<std::string> names(const std::vector<LogFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.file_name);
  return out;
}

struct Fixture {
  TempDir dir;
  Fixture() {
    for (const char* name :
         {"sdk_2024-05-01.log",   "my_tool_2024-05-01.log", "cli_2024-05-01.tar.gz", "cli_2024-5-1.log",
          "SDK_2024-05-01.log",   "device_2024-05-01.bin",  "device_2024-05-01.log", "cli_2024-05-01.jsonl",
          "cli_2024-05-01.a",     "verude_2024-05-03.log",  "stderr_2024-05-02.log", "cli_2024-04-30.jsonl",
          "cli_2024-05-04.jsonl", "cli_2024-02-30.jsonl",   "_2024-05-01.log",       "cli_2024-05-01.",
          "cli2024-05-01.log",    "Zeta_2024-05-01.log",    "alpha_2024-05-01.log",  "cli_2024-05-02"})
      test::write_file(dir / name, "x");
    fs::create_directory(dir / "cli_2024-05-01.d");
    fs::create_symlink(dir / "sdk_2024-05-01.log", dir / "sdk_2024-05-02.log");
    test::write_file(dir / "cli_2024-05-02.\xff", "not UTF-8");
  }
  LogDiscoveryOptions options() const { return {dir.path(), 2024y / May / 1, 2024y / May / 3, std::nullopt}; }
};

TEST(LogDiscovery, FindsTheDatedFilesOfTheRangeInDateSourceAndNameOrder) {
  Fixture fx;
  auto files = discover_log_files(fx.options());
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_EQ(names(*files),
            (std::vector<std::string>{"device_2024-05-01.bin", "device_2024-05-01.log", "sdk_2024-05-01.log",
                                      "cli_2024-05-01.a", "cli_2024-05-01.jsonl", "SDK_2024-05-01.log",
                                      "Zeta_2024-05-01.log", "alpha_2024-05-01.log", "my_tool_2024-05-01.log",
                                      "stderr_2024-05-02.log", "verude_2024-05-03.log"}));
  const LogFile& sdk = (*files)[2];
  EXPECT_EQ(sdk, (LogFile{fx.dir / "sdk_2024-05-01.log", "sdk_2024-05-01.log", "log",
                          LogSource::of(LogSource::Kind::Sdk), 2024y / May / 1, false}));
  EXPECT_TRUE((*files)[0].is_dump);
  EXPECT_FALSE((*files)[1].is_dump);
  EXPECT_EQ((*files)[5].source.kind(), LogSource::Kind::Other);
  EXPECT_EQ((*files)[5].source.text(), "SDK");
  EXPECT_EQ((*files)[8].source.text(), "my_tool");
}

TEST(LogDiscovery, KeepsOnlyTheGivenSources) {
  Fixture fx;
  auto options = fx.options();
  options.sources = {LogSource::of(LogSource::Kind::Cli), LogSource::from_text("my_tool")};
  auto files = discover_log_files(options);
  ASSERT_TRUE(files);
  EXPECT_EQ(names(*files),
            (std::vector<std::string>{"cli_2024-05-01.a", "cli_2024-05-01.jsonl", "my_tool_2024-05-01.log"}));
}

TEST(LogDiscovery, AMissingDirectoryIsAnError) {
  TempDir tmp;
  auto files = discover_log_files({tmp / "missing", 2024y / May / 1, 2024y / May / 1, std::nullopt});
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().kind, IoErrorKind::NotFound);
  EXPECT_NE(files.error().message.find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace log_discovery_test
}  // namespace zarn::doctor
