#include "device/session.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "console/lines.hpp"
#include "console/spinner.hpp"
#include "device/device_type.hpp"
#include "device/select.hpp"
#include "zarn/client/discovery/udp_scan.hpp"
#include "zarn/client/manager/zenoh_connect.hpp"
#include "zarn/runtime/log_demotion.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/task_end.hpp"

namespace zarn::cli::device {
namespace {

using Kind = sdk::SdkErrorKind;

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : std::string(sep)) + p;
  return out;
}

// Dropping the last handle runs the SDK's clean-up, which may block: it runs where blocking is allowed and is
// waited for. The failure of that work, if any.
std::optional<std::string> release(DeviceHandle device) {
  auto drop = [d = std::move(device)]() mutable { d.reset(); };
  if (rt::Runtime::current() == nullptr) {
    try {
      drop();
    } catch (const std::exception& e) {
      return std::string(e.what());
    } catch (...) {
      return std::string("unknown failure");
    }
    return std::nullopt;
  }
  const auto joined = *rt::wait_for_end(rt::spawn_blocking(std::move(drop)));  // no time limit: it has ended
  if (!joined) return joined.error().to_string();
  return std::nullopt;
}

struct Chosen {
  ConnectTarget target;
  std::optional<std::string> requested_sn;
};

std::expected<Chosen, Error> choose_target(DeviceManager& manager, const TargetArgs& t) {
  if (t.sn) return Chosen{ConnectTarget::by_sn(*t.sn), *t.sn};
  if (t.address) return Chosen{ConnectTarget::by_address(*t.address), std::nullopt};
  if (t.handedness) {
    auto hand = parse_handedness(*t.handedness);
    if (!hand) return std::unexpected(hand.error());
    return Chosen{ConnectTarget::by_handedness(*hand), std::nullopt};
  }
  auto scanned = manager.aggregate_scan();
  if (!scanned) return std::unexpected(sdk_error(scanned.error()));
  std::vector<std::string> sns;
  for (const auto& d : *scanned) sns.push_back(d.sn);
  if (sns.empty()) return std::unexpected(Error("no device found"));
  if (sns.size() > 1) {
    return std::unexpected(Error("found " + std::to_string(sns.size()) + " devices: " + join(sns, ", ") +
                                 "\nspecify one with --sn (run `zarn devices` for details)"));
  }
  return Chosen{ConnectTarget::by_sn(sns.front()), sns.front()};
}

// Whether a process on this host shares the device at `address`: the scan sees its liveliness token as a shared
// record, of the serial number the device at that address answers with (of any device when it does not answer).
// A scan that fails tells nothing, and counts as shared.
bool shared_on_this_host(DeviceManager& manager, std::string_view address) {
  auto scanned = manager.aggregate_scan();
  if (!scanned) return true;
  std::optional<std::string> sn;
  for (const auto& d : *scanned) {
    if (d.address == address && !d.sn.empty()) sn = d.sn;
  }
  return std::ranges::any_of(*scanned, [&](const ScannedDevice& d) {
    return d.transport == client::TransportKind::Zenoh && (!sn || d.sn == *sn);
  });
}

// A serial number that no search found: which serial, where it was looked for, and where to look next.
Error serial_not_found(const sdk::SdkError& e, const std::string& sn) {
  std::vector<std::string> where;
  for (const auto& i : client::list_local_interfaces()) where.push_back(i.name + " " + i.address);
  const std::string network =
      where.empty() ? "UDP discovery (no network interface is up)" : "UDP discovery on " + join(where, ", ");
  return Error(DeviceFault{e.to_string() + ": no device with serial number " + sn + " answered (searched " + network +
                           ", USB serial ports, and the shared sessions of this user on this host)" +
                           "\n💡 run `zarn devices` to list the devices this host reaches"});
}

Error connect_failure(DeviceManager& manager, const sdk::SdkError& e, const ConnectTarget& target, bool exclusive) {
  // A holder that was seen but does not answer is said as it was seen: the search itself found the device.
  if (e.kind == Kind::DeviceNotFound && !e.text.empty()) return Error(DeviceFault{e.to_string()});
  if (e.kind == Kind::DeviceNotFound && target.kind == ConnectTarget::Kind::Sn) return serial_not_found(e, target.text);
  // A protocol that zarn cannot connect with is the operator's setting, said as wrong input.
  if (e.kind == Kind::InvalidConfig && e.text.starts_with(client::kZenohProtoVariable)) return Error(UsageError{e.text});
  if (e.kind == Kind::SessionAlreadyExists) {
    if (exclusive) {
      const std::string holder = e.text.empty() ? std::string() : "the device is held by " + e.text + "; ";
      return Error(e.to_string() + "\n💡 " + holder +
                   "this operation needs exclusive control of the device; close any other program using it "
                   "(e.g. the host app) and retry");
    }
    if (target.kind == ConnectTarget::Kind::Address && !shared_on_this_host(manager, target.text)) {
      return Error(e.to_string() +
                   "\n💡 no program on this host shares the device: the session is most likely one that a zarn on "
                   "this host left open when it ended; the device drops it at its heartbeat time-out, so wait a few "
                   "seconds and retry");
    }
    if (target.kind == ConnectTarget::Kind::Address) {
      return Error(e.to_string() +
                   "\n💡 the device is in use by another program (e.g. the host app); --address does not support "
                   "shared access — use --sn or no target instead");
    }
  }
  // An --address that is no address is the operator's typo: said plainly, as wrong input.
  if (target.kind == ConnectTarget::Kind::Address && e.kind == Kind::InvalidConfig &&
      e.text.starts_with("invalid address ")) {
    return Error(UsageError{e.text});
  }
  // A transport's failure ("Connection refused") says nothing of where it tried to go.
  const bool about_the_text = e.kind == Kind::InvalidConfig || e.kind == Kind::UnsupportedOperation;
  if (target.kind == ConnectTarget::Kind::Address && !about_the_text) {
    return sdk_error(e).context("cannot connect to " + target.text);
  }
  return sdk_error(e);
}

std::string hex2(std::uint8_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return {kDigits[v >> 4], kDigits[v & 0xF]};
}

console::Spinner verb_spinner(OutputMode mode, const TargetArgs& target, std::string_view verb) {
  std::string message = std::string(verb) + " (" + describe_target(target) + ")...";
  // A serial number may take a search of every road: the time it has taken shows that it goes on.
  if (target.sn) return console::new_timed_spinner(is_machine(mode), std::move(message));
  return console::new_spinner_string(is_machine(mode), std::move(message));
}

std::expected<DeviceHandle, Error> with_spinner(const DeviceContext& ctx, const TargetArgs& target,
                                                std::string_view label, bool exclusive, std::string_view verb) {
  auto spinner = verb_spinner(ctx.mode, target, verb);
  auto device = connect_device_target(ctx, target, label, exclusive);
  spinner.finish_and_clear();
  return device;
}

}  // namespace

std::expected<sdk::Handedness, Error> parse_handedness(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c); });
  if (lower == "left" || lower == "l") return sdk::Handedness::Left;
  if (lower == "right" || lower == "r") return sdk::Handedness::Right;
  return std::unexpected(Error("invalid handedness: '" + lower + "' (expected left/right)"));
}

std::expected<DeviceHandle, Error> connect_device_target(const DeviceContext& ctx, const TargetArgs& target,
                                                         std::string_view label, bool exclusive) {
  if (std::getenv(kDisableDeviceIoVar) != nullptr) return std::unexpected(Error("device transport disabled for tests"));
  auto chosen = choose_target(ctx.manager, target);
  if (!chosen) return std::unexpected(chosen.error());
  const std::optional<ConnectOptions> options =
      exclusive ? std::optional(ConnectOptions::exclusive()) : std::nullopt;
  auto device = [&] {
    // A link that fails while connecting is the connect's error, which the command reports itself: its records
    // stay out of the terminal (and in the log).
    const rt::log::Demotion reported({"zarn_client::message::actor"}, rt::log::Level::Info);
    return ctx.manager.connect_target(chosen->target, label, options);
  }();
  if (!device) return std::unexpected(connect_failure(ctx.manager, device.error(), chosen->target, exclusive));
  if (chosen->requested_sn) {
    const std::string got = (*device)->serial_number();
    if (got != *chosen->requested_sn) {
      if (auto d = ctx.manager.disconnect_device(*device); !d) {
        console::print_warning("disconnect failed: " + d.error().to_string());
      }
      release(std::move(*device));
      return std::unexpected(Error("connected to wrong device: requested sn=" + *chosen->requested_sn +
                                   ", got sn=" + got +
                                   "\n💡 multiple devices may share one address (run `zarn devices` to check); the "
                                   "scan entry for the requested SN may be stale"));
    }
  }
  return std::move(*device);
}

std::expected<DeviceHandle, Error> connect_device(const DeviceContext& ctx, const TargetArgs& target,
                                                  std::string_view label) {
  return connect_device_target(ctx, target, label, false);
}

console::Spinner connecting_spinner(OutputMode mode, const TargetArgs& target) {
  return verb_spinner(mode, target, "connecting");
}

std::expected<DeviceHandle, Error> connect_with_spinner(const DeviceContext& ctx, const TargetArgs& target,
                                                        std::string_view label) {
  return with_spinner(ctx, target, label, false, "connecting");
}

std::expected<DeviceHandle, Error> connect_exclusive_with_spinner(const DeviceContext& ctx, const TargetArgs& target,
                                                                  std::string_view label) {
  return with_spinner(ctx, target, label, true, "connecting exclusively");
}

std::expected<DeviceHandle, Error> attach_teleop_endpoint(DeviceManager& manager, std::string_view sn,
                                                          std::string_view label, std::uint8_t expected_type) {
  auto device = manager.connect_target(ConnectTarget::by_sn(std::string(sn)), label, ConnectOptions::attach());
  if (!device) {
    const auto& e = device.error();
    const bool not_shared =
        e.kind == Kind::DeviceNotFound ||
        (e.kind == Kind::Internal && e.text.find("Failed to get Zenoh capabilities") != std::string::npos &&
         e.text.find("No reply from Zenoh queryable") != std::string::npos);
    if (!not_shared) return std::unexpected(sdk_error(e));
    return std::unexpected(Error("no active teleoperation session found for " +
                                 std::string(device_type_display_word(expected_type)) + " " + std::string(sn) +
                                 "\nhint: start teleoperation first and make sure device sharing is enabled"));
  }
  const std::string got_sn = (*device)->serial_number();
  const std::uint8_t got_type = (*device)->device_type_code();
  if (got_sn != sn || got_type != expected_type) {
    (void)manager.disconnect_by_name(label);
    release(std::move(*device));
    return std::unexpected(Error("attached device does not match the requested teleoperation endpoint: requested sn=" +
                                 std::string(sn) + " type=0x" + hex2(expected_type) + ", got sn=" + got_sn +
                                 " type=0x" + hex2(got_type)));
  }
  return std::move(*device);
}

void close_device_session(DeviceManager& manager, DeviceHandle device) {
  if (auto d = manager.disconnect_device(device); !d) {
    console::print_warning("disconnect failed: " + d.error().to_string());
  }
  if (auto failed = release(std::move(device))) console::print_warning("device cleanup failed: " + *failed);
}

void close_device_session_by_label(DeviceManager& manager, std::string_view label) {
  if (auto d = manager.disconnect_by_name(label); !d) {
    console::print_warning("disconnect failed for " + std::string(label) + ": " + d.error().to_string());
  }
}

void close_device_session_by_label(DeviceManager& manager, std::string_view label, DeviceHandle device) {
  close_device_session_by_label(manager, label);
  if (auto failed = release(std::move(device))) {
    console::print_warning("device cleanup failed for " + std::string(label) + ": " + *failed);
  }
}

}  // namespace zarn::cli::device
