#pragma once
// The human text of the doctor's reports: the check trees, the default checkup's sections, the active item's
// verdict with its finger table, and the item list.

#include <string>
#include <string_view>

#include "commands/doctor/default_item.hpp"
#include "report/doctor.hpp"

namespace zarn::cli::doctor {

// One check line and the lines of the children it shows, appended to `out`.
void render_check_item(const report::CheckNode& item, std::string_view prefix, bool last, std::size_t depth,
                       bool verbose, std::string& out);

// The host checks under "══════ Environment ══════", then one heading and tree per device section; it ends with
// one line break.
std::string doctor_report_text(const DefaultItemResult& result, bool verbose);
std::string item_report_text(const report::ItemReport& report);
std::string item_list_text(const report::ItemListReport& report);

}  // namespace zarn::cli::doctor
