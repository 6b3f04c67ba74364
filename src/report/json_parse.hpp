#pragma once
// JSON text read into nlohmann values. The parser is compiled here once: every unit that called the library's
// own parse generated the whole parser again, several seconds of compiling each. The text is a std::string, as
// the callers'; its parser is the one `zarn get` runs, named in cmake/one-shot-functions.txt.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zarn::cli::report {

// As the library's parse of the text: bad text throws its parse_error (a nlohmann::json::exception).
nlohmann::json parse_json(const std::string& text);
nlohmann::ordered_json parse_ordered_json(const std::string& text);

// As its parse without exceptions: bad text gives a discarded value (is_discarded()).
nlohmann::json parse_json_or_discarded(const std::string& text);
nlohmann::ordered_json parse_ordered_json_or_discarded(const std::string& text);

}  // namespace zarn::cli::report
