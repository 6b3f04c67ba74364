#pragma once
// Shared by the param store tests: a fresh HOME per test, and the param file's path and text in it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "log/support.hpp"
#include "params/toml_text.hpp"
#include "zarn/sdk/user/paths.hpp"

namespace zarn::sdk {

// Readable values in failure messages.
inline void PrintTo(const ParamValue& v, std::ostream* os) { *os << to_inline_toml(v); }

}  // namespace zarn::sdk

namespace zarn::sdk::test {

inline std::optional<std::string> read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline ParamTable parse_or_fail(std::string_view text) {
  auto t = read_toml_document(text);
  EXPECT_TRUE(t) << t.error();
  return t ? *t : ParamTable{};
}

// Every test runs with its own home directory.
class HomeTest : public ::testing::Test {
 protected:
  std::filesystem::path param_file(std::string_view user, std::string_view serial) const {
    return *user_params_path(user, serial);
  }
  // Files in the directory of that param file, other than the param file itself.
  std::vector<std::string> leftovers_beside(const std::filesystem::path& file) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path(), ec)) {
      if (e.path() != file) out.push_back(e.path().filename().string());
    }
    return out;
  }

  sdk::log::test::TempDir home_;
  sdk::log::test::ScopedEnv home_env_{"HOME", home_.path().string()};
};

}  // namespace zarn::sdk::test
