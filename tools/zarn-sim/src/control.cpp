#include "control.hpp"

#include <charconv>

#include "zarn/sim/fingertip_sensors.hpp"

namespace zarn::sim {
namespace {

template <class T>
bool parse_int(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc{} && end == text.data() + text.size();
}

std::string on_off(std::string_view arg, bool& out) {
  if (arg == "on") out = true;
  else if (arg == "off") out = false;
  else return "error: expected on or off, got '" + std::string(arg) + "'";
  return "ok";
}

}  // namespace

std::string run_control_command(Simulator& sim, std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  const std::size_t space = line.find(' ');
  const std::string_view cmd = line.substr(0, space);
  const std::string_view arg = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);

  Faults f = sim.faults();
  std::string result = "ok";
  if (cmd == "fault") {
    auto rule = parse_reply_rule(arg);
    if (!rule) return "error: " + rule.error();
    f.rules.push_back(std::move(*rule));
  } else if (cmd == "stream-fault") {
    auto rule = parse_stream_rule(arg);
    if (!rule) return "error: " + rule.error();
    f.streams.push_back(std::move(*rule));
  } else if (cmd == "clear") {
    f = Faults{};
  } else if (cmd == "silent") {
    result = on_off(arg, f.silent);
  } else if (cmd == "cache") {
    result = on_off(arg, f.reply_cache);
  } else if (cmd == "disconnect-after") {
    std::uint32_t n = 0;
    if (!parse_int(arg, n)) return "error: expected a count, got '" + std::string(arg) + "'";
    f.disconnect_after = n;
  } else if (cmd == "disconnect") {
    sim.disconnect();
    return "ok";
  } else if (cmd == "emf-degrade") {
    auto how = parse_emf_degrade(arg);
    if (!how) return "error: expected none, cut50, nan-channel or zero-feedback, got '" + std::string(arg) + "'";
    sim.set_emf_degrade(*how);
    return "ok";
  } else if (cmd == "fingertip") {
    auto sensors = fitted_fingertip_sensors(sim.model());
    if (!sensors) return "error: no fingertip sensors are fitted (start with --fingertip on)";
    return sensors->apply(arg);
  } else if (cmd == "skew") {
    std::int64_t us = 0;
    if (!parse_int(arg, us)) return "error: expected microseconds, got '" + std::string(arg) + "'";
    sim.model().set_clock_skew_us(us);
    return "ok";
  } else {
    return "error: unknown command '" + std::string(cmd) + "'";
  }
  if (result == "ok") sim.set_faults(std::move(f));
  return result;
}

}  // namespace zarn::sim
