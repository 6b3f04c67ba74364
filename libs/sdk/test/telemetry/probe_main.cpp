// A small program that drives the process-wide telemetry through a list of steps given as arguments, so tests can
// watch a whole process: its switches, files, notice and queue.
//
//   init [--source S] [--version V] [--notice] [--distinct-id X]   set_app_context(telemetry_config_from_env())
//   state                        prints "initialized=0|1 upload=0|1"
//   gate                         prints "gate=0|1,0|1", the two answers of device_telemetry_gate
//   track NAME | async NAME      track_event / track_event_async with {"probe":true}
//   flush
//   register SERIAL MODE|-       registers a glove context whose device mode is MODE (or not known)
//   connect-open SERIAL | handshake-fail TEXT
//   write-loop DIR BYTES         writes queue files of one BYTES-long record for ever, printing "write" before each

#include <zarn/nlohmann_json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "telemetry/queue.hpp"
#include "zarn/sdk/telemetry/events.hpp"
#include "zarn/sdk/telemetry/telemetry.hpp"

namespace t = zarn::sdk::telemetry;

namespace {

int usage(const std::string& what) {
  std::fprintf(stderr, "probe: bad step %s\n", what.c_str());
  return 2;
}

[[noreturn]] void write_loop(const std::string& dir, std::size_t bytes) {
  // Letters that compress poorly, so each write takes a while.
  std::string noise(bytes, '\0');
  std::uint64_t x = 42;
  for (auto& c : noise) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>('A' + x % 58);
  }
  const t::AnalyticsEvent event{"probe.big", "did", noise, "2026-01-01T00:00:00+00:00"};
  for (;;) {
    std::printf("write\n");
    std::fflush(stdout);
    (void)t::write_queue_file(dir, std::span(&event, 1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const nlohmann::ordered_json props = {{"probe", true}};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& step = args[i];
    const auto next = [&]() -> const std::string& {
      static const std::string none;
      return i + 1 < args.size() ? args[++i] : none;
    };
    if (step == "init") {
      auto config = t::telemetry_config_from_env();
      while (i + 1 < args.size() && args[i + 1].starts_with("--")) {
        const std::string option = args[++i];
        if (option == "--notice") config.show_privacy_notice = true;
        else if (option == "--source") config.source = next();
        else if (option == "--version") config.version = next();
        else if (option == "--distinct-id") config.distinct_id = next();
        else return usage(option);
      }
      t::set_app_context(std::move(config));
    } else if (step == "state") {
      std::printf("initialized=%d upload=%d\n", t::telemetry_initialized() ? 1 : 0,
                  t::telemetry_upload_enabled() ? 1 : 0);
    } else if (step == "gate") {
      const auto gate = t::device_telemetry_gate();
      std::printf("gate=%d,%d\n", gate.engine_initialized ? 1 : 0, gate.device_enabled ? 1 : 0);
    } else if (step == "track") {
      t::track_event(next(), props);
    } else if (step == "async") {
      t::track_event_async(next(), props);
    } else if (step == "flush") {
      t::flush_telemetry();
    } else if (step == "register") {
      const std::string serial = next();
      const std::string mode = next();
      t::DeviceTelemetryContext context;
      context.device_type = 1;
      context.device_side = "left";
      context.firmware_version = "1.2.3";
      context.sn = t::sha256_hex(serial);
      if (mode != "-") {
        context.device_mode_known = true;
        context.device_mode = static_cast<std::uint8_t>(std::stoi(mode));
      }
      t::register_device_context(serial, context);
    } else if (step == "connect-open") {
      t::emit_connect_open(next());
    } else if (step == "handshake-fail") {
      t::emit_handshake_fail({next()}, std::nullopt);
    } else if (step == "write-loop") {
      const std::string dir = next();
      write_loop(dir, std::stoull(next()));
    } else {
      return usage(step);
    }
  }
  std::fflush(stdout);
  return 0;
}
