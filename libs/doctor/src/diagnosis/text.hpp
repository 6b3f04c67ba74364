#pragma once
// Small text rules the checks and probes share.

#include <string>
#include <string_view>

namespace zarn::doctor {

// Without ASCII white space at either end.
std::string_view trim(std::string_view text);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool contains(std::string_view text, std::string_view part);

}  // namespace zarn::doctor
