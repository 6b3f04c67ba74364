#include "console/emit.hpp"

#include "console/lines.hpp"

namespace zarn::cli::console {

std::expected<void, Error> emit_report(OutputMode mode, const std::function<std::string()>& human,
                                       const std::function<std::expected<std::string, Error>()>& json) {
  std::string text;
  if (mode == OutputMode::Human) {
    text = human();
  } else {
    auto serialised = json();
    if (!serialised) return std::unexpected(std::move(serialised).error());
    text = std::move(*serialised);
  }
  text += '\n';
  return write_report(text);
}

}  // namespace zarn::cli::console
