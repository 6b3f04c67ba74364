#pragma once
// Human tables: a full UTF-8 frame, a double line under the bold header, dashed lines between rows, columns
// fitted into the width with cell text wrapped. Off a terminal (or with NO_COLOR) the width is 120 and the
// cells carry no colour.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/style.hpp"

namespace zarn::cli::console {

struct Cell {
  std::string text = {};
  Color fg = {};      // none: plain
  bool bold = false;
};

inline Cell cell(std::string_view text) { return Cell{.text = std::string(text), .fg = {}, .bold = false}; }
// "-" for a missing value.
inline Cell cell_or_dash(const std::optional<std::string>& text) { return cell(text ? std::string_view(*text) : "-"); }

// A status word coloured by the exact word: green "ok", "up to date", "completed", "PASS", "COMPLETE";
// yellow "skipped", "update available", "ahead", "unknown", "partial", "interrupted", "recording",
// "INDETERMINATE", "UNSUPPORTED", "NOT_RUN"; red "failed", "FAIL"; every other word plain.
Cell status_cell(std::string_view word);

inline constexpr std::uint16_t kDefaultTableWidth = 120;

class Table {
 public:
  // `styling`: write cell colours and the bold header. `width`: the columns to fit into.
  Table(bool styling, std::uint16_t width) : styling_(styling), width_(width) {}

  void set_header(std::vector<Cell> header) { header_ = std::move(header); }
  void add_row(std::vector<Cell> row) { rows_.push_back(std::move(row)); }

  // The table's lines, each ending with a newline.
  std::string render() const;

 private:
  bool styling_;
  std::uint16_t width_;
  std::vector<Cell> header_;
  std::vector<std::vector<Cell>> rows_;
};

// A table for standard output: styled and as wide as the terminal when stdout is a terminal and NO_COLOR is
// not set; otherwise plain and 120 columns wide.
Table new_table();

}  // namespace zarn::cli::console
