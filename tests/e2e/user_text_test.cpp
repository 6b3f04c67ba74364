// The human texts of `zarn user list` and `zarn user show` over a registry and artefacts on disk, against golden
// files, in two time zones: the dates and times are the local ones.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "zarn_process.hpp"

namespace zarn::e2e {
namespace user_text_test {  // its own names in the unity unit it shares
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

const fs::path kGolden = ZARN_E2E_GOLDEN_DIR;

void write_file(const fs::path& p, std::size_t size, sys_seconds modified) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(size, 'x');
  const timespec when{.tv_sec = modified.time_since_epoch().count(), .tv_nsec = 0};
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

sys_seconds time_at(sys_days day, hours h, minutes m = {}) { return sys_seconds(day + h + m); }

class UserTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path sdk = home_.home() / ".zarn/sdk";
    fs::create_directories(sdk / "users");
    fs::copy_file(kGolden / "user_registry.toml", sdk / "users/registry.toml");
    const fs::path ann = sdk / "users/u_ann";
    constexpr sys_days day = 2026y / March / 1;
    write_file(ann / "models/left_hand.urdf", 1023, time_at(day, 8h, 15min));
    write_file(ann / "models/right_hand.urdf", 1024 * 1024, time_at(day, 20h));
    for (const char* f : {"contact.safetensors", "contact.npz", "contact.json"}) {
      write_file(ann / "tactile/ZG1J0001/model" / f, 4, time_at(day, 0h));
    }
    write_file(ann / "tactile/ZG1J0002/model/contact.npz", 4, time_at(day, 0h));
    fs::create_directories(ann / "params");
    std::ofstream(ann / "params/ZG1J0003.toml") << "[algorithms.tactile_binary]\nsensitivity = 0.5\n";
    write_file(sdk / "users/u_long/models/left_hand.urdf", 1024, time_at(day, 23h, 59min));
  }

  // Each command's output under a heading, as one text.
  std::string texts(const std::string& zone) {
    home_.set_env("TZ", zone);
    std::string all;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"user", "list"}, {"user", "show"}, {"user", "show", "a-name-longer-than-16"}, {"user", "show", "Default"}}) {
      const Outcome r = home_.run(args);
      EXPECT_EQ(r.code, 0) << r.err;
      std::string line = "$ zarn";
      for (const auto& a : args) line += " " + a;
      all += line + "\n" + r.out + "\n";
    }
    return all;
  }

  void check_golden(const std::string& name, const std::string& text) {
    const fs::path path = kGolden / name;
    if (const char* update = std::getenv("ZARN_UPDATE_GOLDEN"); update != nullptr && *update != '\0') {
      std::ofstream(path) << text;
    }
    EXPECT_EQ(text, read_file(path)) << name;
  }

  ZarnHome home_;
};

TEST_F(UserTexts, InUtcAndEightHoursEast) {
  check_golden("user_texts.utc.txt", texts("UTC"));
  check_golden("user_texts.plus8.txt", texts("XYZ-8"));
}

}  // namespace
}  // namespace user_text_test
}  // namespace zarn::e2e
