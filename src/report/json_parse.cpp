#include "report/json_parse.hpp"

#include <zarn/nlohmann_json.hpp>

namespace zarn::cli::report {

nlohmann::json parse_json(const std::string& text) { return nlohmann::json::parse(text); }

nlohmann::ordered_json parse_ordered_json(const std::string& text) { return nlohmann::ordered_json::parse(text); }

nlohmann::json parse_json_or_discarded(const std::string& text) { return nlohmann::json::parse(text, nullptr, false); }

nlohmann::ordered_json parse_ordered_json_or_discarded(const std::string& text) {
  return nlohmann::ordered_json::parse(text, nullptr, false);
}

}  // namespace zarn::cli::report
