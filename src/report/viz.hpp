#pragma once
// The start-up report of `viz`: which device is shown and where its viewer can be opened. In the JSON modes it is
// the one thing `viz` writes to standard output, so that a script can read the viewer's address and leave the
// command running until it sends Ctrl+C.

#include <expected>
#include <string>
#include <string_view>

#include "console/output_mode.hpp"
#include "error/error.hpp"
#include "report/fields.hpp"

namespace zarn::cli::report {

struct VizDeviceReport {
  std::string sn = {};
  std::string handedness = {};  // "left" or "right"; a glove whose side stays unknown: "unknown"

  static constexpr auto fields() {
    return core::FieldList{field("sn", &VizDeviceReport::sn), field("handedness", &VizDeviceReport::handedness)};
  }
};

struct VizViewerReport {
  std::string url = {};  // the web viewer's address, which carries the live stream's
  bool lan = false;      // the viewer listens on an address that is not a loopback one

  static constexpr auto fields() {
    return core::FieldList{field("url", &VizViewerReport::url), field("lan", &VizViewerReport::lan)};
  }
};

struct VizStartupReport {
  std::string status = "running";
  VizDeviceReport device = {};
  VizViewerReport viewer = {};

  static constexpr auto fields() {
    using R = VizStartupReport;
    return core::FieldList{field("status", &R::status), field("device", &R::device), field("viewer", &R::viewer)};
  }
};

// Human: "Device: {sn} ({handedness})" and "Viewer: {url}" on standard error (the serial number and the address
// cyan under stderr's colour switch), nothing on standard output. Json / Jsonl: the record, pretty or on one
// line, and a newline on standard output, flushed. A failed write, a closed pipe included, is an error: the
// reader never got the address.
std::expected<void, Error> emit_viz_startup_report(OutputMode mode, std::string_view sn, std::string_view handedness,
                                                   std::string_view url, bool lan);
// The ZH2 form: "right" for a right hand, else "left".
std::expected<void, Error> emit_hand_startup_report(OutputMode mode, std::string_view sn, bool right_hand,
                                                    std::string_view url, bool lan);

}  // namespace zarn::cli::report
