#pragma once
// Shared by the front-end tests: a fixed build identity and argument splitting.

#include <sstream>
#include <string>
#include <vector>

#include "build_info.hpp"

namespace zarn::cli::test {

inline const BuildInfo kBuild{
    .version = "2026.10.26",
    .commit = "0123456789abcdef0123456789abcdef01234567",
    .target = "x86_64-unknown-linux-gnu",
    .profile = "release",
    .docs_url = "https://docs.example.invalid",
    .install_host = "https://get.example.invalid",
};

// "zarn" followed by the blank-separated words of `line`.
inline std::vector<std::string> argv_of(const std::string& line) {
  std::vector<std::string> out{"zarn"};
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace zarn::cli::test
