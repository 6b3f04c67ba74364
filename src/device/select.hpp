#pragma once
// The front end's rows of discovered devices, their labels in a selection list, and the choice of one row.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/output_mode.hpp"
#include "console/prompt.hpp"
#include "device/manager.hpp"
#include "error/error.hpp"
#include "grammar/cli.hpp"
#include "report/device.hpp"

namespace zarn::cli::device {

using report::DiscoveredDevice;

// "Usb", "Udp", "Zenoh" or "CppNative".
std::string_view transport_name(client::TransportKind kind);
// The row of one scanned device; its type comes from the serial number's model code.
DiscoveredDevice to_row(const ScannedDevice& scanned);
// One aggregate scan, in scan order; a scan failure is the SDK error.
std::expected<std::vector<DiscoveredDevice>, Error> scan_devices(DeviceScanner& scanner);

struct SelectOptions {
  std::string prompt = {};
  std::optional<std::string> extra_item = {};  // one more entry that selects no device, e.g. "Exit"
  bool hide_hints = false;
};

struct DeviceSelection {
  enum class Kind : std::uint8_t { Selected, ExtraChosen, Cancelled };
  Kind kind = Kind::Cancelled;
  const DiscoveredDevice* device = nullptr;  // one of the given rows when Selected
};

// No rows: "no device found". One row: taken without asking unless the run is interactive and an extra entry
// is offered. Several rows: the list when interactive, otherwise the error asking for --sn. Escape or Ctrl+C
// in the list is Cancelled; another prompt failure comes back with the context "failed to select device".
std::expected<DeviceSelection, Error> select_device(OutputMode mode, std::span<const DiscoveredDevice> rows,
                                                    const SelectOptions& options,
                                                    const console::PromptIo& io = {});

struct RowText {
  std::string label;
  std::string hint;  // lines such as "Transport: Usb", joined by line breaks
};
// Labels: sn, type and "IP: ..." in columns padded over all rows, the last present cell unpadded.
std::vector<RowText> build_device_rows(std::span<const DiscoveredDevice> rows, bool hide_hints);

// The box the list draws around the entry under its cursor, for `width` columns after the list's bar.
std::vector<std::string> selection_box(std::string_view label, std::string_view hint, std::size_t width);

// Writes, as a finished prompt step on standard error, the prompt and the label of the only candidate.
void announce_single_device(std::string_view prompt, const DiscoveredDevice& row, const console::PromptIo& io = {});

// "sn=...", "address=...", "handedness=..." or "auto".
std::string describe_target(const TargetArgs& target);
// The serial number, the address, "handedness=..." or "(auto)".
std::string target_label(const TargetArgs& target);

}  // namespace zarn::cli::device
