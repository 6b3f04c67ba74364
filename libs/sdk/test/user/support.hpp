#pragma once
// Shared by the user registry tests: a home of its own, the registry file in it, and an independent reader.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "params/support.hpp"
#include "zarn/sdk/user/paths.hpp"
#include "zarn/sdk/user/registry.hpp"

namespace zarn::sdk::test {

// The output of a shell command, or "" when it fails.
inline std::string command_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  return ::pclose(p) == 0 ? out : std::string();
}

class UserHome : public HomeTest {
 protected:
  static std::filesystem::path registry() { return user_registry_path(); }
  static std::string registry_text() { return read_text(registry()).value_or("<none>"); }
  static void write_registry(std::string_view text) { write_text(registry(), text); }
  static std::vector<std::string> names() {
    std::vector<std::string> out;
    const auto users = list_users().value();
    for (const auto& u : users) out.push_back(u.display_name);
    return out;
  }
};

}  // namespace zarn::sdk::test
