#pragma once
// Emitting a report record: `report::emit(mode, record)` prints it by the one rule of console::emit_report,
// its human text from the record's `human_text` overload and its JSON from the record's declared fields.
// Records whose human text the command renders itself (the user views, `user show`) pass that text in.

#include <expected>
#include <string>

#include "console/emit.hpp"
#include "console/output_mode.hpp"
#include "error/error.hpp"
#include "report/json_value.hpp"

namespace zarn::cli::report {

// The record's JSON text: pretty (two-space indentation) for Json, compact for the other modes. A value that
// cannot be written (text that is not UTF-8) is an error. Instantiated for every record in report/json.cpp (the
// version report in app/version_report.cpp).
template <class R>
std::expected<std::string, Error> json_text(const R& record, OutputMode mode);
// The record as a JSON value, with the same keys, order and omissions as its text.
template <class R>
JsonValue json_value(const R& record);

template <class R>
std::expected<void, Error> emit(OutputMode mode, const R& record) {
  return console::emit_report(
      mode, [&] { return human_text(record); }, [&] { return json_text(record, mode); });
}

template <class R>
std::expected<void, Error> emit(OutputMode mode, const R& record, const std::function<std::string()>& human) {
  return console::emit_report(mode, human, [&] { return json_text(record, mode); });
}

}  // namespace zarn::cli::report
