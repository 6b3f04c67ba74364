#include "commands/calib/tactile/output.hpp"

#include <mutex>

#include "console/lines.hpp"

namespace zarn::cli::calib::tactile {

void write_tactile_stderr(std::string_view text) {
  static std::mutex lock;
  const std::scoped_lock held(lock);
  console::write_stderr(text);
}

std::string tactile_header_block(std::string_view title) {
  const std::string rule(60, '=');
  return "\n" + rule + "\n" + std::string(title) + "\n" + rule + "\n";
}

}  // namespace zarn::cli::calib::tactile
