#include "zarn/sdk/execute/upgrade_context.hpp"

namespace zarn::sdk {

UpgradeContext upgrade_context_new(const Device& device) {
  UpgradeContext c;
  c.device_name = device.client_device()->alias();
  c.serial_number = device.name();
  c.device = device;
  c.handle_flag = device.shared();
  return c;
}

RollbackContext rollback_context_for_device(const Device& device) {
  RollbackContext out{upgrade_context_new(device), 0};
  auto& s = out.context.settings;
  const auto& info = device.client_device()->device_info();
  if (info && info->device_type == kDeviceZh2) {
    s.max_poll_failures = 5;
    s.master_reconnect_timeout_ms = 30000;
    s.erase_reconnect_timeout_ms = 65000;
  } else {
    s.max_poll_failures = 3;
    s.erase_reconnect_timeout_ms = 15000;
  }
  return out;
}

}  // namespace zarn::sdk
