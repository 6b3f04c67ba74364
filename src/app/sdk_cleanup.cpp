#include "app/sdk_cleanup.hpp"

#include "console/lines.hpp"
#include "device/sdk_manager.hpp"

namespace zarn::cli {
namespace {

class ManagerCleanup final : public SdkCleanup {
 public:
  std::vector<Error> close_all() override {
    auto* devices = device::sdk_device_manager_in_use();
    if (devices == nullptr) return {};
    std::vector<Error> failures;
    auto& manager = devices->sdk_manager();
    for (const auto& name : manager.registered_names()) {
      if (auto closed = manager.disconnect(name); !closed) {
        failures.emplace_back("disconnect failed for " + name + ": " + closed.error().to_string());
      }
    }
    return failures;
  }
};

}  // namespace

std::unique_ptr<SdkCleanup> make_sdk_cleanup() { return std::make_unique<ManagerCleanup>(); }

void close_sdk_sessions(SdkCleanup& cleanup) {
  for (const Error& e : cleanup.close_all()) console::print_warning(e);
}

}  // namespace zarn::cli
