/*
 * Builds the terminal text of four report records, one human_text overload per record type. The
 * overloads return a string and print nothing; report::emit picks one by the record's type. They
 * share one pattern: a headline or label first, then, except for a single value, tables whose row
 * cells match the header by position.
 */
#include "report/device.hpp"

#include <algorithm>

#include "console/style.hpp"
#include "report/text.hpp"

namespace zarn::cli::report {

using console::cell;
using console::cell_or_dash;

std::string human_text(const DeviceListReport& r) {
  std::string out = "found " + std::to_string(r.devices.size()) + " device(s)";
  // With no devices the text is just "found 0 device(s)", with neither a table nor the ping hint.
  if (r.devices.empty()) return out;
  console::Table table = console::new_table();
  table.set_header({cell("SN"), cell("Device Type"), cell("Transport"), cell("USB Port"), cell("IP"), cell("Address")});
  for (const DiscoveredDevice& d : r.devices) {
    table.add_row({cell(d.sn), cell(d.device_type), cell(d.transport), cell_or_dash(d.usb_port), cell_or_dash(d.ip),
                   cell(d.address)});
  }
  return out + "\n" + table_text(table) + "\n💡 run `" + console::style_cyan_bold("zarn ping") +
         "` to get device type and firmware version";
}

std::string human_text(const PingReport& r) {
  const auto failed = [](const PingRow& row) { return row.error.has_value(); };
  // Decided over all rows before the table is built, because one failed row gives the whole table
  // its Error column.
  const bool any_error = std::any_of(r.devices.begin(), r.devices.end(), failed);
  // Counts rows without an error and does not look at status: three rows, one with an error, give
  // "2/3 device(s) ok".
  const auto ok = r.devices.size() - std::count_if(r.devices.begin(), r.devices.end(), failed);
  console::Table table = console::new_table();
  std::vector<console::Cell> header{cell("SN"),        cell("Status"),    cell("Device Type"), cell("Transport"),
                                    cell("IP"),        cell("Data Port"), cell("Firmware")};
  if (any_error) header.push_back(cell("Error"));
  table.set_header(std::move(header));
  for (const PingRow& d : r.devices) {
    // The number becomes optional text so that an absent port stays absent and shows as a dash,
    // while a port of 0 would show as "0".
    const auto port = d.data_port ? std::optional(std::to_string(*d.data_port)) : std::nullopt;
    std::vector<console::Cell> row{cell(d.sn),
                                   console::status_cell(d.status),
                                   cell_or_dash(d.device_type),
                                   cell_or_dash(d.transport),
                                   cell_or_dash(d.device_ip),
                                   cell_or_dash(port),
                                   cell_or_dash(d.firmware_version)};
    // Tests the same flag as the header, so both have eight cells or both have seven; a row
    // without an error gets a dash here.
    if (any_error) row.push_back(cell_or_dash(d.error));
    table.add_row(std::move(row));
  }
  return std::to_string(ok) + "/" + std::to_string(r.devices.size()) + " device(s) ok\n" + table_text(table);
}

std::string human_text(const GetReport& r) {
  // A missing value and a value that compact() gives no text for both end as nullopt, and so share
  // one message.
  const auto text = r.value ? r.value->compact() : std::nullopt;
  if (!text) return r.path + " = <unrecognized value>";
  return r.path + " = " + console::style_cyan(*text);
}

std::string human_text(const ResourceListReport& r) {
  // A false flag gives an empty cell, so the row keeps its three cells.
  const auto mark = [](bool yes) { return cell(yes ? "✓" : ""); };
  console::Table params = console::new_table();
  params.set_header({cell("Param (path)"), cell("GET"), cell("SET")});
  for (const ParamRow& p : r.params) params.add_row({cell(p.path), mark(p.can_get), mark(p.can_set)});
  console::Table topics = console::new_table();
  topics.set_header({cell("Topic (path)"), cell("SUB"), cell("PUB")});
  for (const TopicRow& t : r.topics) topics.add_row({cell(t.path), mark(t.can_sub), mark(t.can_pub)});
  return "device " + console::style_cyan(r.sn) + " — " + std::to_string(r.params.size()) + " param(s), " +
         std::to_string(r.topics.size()) + " topic(s)\n\nParams:\n" + table_text(params) + "\n\nTopics:\n" +
         table_text(topics);
}

}  // namespace zarn::cli::report
