#include "device/select.hpp"

#include <algorithm>
#include <array>

#include "console/style.hpp"
#include "console/terminal.hpp"
#include "console/text_width.hpp"
#include "device/device_type.hpp"

namespace zarn::cli::device {
namespace {

using console::display_width;

enum class Placement : std::uint8_t { Label, Hint };

struct Column {
  std::string_view title;  // empty: the value alone
  std::optional<std::string> DiscoveredDevice::*optional_field;
  std::string DiscoveredDevice::*field;
  Placement placement;

  std::optional<std::string> cell(const DiscoveredDevice& row) const {
    std::optional<std::string> value = optional_field != nullptr ? row.*optional_field : std::optional(row.*field);
    if (!value) return std::nullopt;
    return title.empty() ? *value : std::string(title) + ": " + *value;
  }
};

const std::array<Column, 6> kColumns{{
    {"", nullptr, &DiscoveredDevice::sn, Placement::Label},
    {"", nullptr, &DiscoveredDevice::device_type, Placement::Label},
    {"IP", &DiscoveredDevice::ip, nullptr, Placement::Label},
    {"Transport", nullptr, &DiscoveredDevice::transport, Placement::Hint},
    {"USB Port", &DiscoveredDevice::usb_port, nullptr, Placement::Hint},
    {"Address", nullptr, &DiscoveredDevice::address, Placement::Hint},
}};

constexpr console::Style kHintStyle{.attributes = console::kDim, .stream = console::Stream::Stderr};
constexpr console::Style kRadioStyle{.fg = console::Color::basic(console::BasicColor::Green, true),
                                     .stream = console::Stream::Stderr};

std::string pad(std::string text, std::size_t width) {
  const std::size_t w = display_width(text);
  if (w < width) text.append(width - w, ' ');
  return text;
}

// Word-wrapped only when it does not fit, so that the label's column padding survives.
std::vector<std::string> fit(std::string_view text, std::size_t width) {
  if (display_width(text) <= width) return {std::string(text)};
  return console::wrap_text(text, width);
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The list's look while select_device runs: the entry under the cursor in a box, the extra entry as usual.
class DeviceSelectTheme final : public console::SelectTheme {
 public:
  explicit DeviceSelectTheme(std::optional<std::string> extra) : extra_(std::move(extra)) {}

  std::vector<std::string> entry_lines(const console::SelectItem& item, bool under_cursor,
                                       std::size_t width) const override {
    if (!under_cursor || (extra_ && item.label == *extra_)) {
      return SelectTheme::entry_lines(console::SelectItem{.label = item.label, .hint = {}}, under_cursor, width);
    }
    return selection_box(item.label, item.hint, width);
  }

 private:
  std::optional<std::string> extra_;
};


}  // namespace

std::string_view transport_name(client::TransportKind kind) {
  switch (kind) {
    case client::TransportKind::Usb: return "Usb";
    case client::TransportKind::Udp: return "Udp";
    case client::TransportKind::Zenoh: return "Zenoh";
    case client::TransportKind::CppNative: return "CppNative";
  }
  return "Usb";
}

DiscoveredDevice to_row(const ScannedDevice& s) {
  return DiscoveredDevice{.sn = s.sn,
                          .device_type = std::string(device_type_name_for_sn(s.sn)),
                          .transport = std::string(transport_name(s.transport)),
                          .address = s.address,
                          .usb_port = s.usb_port,
                          .ip = s.ip};
}

std::expected<std::vector<DiscoveredDevice>, Error> scan_devices(DeviceScanner& scanner) {
  auto scanned = scanner.aggregate_scan();
  if (!scanned) return std::unexpected(sdk_error(scanned.error()));
  std::vector<DiscoveredDevice> rows;
  rows.reserve(scanned->size());
  for (const auto& s : *scanned) rows.push_back(to_row(s));
  return rows;
}

std::vector<RowText> build_device_rows(std::span<const DiscoveredDevice> rows, bool hide_hints) {
  std::array<std::size_t, kColumns.size()> widths{};
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < kColumns.size(); ++c) {
      if (kColumns[c].placement != Placement::Label) continue;
      if (auto text = kColumns[c].cell(row)) widths[c] = std::max(widths[c], display_width(*text));
    }
  }
  std::vector<RowText> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    std::vector<std::pair<std::size_t, std::string>> labels;
    std::string hint;
    for (std::size_t c = 0; c < kColumns.size(); ++c) {
      auto text = kColumns[c].cell(row);
      if (!text) continue;
      if (kColumns[c].placement == Placement::Label) {
        labels.emplace_back(c, std::move(*text));
      } else if (!hide_hints) {
        hint += (hint.empty() ? "" : "\n") + *text;
      }
    }
    std::string label;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      const bool last = i + 1 == labels.size();
      if (i > 0) label += "  ";
      label += last ? labels[i].second : pad(labels[i].second, widths[labels[i].first]);
    }
    out.push_back(RowText{.label = std::move(label), .hint = std::move(hint)});
  }
  return out;
}

std::vector<std::string> selection_box(std::string_view label, std::string_view hint, std::size_t width) {
  static constexpr std::string_view kRadio = "●";
  const std::size_t avail = std::max<std::size_t>(width, 5);
  std::vector<std::string> hint_lines;
  if (!hint.empty()) {
    std::size_t start = 0;
    for (;;) {
      const auto nl = hint.find('\n', start);
      hint_lines.emplace_back(hint.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }
  std::size_t content = display_width(label) + 2;
  for (const auto& h : hint_lines) content = std::max(content, display_width(h));
  const std::size_t w = std::min({avail, std::max(std::min<std::size_t>(avail, 32), content + 4), std::size_t{72}});
  const std::size_t text_width = w > 4 ? w - 4 : 1;
  const auto framed = [&](const std::string& text) { return "│ " + pad(text, text_width) + " │"; };

  std::vector<std::string> out{"╭" + repeat("─", w - 2) + "╮"};
  const std::size_t label_width = std::max<std::size_t>(
      text_width > display_width(kRadio) + 1 ? text_width - display_width(kRadio) - 1 : 1, 1);
  const auto label_lines = fit(label, label_width);
  for (std::size_t i = 0; i < label_lines.size(); ++i) {
    // Padding counts display columns, so styled text pads like bare text.
    out.push_back(framed((i == 0 ? console::paint(kRadioStyle, kRadio) + " " : std::string("  ")) + label_lines[i]));
  }
  if (!hint_lines.empty()) {
    out.push_back("├" + repeat("─", w - 2) + "┤");
    for (const auto& h : hint_lines) {
      for (const auto& l : fit(h, text_width)) out.push_back(framed(console::paint(kHintStyle, l)));
    }
  }
  out.push_back("╰" + repeat("─", w - 2) + "╯");
  return out;
}

std::expected<DeviceSelection, Error> select_device(OutputMode mode, std::span<const DiscoveredDevice> rows,
                                                    const SelectOptions& options, const console::PromptIo& io) {
  const bool interactive = console::is_interactive(mode, io);
  if (rows.empty()) return std::unexpected(Error("no device found"));
  if (rows.size() == 1 && !(interactive && options.extra_item)) {
    return DeviceSelection{.kind = DeviceSelection::Kind::Selected, .device = &rows.front()};
  }
  if (rows.size() > 1 && !interactive) {
    return std::unexpected(Error(
        "multiple devices found; specify one with `--sn <SN>` (run `zarn devices` to inspect available devices)"));
  }
  console::SelectPrompt prompt{.prompt = options.prompt};
  for (auto& text : build_device_rows(rows, options.hide_hints)) {
    prompt.items.push_back(console::SelectItem{.label = std::move(text.label), .hint = std::move(text.hint)});
  }
  if (options.extra_item) prompt.items.push_back(console::SelectItem{.label = *options.extra_item, .hint = {}});
  const DeviceSelectTheme theme(options.extra_item);
  prompt.theme = &theme;

  auto chosen = console::with_select_hint([&] { return console::select(prompt, io); });
  if (!chosen) {
    if (chosen.error().interrupted()) return DeviceSelection{.kind = DeviceSelection::Kind::Cancelled};
    return std::unexpected(Error(chosen.error()).context("failed to select device"));
  }
  if (*chosen < rows.size()) return DeviceSelection{.kind = DeviceSelection::Kind::Selected, .device = &rows[*chosen]};
  return DeviceSelection{.kind = DeviceSelection::Kind::ExtraChosen};
}

void announce_single_device(std::string_view prompt, const DiscoveredDevice& row, const console::PromptIo& io) {
  const auto text = build_device_rows(std::span(&row, 1), false);
  console::write_fd(io.out, console::finished_step(prompt, text.front().label));
}

std::string describe_target(const TargetArgs& t) {
  if (t.sn) return "sn=" + *t.sn;
  if (t.address) return "address=" + *t.address;
  if (t.handedness) return "handedness=" + *t.handedness;
  return "auto";
}

std::string target_label(const TargetArgs& t) {
  if (t.sn) return *t.sn;
  if (t.address) return *t.address;
  if (t.handedness) return "handedness=" + *t.handedness;
  return "(auto)";
}

}  // namespace zarn::cli::device
