#pragma once
// JSON text read into nlohmann values. The parser is compiled here once: every unit that called the library's
// own parse generated the whole parser again, several seconds of compiling each.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zarn::cli::report {

// As the library's parse of the text: bad text throws its parse_error (a nlohmann::json::exception).
nlohmann::json parse_json(std::string_view text);
nlohmann::ordered_json parse_ordered_json(std::string_view text);

// As its parse without exceptions: bad text gives a discarded value (is_discarded()).
nlohmann::json parse_json_or_discarded(std::string_view text);
nlohmann::ordered_json parse_ordered_json_or_discarded(std::string_view text);

}  // namespace zarn::cli::report
