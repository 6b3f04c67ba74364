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

// f(line) for each "\n"-separated line, without its "\n", until f returns false.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    if (!f(text.substr(0, nl)) || nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace zarn::doctor
