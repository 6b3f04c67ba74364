#pragma once
// Small pieces shared by the human renderings of the report records.

#include <string>

#include "console/table.hpp"

namespace zarn::cli::report {

// The table's lines without the last newline: the emitter, or the next line's break, ends it.
inline std::string table_text(const console::Table& table) {
  std::string out = table.render();
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace zarn::cli::report
