#pragma once
// The host's system facts: /etc/os-release, uname, /proc and the machine id. Never fails; what cannot be read is
// absent (or 0 for the counters).

#include <filesystem>

#include "zarn/doctor/collector/facts.hpp"

namespace zarn::doctor {

SystemFacts collect_system_facts();

// Where the facts are read: the real files by default; tests point them at a fake tree.
struct SystemFactFiles {
  std::filesystem::path os_release = "/etc/os-release";
  std::filesystem::path cpuinfo = "/proc/cpuinfo";
  std::filesystem::path meminfo = "/proc/meminfo";
  std::filesystem::path uptime = "/proc/uptime";
  std::filesystem::path dbus_machine_id = "/var/lib/dbus/machine-id";
  std::filesystem::path machine_id = "/etc/machine-id";
};
SystemFacts collect_system_facts(const SystemFactFiles& files);

}  // namespace zarn::doctor
