/*
 * Turns a snapshot into indented JSON text through the field lists its types declare, and returns
 * a JSON exception as an Error.
 */
#include "commands/logs/dump/snapshot.hpp"

#include "report/json_writer.hpp"

namespace zarn::cli::logs {

std::expected<std::string, Error> serialize_hand2_snapshot(const ZarnHand2Snapshot& snapshot) {
  try {
    return report::json_writer::json_of(snapshot).dump(2);
  } catch (const report::json_writer::Json::exception& e) {
    return std::unexpected(Error(std::string("failed to serialize snapshot: ") + e.what()));
  }
}

}  // namespace zarn::cli::logs
