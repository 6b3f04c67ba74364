#pragma once
// The param file's text: a TOML document read into a ParamTable, and a ParamTable written as one.

#include <expected>
#include <string>
#include <string_view>

#include "zarn/sdk/params/value.hpp"

namespace zarn::sdk {

// The document's root table; a failure gives the reader's description with its line and column,
// "... (line 2, column 5)".
std::expected<ParamTable, std::string> read_toml_document(std::string_view text);

// Plain values of a table before its sub-tables, keys in ascending byte order, sub-tables as [a.b] headers, arrays
// and tables inside arrays inline, floats in their shortest exact form. Refuses text that is not valid UTF-8,
// which no TOML reader would accept back.
std::expected<std::string, std::string> write_toml_document(const ParamTable& table);

}  // namespace zarn::sdk
