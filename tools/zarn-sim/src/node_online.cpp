#include "zarn/sim/node_online.hpp"

#include <charconv>

#include "topics.hpp"
#include "zarn/core/postcard.hpp"

namespace zarn::sim {

std::expected<NodeOnlineScript, std::string> parse_node_online_script(std::string_view text) {
  NodeOnlineScript script;
  if (text.empty() || text == "off") return script;
  for (std::string_view rest = text;;) {
    const std::size_t comma = rest.find(',');
    std::string_view step = rest.substr(0, comma);
    if (step == "fail") {
      script.emplace_back(std::nullopt);
    } else {
      int base = 10;
      if (step.starts_with("0x") || step.starts_with("0X")) {
        step.remove_prefix(2);
        base = 16;
      }
      std::uint32_t value = 0;
      const auto [end, ec] = std::from_chars(step.data(), step.data() + step.size(), value, base);
      if (step.empty() || ec != std::errc{} || end != step.data() + step.size()) {
        return std::unexpected("expected a u32 or 'fail', got '" + std::string(rest.substr(0, comma)) + "'");
      }
      script.emplace_back(value);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return script;
}

void set_node_online_script(DeviceModel& model, const NodeOnlineScript& script) {
  std::vector<std::optional<std::vector<std::uint8_t>>> steps;
  for (const auto& step : script) {
    if (!step) {
      steps.emplace_back(std::nullopt);
      continue;
    }
    std::vector<std::uint8_t> bytes;
    core::serialize_postcard(*step, bytes);
    steps.emplace_back(std::move(bytes));
  }
  model.set_read_script(topic::kNodeOnline, std::move(steps));
}

std::size_t node_online_reads(const DeviceModel& model) { return model.scripted_reads(topic::kNodeOnline); }

}  // namespace zarn::sim
