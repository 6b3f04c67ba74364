#include "console/emit.hpp"

#include <nlohmann/json.hpp>

#include "console/lines.hpp"

namespace zarn::cli::console {

std::string dump_json(const nlohmann::ordered_json& value, OutputMode mode) {
  return mode == OutputMode::Json ? value.dump(2) : value.dump();
}

std::expected<void, Error> emit_report(OutputMode mode, const std::function<std::string()>& human,
                                       const std::function<nlohmann::ordered_json()>& json) {
  std::string text;
  if (mode == OutputMode::Human) {
    text = human();
  } else {
    try {
      text = dump_json(json(), mode);
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(Error(std::string("failed to serialize the report: ") + e.what()));
    }
  }
  text += '\n';
  write_stdout(text);
  return {};
}

}  // namespace zarn::cli::console
