#pragma once
// One blocking call finds every device the host can reach: the USB and UDP routes on threads of
// their own, the Zenoh route (devices another process holds) on a detached thread guarded so that
// only one such scan runs at a time; the lists are joined, one record per serial number.
//
//   auto devices = discovery_scan();          // never fails: a route that cannot run adds nothing
//   DiscoveryOptions o;                       // tests: ports, interfaces, broadcast target and the waits
//   o.udp.list_interfaces = [] { return std::vector<LocalInterface>{{"lo", "127.0.0.1"}}; };

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "zarn/client/discovery/records.hpp"
#include "zarn/client/discovery/serial_probe.hpp"
#include "zarn/client/discovery/udp_scan.hpp"
#include "zarn/client/discovery_record.hpp"

namespace zarn::client {

inline constexpr std::chrono::seconds kZenohScanHardWait{8};

// The body of the Zenoh scan thread of discovery_scan: scan_zenoh on a one-worker runtime of its own.
std::vector<DiscoveryRecord> zenoh_scan_thread();

struct DiscoveryOptions {
  UsbScanOptions usb;
  UdpScanOptions udp;
  std::function<std::vector<DiscoveryRecord>()> zenoh_scan = zenoh_scan_thread;
  std::chrono::nanoseconds zenoh_hard_wait = kZenohScanHardWait;
};

std::vector<DiscoveryRecord> discovery_scan(const DiscoveryOptions& options = {});

namespace detail {
// True while a Zenoh scan thread runs (process-wide; shared by every guarded scan).
std::atomic<bool>& zenoh_scan_in_flight();
// Runs job on a detached thread under zenoh_scan_in_flight and waits at most hard_wait for it; true
// when it ran to its end in time. Logs every other outcome.
bool run_guarded_scan_thread(std::function<void()> job, std::chrono::nanoseconds hard_wait);
}  // namespace detail

// Runs scan on a detached thread of its own and waits at most hard_wait for its list. While an
// earlier scan thread still runs (even one abandoned after its wait) nothing is started and the
// list is empty. A scan that throws, or outlasts the wait, gives an empty list too.
template <class Record>
std::vector<Record> run_zenoh_scan_guarded(std::function<std::vector<Record>()> scan,
                                           std::chrono::nanoseconds hard_wait = kZenohScanHardWait) {
  // The thread may outlive this call (abandoned): it writes into a slot it shares.
  auto slot = std::make_shared<std::vector<Record>>();
  if (!detail::run_guarded_scan_thread([scan = std::move(scan), slot] { *slot = scan(); }, hard_wait)) return {};
  return std::move(*slot);
}

}  // namespace zarn::client
