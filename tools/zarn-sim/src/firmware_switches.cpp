// The firmware side's switches: one table, which the parser walks and --help prints.
#include <functional>

#include "number_text.hpp"
#include "zarn/sim/firmware.hpp"

namespace zarn::sim {
namespace {

using Ms = std::chrono::milliseconds;

// "1,0,4": health codes, one per read.
std::optional<std::vector<std::uint8_t>> codes(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Each pass cuts one code off the front of rest: "6,0,4" gives 6 and leaves "0,4", then 0 and
  // "4", where no comma is left and {6, 0, 4} is returned. One bad code refuses the whole list, so
  // a caller does not get a half-read one.
  for (std::string_view rest = text;;) {
    const std::size_t comma = rest.find(',');
    // Without a comma this is substr(0, npos), the whole rest, so the last code needs no case of
    // its own.
    auto code = parse_number<std::uint8_t>(rest.substr(0, comma));
    if (!code) return std::nullopt;
    out.push_back(*code);
    if (comma == std::string_view::npos) return out;
    rest = rest.substr(comma + 1);
  }
}

// Joins the words --help prints to the setter that acts on them. text.value also decides the
// syntax: when it is empty the switch is a bare flag, otherwise it names the value that must
// follow the '='.
struct Entry {
  FirmwareSwitch text;
  // Sets what the switch sets from its value; false when the value is bad.
  std::function<bool(std::string_view, FirmwareFaults&, FirmwareTimings&)> set;
};

// Makes a setter for a field that can be dereferenced, such as an optional number. The field's own
// type picks the type to parse.
template <class T>
auto to_number(T FirmwareFaults::*field) {
  return [field](std::string_view v, FirmwareFaults& f, FirmwareTimings&) {
    // Dereferencing the member inside decltype only names its type, nothing is read, so an empty
    // optional is fine here. A bad number leaves the field as it was.
    auto n = parse_number<std::remove_cvref_t<decltype(*(f.*field))>>(v);
    if (n) f.*field = *n;
    return n.has_value();
  };
}

// The bitmaps are plain 32-bit fields with nothing to dereference, so to_number cannot take them.
auto to_bitmap(std::uint32_t FirmwareFaults::*field) {
  return [field](std::string_view v, FirmwareFaults& f, FirmwareTimings&) {
    auto n = parse_number<std::uint32_t>(v);
    if (n) f.*field = *n;
    return n.has_value();
  };
}

auto to_flag(bool FirmwareFaults::*field) {
  // The assignment yields true, which is also the setter's answer, so a flag cannot fail. The
  // value is ignored because apply_firmware_switch has already refused one. A switch can set a
  // flag but not clear it.
  return [field](std::string_view, FirmwareFaults& f, FirmwareTimings&) { return f.*field = true; };
}

// A good list replaces the field's earlier one as a whole; giving the switch twice does not
// append.
auto to_codes(std::vector<std::uint8_t> FirmwareFaults::*field) {
  return [field](std::string_view v, FirmwareFaults& f, FirmwareTimings&) {
    auto c = codes(v);
    if (c) f.*field = std::move(*c);
    return c.has_value();
  };
}

// Parses a whole count of milliseconds into 32 bits. Zero is useful: percent() in
// firmware_upgrade.cpp takes a zero duration as finished, so erase-ms=0 ends the erase at the
// first tick that looks at it.
auto to_ms(Ms FirmwareTimings::*field) {
  return [field](std::string_view v, FirmwareFaults&, FirmwareTimings& t) {
    auto n = parse_number<std::uint32_t>(v);
    if (n) t.*field = Ms(*n);
    return n.has_value();
  };
}

// Built on the first call and kept until the program ends, so references to it stay valid. A new
// switch needs one row here, and the order of the rows is the order firmware_switches() hands out.
// The defaults in the help texts are literals, not read from FirmwareTimings, so the two must be
// changed together.
const std::vector<Entry>& table() {
  static const std::vector<Entry> entries = {
      {{"erase-ms", "N", "how long the erase runs (default 300)"}, to_ms(&FirmwareTimings::erase)},
      {{"write-ms", "N", "how long writing and verifying the image takes (default 300)"},
       to_ms(&FirmwareTimings::write)},
      {{"rebooting-ms", "N", "how long Rebooting shows before the power goes (default 100)"},
       to_ms(&FirmwareTimings::rebooting)},
      {{"reboot-ms", "N", "how long a reboot keeps the links closed and discovery silent (default 1000)"},
       to_ms(&FirmwareTimings::reboot)},
      {{"erase-drop-ms", "N", "how long an erase-drops-session erase keeps the links closed (default 500)"},
       to_ms(&FirmwareTimings::erase_drop)},
      {{"slave-step-ms", "N", "ZH2: how long one node takes to upgrade or switch (default 30)"},
       to_ms(&FirmwareTimings::slave_step)},
      {{"node-offline-ms", "N", "ZH2: how long a switched node is away from node_online (default 200)"},
       to_ms(&FirmwareTimings::node_offline)},
      {{"health-settle-ms", "N", "ZH2: how long health_status reads 0 after a boot (default 300)"},
       to_ms(&FirmwareTimings::health_settle)},
      {{"lose-block", "K", "block K (from 0) is acknowledged but not stored; verification fails, code 2"},
       to_number(&FirmwareFaults::lose_block)},
      {{"corrupt-block", "K", "block K is stored with one byte flipped; verification fails, code 2"},
       to_number(&FirmwareFaults::corrupt_block)},
      {{"drop-block-reply", "K", "block K is stored but its reply is lost, once"},
       to_number(&FirmwareFaults::drop_block_reply)},
      {{"power-loss-at", "N", "power is lost when the chunk holding image byte N arrives; back on the old slot, Idle"},
       to_number(&FirmwareFaults::power_loss_at)},
      {{"power-loss-writing", "", "power is lost while the image is written; back on the old slot, Idle"},
       to_flag(&FirmwareFaults::power_loss_writing)},
      {{"bad-image", "", "verification refuses whatever image came; Failed, code 2"},
       to_flag(&FirmwareFaults::bad_image)},
      {{"reboot-never-returns", "", "the reboot after an upgrade never comes back"},
       to_flag(&FirmwareFaults::reboot_never_returns)},
      {{"erase-drops-session", "", "the links go away for erase-drop-ms during the erase, which goes on to Ready"},
       to_flag(&FirmwareFaults::erase_drops_session)},
      {{"erase-fails", "", "the erase fails; Failed, code 9"}, to_flag(&FirmwareFaults::erase_fails)},
      {{"erase-never-ready", "", "the erase never reaches Ready"}, to_flag(&FirmwareFaults::erase_never_ready)},
      {{"idle-after-last", "", "the device drops the upgrade once the last chunk is in and reports Idle"},
       to_flag(&FirmwareFaults::idle_after_last)},
      {{"silent-after-last", "", "no upgrade_status answers after the last chunk, then a reboot on the old slot"},
       to_flag(&FirmwareFaults::silent_after_last)},
      {{"stuck-upgrading", "", "the device stays in Upgrading"}, to_flag(&FirmwareFaults::stuck_upgrading)},
      {{"completed-without-reboot", "", "the device reports Completed and switches nothing"},
       to_flag(&FirmwareFaults::completed_without_reboot)},
      {{"hardware-after-reboot", "X.Y.Z", "the device comes back from a reboot with this hardware version"},
       [](std::string_view v, FirmwareFaults& f, FirmwareTimings&) {
         // The one value that is a version, so its setter stands here in place. Like the others it
         // writes the field after a good parse and otherwise leaves it alone.
         auto version = parse_version(v);
         if (version) f.hardware_after_reboot = *version;
         return version.has_value();
       }},
      {{"nodes-offline", "BITMAP", "ZH2: these nodes are missing from node_online"},
       to_bitmap(&FirmwareFaults::nodes_offline)},
      {{"refuse-target", "", "ZH2: the bundle target is answered \"nok\" and the status fails, code 13"},
       to_flag(&FirmwareFaults::refuse_target)},
      {{"failing-nodes", "BITMAP", "ZH2: these nodes fail the bundle upgrade; Failed, code 12, 0xF0 records"},
       to_bitmap(&FirmwareFaults::failing_nodes)},
      {{"health-before", "CODES", "ZH2: health_status reads before the master restart, e.g. 0,0,1 (the last repeats)"},
       to_codes(&FirmwareFaults::health_before)},
      {{"health-after", "CODES", "ZH2: health_status reads after the master restart, e.g. 6,0,4 (the last repeats; 6 and 7 restart the hand again)"},
       to_codes(&FirmwareFaults::health_after)},
      {{"rollback-failing-nodes", "BITMAP", "ZH2: these nodes fail the slave rollback; global state 4"},
       to_bitmap(&FirmwareFaults::rollback_failing_nodes)},
      {{"nodes-stay-offline", "", "ZH2: switched nodes never come back to node_online"},
       to_flag(&FirmwareFaults::nodes_stay_offline)},
      {{"restart-without-switch", "", "ZH2: the master restart comes back on the same slot"},
       to_flag(&FirmwareFaults::restart_without_switch)},
      {{"restart-never-returns", "", "ZH2: the master restart never comes back"},
       to_flag(&FirmwareFaults::restart_never_returns)},
      {{"rollback-fails-unreported", "", "ZH2: the slave rollback ends in global state 4 without any 0xF0 record"},
       to_flag(&FirmwareFaults::rollback_fails_unreported)},
      {{"master-detail-lost-after-restart", "", "ZH2: master_version_detail is not answered after the master restart"},
       to_flag(&FirmwareFaults::master_detail_lost_after_restart)},
  };
  return entries;
}

}  // namespace

// The rows of the table without their setters, in table order, for printing.
std::span<const FirmwareSwitch> firmware_switches() {
  // A span needs the texts side by side, and in the table a setter lies between them, so they are
  // copied out once. The copy is static because the span returned below only points into it.
  static const std::vector<FirmwareSwitch> texts = [] {
    std::vector<FirmwareSwitch> out;
    for (const Entry& e : table()) out.push_back(e.text);
    return out;
  }();
  return texts;
}

// Applies one "name" or "name=value" to the faults or the timings. Errors come back as text ready
// to show, and on an error neither struct is changed, because the setters write after a successful
// parse.
std::expected<void, std::string> apply_firmware_switch(std::string_view text, FirmwareFaults& faults,
                                                       FirmwareTimings& timings) {
  const std::size_t eq = text.find('=');
  const std::string_view name = text.substr(0, eq);
  // The test for npos is needed: npos + 1 wraps to 0, and substr(0) would pass the switch's own
  // name off as its value.
  const std::string_view value = eq == std::string_view::npos ? std::string_view{} : text.substr(eq + 1);
  for (const Entry& e : table()) {
    if (e.text.name != name) continue;
    // Both sides must agree on whether there is a value. "bad-image=1" and even "bad-image=" are
    // refused as taking none, and "erase-ms" as needing =N. "erase-ms=" passes here, and its empty
    // value is left to the setter.
    if (e.text.value.empty() != (eq == std::string_view::npos)) {
      return std::unexpected(e.text.value.empty() ? "upgrade switch '" + std::string(name) + "' takes no value"
                                                  : "upgrade switch '" + std::string(name) + "' needs =" +
                                                        std::string(e.text.value));
    }
    // Flags cannot get in here, so text.value is not empty and the message reads like "expected N,
    // got 'abc'".
    if (!e.set(value, faults, timings)) {
      return std::unexpected("upgrade switch '" + std::string(name) + "': expected " + std::string(e.text.value) +
                             ", got '" + std::string(value) + "'");
    }
    return {};
  }
  return std::unexpected("unknown upgrade switch '" + std::string(name) + "'");
}

}  // namespace zarn::sim
