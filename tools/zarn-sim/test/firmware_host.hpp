#pragma once
// A host that drives the firmware side over the wire, for the tests: it upgrades, follows the status, waits for
// the device to come back from a reboot and reads the identity again.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stream_host.hpp"
#include "zarn/core/schemas/upgrade.hpp"
#include "zarn/sim/firmware.hpp"
#include "zarn/sim/firmware_image.hpp"

namespace zarn::sim::test {

using UpgradeStatus = core::schemas::UpgradeStatusResponse;
using core::schemas::UpgradeStateInner;

struct FirmwareHost {
  // A fresh simulator of that type with its firmware side, these switches applied, and a session on it.
  explicit FirmwareHost(DeviceType type, const std::vector<std::string>& switches = {},
                        FirmwareSetup setup = {});

  Session s;
  std::shared_ptr<FirmwareSide> fw;

  // A request with a short wait: a device that is off must not hold the test for a second per request.
  std::optional<WireFrame> get(std::string_view path);
  // The reply's status; none when no reply came.
  std::optional<std::uint16_t> set(std::string_view path, const Bytes& value);
  // The SET reply's body after its status and version bytes.
  std::optional<Bytes> set_body(std::string_view path, const Bytes& value);
  // The value of a GET with status 0.
  std::optional<Bytes> value(std::string_view path);
  std::optional<UpgradeStatus> status();
  // Polls the status until `done` holds for one (generous limit); the last one read.
  std::optional<UpgradeStatus> wait_status(const std::function<bool(const UpgradeStatus&)>& done,
                                           std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until the device answers DISCOVER on its port again (after being off), then opens a new session.
  bool reconnect(std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::optional<DiscoverBody> discover();
  std::optional<std::string> firmware_version();

  std::optional<std::uint16_t> prepare(std::uint32_t size);
  // The chunks of `image`, one SET each; stops at the first without a status-0 reply and gives its index.
  std::optional<std::size_t> send_chunks(const Bytes& image, std::size_t chunk = 1000);
};

// Polls `done` every 5 ms until it holds or the (generous) limit passes.
bool holds_within(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

Bytes image_for(DeviceType type, std::array<std::uint8_t, 3> version, std::size_t size = 4000);
Bytes byte_list_of(const Bytes& bytes);

}  // namespace zarn::sim::test
