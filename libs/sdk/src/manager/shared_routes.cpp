/*
 * Provides the `SharedDeviceRoutes` used where devices are not shared between processes:
 * connecting by a Zenoh request returns an `unsupported` error, `through_bridge` answers false,
 * and starting a token, a bridge or a watcher returns no task. A caller can therefore use the
 * interface without a null check and reads an empty optional as "nothing runs". The object holds
 * no state, so one instance serves all callers.
 */
#include "zarn/sdk/manager/shared_routes.hpp"

namespace zarn::sdk {
namespace {

class Unavailable final : public SharedDeviceRoutes {
 public:
  std::expected<std::shared_ptr<client::ClientDevice>, client::ClientError> connect_zenoh(
      const ZenohConnectRequest&) override {
    return std::unexpected(client::ClientError::unsupported("device sharing between processes is not in this build"));
  }
  bool through_bridge(const client::ClientDevice&) const override { return false; }
  std::optional<SharingTask> start_node_token(std::string_view) override { return std::nullopt; }
  std::optional<BridgeTask> start_device_bridge(std::string_view,
                                                const std::shared_ptr<client::ClientDevice>&) override {
    return std::nullopt;
  }
  std::optional<rt::JoinHandle<void>> start_bridge_watcher(SdkManager&, std::string_view,
                                                           const std::shared_ptr<client::ClientDevice>&,
                                                           std::uint64_t, std::uint32_t) override {
    return std::nullopt;
  }
  std::optional<rt::JoinHandle<void>> start_disconnect_watcher(SdkManager&, std::string_view,
                                                               const std::shared_ptr<client::ClientDevice>&) override {
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<SharedDeviceRoutes> unavailable_shared_routes() {
  // Initialised once, on the first call, even when several threads arrive together; later calls
  // only copy the pointer.
  static const auto instance = std::make_shared<Unavailable>();
  return instance;
}

}  // namespace zarn::sdk
