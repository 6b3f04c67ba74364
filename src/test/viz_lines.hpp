#pragma once
// The viz tests' sink for warnings and progress lines, safe to write from the loop's threads.

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "viz/hand/runtime.hpp"

namespace zarn::cli::viz::test {

struct Lines {
  std::mutex m;
  std::vector<std::string> lines;
  Warn sink() {
    return [this](std::string_view t) {
      std::lock_guard lock(m);
      lines.emplace_back(t);
    };
  }
  std::vector<std::string> all() {
    std::lock_guard lock(m);
    return lines;
  }
  // The lines that start with `prefix`.
  std::size_t count(std::string_view prefix) {
    std::lock_guard lock(m);
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
};

}  // namespace zarn::cli::viz::test
