#pragma once
// The pieces of `zarn viz` that its two branches share: the run's connected device, closed exactly once, and
// the steps both branches take (model loading raced against Ctrl+C, the warnings and the Ctrl+C hint).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "console/output_mode.hpp"
#include "device/manager.hpp"
#include "error/error.hpp"
#include "grammar/cli.hpp"
#include "viz/ip_address.hpp"
#include "viz/model/hand.hpp"
#include "viz/model_loading/load.hpp"
#include "zarn/runtime/asio.hpp"

namespace zarn::sdk {
class Device;
}

namespace zarn::cli::viz {

// The device of one run. Whoever ends the run closes it: the flow itself, or the glove source it was handed
// to, which closes it when stopped. Closing twice does nothing.
class VizSession {
 public:
  VizSession(device::DeviceManager& manager, device::DeviceHandle device);
  VizSession(const VizSession&) = delete;
  VizSession& operator=(const VizSession&) = delete;
  ~VizSession();  // close()

  device::DeviceManager& manager() const { return manager_; }
  // The connected device; null once closed or handed over.
  const device::DeviceHandle& device() const { return device_; }
  const sdk::Device* sdk() const;
  // Disconnects and releases the device (failures are warnings).
  void close();
  // Hands the device to an owner that closes it itself.
  device::DeviceHandle hand_over();

 private:
  device::DeviceManager& manager_;
  device::DeviceHandle device_;
};

struct VizRun {
  const VizArgs& args;
  OutputMode mode = OutputMode::Human;
  std::string sn;
  VizSession& session;
  std::shared_ptr<ModelAssetService> models;
};

// The branches after the type gate. Both end with the session closed or still open for the flow to close.
asio::awaitable<std::expected<void, Error>> run_hand_branch(VizRun& run, const sdk::Device& device);
asio::awaitable<std::expected<void, Error>> run_glove_branch(VizRun& run, const sdk::Device& device);

// The model, or none when Ctrl+C came first: the exit then does not wait for the abandoned downloads, and the
// interruption line is printed. Prints the standard-model warning in human mode.
asio::awaitable<std::expected<std::optional<LoadedVizModel>, Error>> load_model_or_interrupt(
    const VizRun& run, std::uint8_t device_type, std::optional<HandSide> side, VizModelKind kind,
    const VizConfig& config);

// "Velna was backlogged; ..." when the flush left frames behind.
void warn_if_backlogged(bool backlogged);
// The LAN warning when the viewer is exposed, then "Press Ctrl+C to stop.".
void print_running_hint(bool exposed);
// The viewer's address argument from the options: the bind address parsed, none without.
std::expected<std::optional<IpAddress>, Error> bind_address(const VizArgs& args);

}  // namespace zarn::cli::viz
