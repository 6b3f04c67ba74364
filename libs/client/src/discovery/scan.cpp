#include "zarn/client/discovery/scan.hpp"

#include <exception>
#include <optional>
#include <string_view>
#include <thread>

#include "zarn/client/transport/broadcast_collector.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/oneshot.hpp"

namespace zarn::client {
namespace {

namespace log = rt::log;

// A route on a plain thread of its own; a route that throws contributes nothing.
class RouteThread {
 public:
  explicit RouteThread(std::function<std::vector<DiscoveryRecord>()> route) {
    try {
      thread_ = std::thread([this, route = std::move(route)] {
        try {
          result_ = route();
        } catch (...) {
          result_.reset();
        }
      });
    } catch (const std::exception&) {
      // No thread: the route is left out.
    }
  }
  RouteThread(const RouteThread&) = delete;
  RouteThread& operator=(const RouteThread&) = delete;
  ~RouteThread() {
    if (thread_.joinable()) thread_.join();
  }

  std::optional<std::vector<DiscoveryRecord>> join() {
    if (thread_.joinable()) thread_.join();
    return std::move(result_);
  }

 private:
  std::optional<std::vector<DiscoveryRecord>> result_;
  std::thread thread_;
};

void log_record(const DiscoveryRecord& r) {
  const std::string_view sn = r.sn ? std::string_view(*r.sn) : std::string_view("unknown");
  switch (r.transport) {
    case TransportKind::Usb:
    case TransportKind::CppNative:
      log::info(kDiscoveryLogTarget, "  - {} (USB: {})", sn, r.address);
      return;
    case TransportKind::Udp:
      if (r.local_ip) {
        log::info(kDiscoveryLogTarget, "{} (ip: {}, via {})", sn, r.address, *r.local_ip);
      } else {
        log::info(kDiscoveryLogTarget, "{} (ip: {})", sn, r.address);
      }
      return;
    case TransportKind::Zenoh:
      if (r.address.starts_with(kZenohAddressPrefix)) {
        log::info(kDiscoveryLogTarget, "  - {} (Zenoh: {})", sn, r.address);
      } else {
        log::info(kDiscoveryLogTarget, "{} (ip: {})", sn, r.address);
      }
      return;
  }
}

}  // namespace

namespace detail {

struct ScanFinished {};

std::atomic<bool>& zenoh_scan_in_flight() {
  static std::atomic<bool> flag{false};
  return flag;
}

bool run_guarded_scan_thread(std::function<void()> job, std::chrono::nanoseconds hard_wait) {
  auto& in_flight = zenoh_scan_in_flight();
  if (in_flight.exchange(true)) {
    log::warn(kDiscoveryLogTarget, "zenoh scan skipped: a previous scan thread is still in flight (possibly wedged)");
    return false;
  }
  auto [tx, rx] = rt::oneshot::channel<ScanFinished>();
  try {
    std::thread([job = std::move(job), tx = std::move(tx), &in_flight]() mutable {
      bool finished = false;
      try {
        job();
        finished = true;
      } catch (...) {
      }
      in_flight.store(false, std::memory_order_release);
      // Nothing sent (the sender dropped) tells the waiter the scan ended without a result.
      if (finished) (void)std::move(tx).send(ScanFinished{});
    }).detach();
  } catch (const std::exception&) {
    in_flight.store(false, std::memory_order_release);
  }
  auto r = rx.blocking_recv_for(hard_wait);
  if (r) return true;
  if (r.error() == rt::oneshot::RecvTimeoutError::Closed) {
    log::warn(kDiscoveryLogTarget, "zenoh scan thread ended without a result (panicked?)");
  } else {
    log::warn(kDiscoveryLogTarget,
              "zenoh scan hard-timeout after {}; abandoning wedged thread, no zenoh devices this round (bug 7057673752)",
              duration_debug(hard_wait));
  }
  return false;
}

}  // namespace detail

std::vector<DiscoveryRecord> discovery_scan(const DiscoveryOptions& options) {
  RouteThread usb([&] {
    log::debug(kDiscoveryLogTarget, "Scanning USB devices...");
    return usb_scan(options.usb);
  });
  RouteThread udp([&] {
    log::debug(kDiscoveryLogTarget, "Scanning UDP devices...");
    return udp_scan(options.udp);
  });
  auto zenoh = run_zenoh_scan_guarded(options.zenoh_scan, options.zenoh_hard_wait);

  std::vector<DiscoveryRecord> all;
  if (auto found = usb.join()) {
    log::debug(kDiscoveryLogTarget, "Found {} USB devices", found->size());
    all.insert(all.end(), std::make_move_iterator(found->begin()), std::make_move_iterator(found->end()));
  }
  if (auto found = udp.join()) {
    log::debug(kDiscoveryLogTarget, "Found {} UDP devices", found->size());
    all.insert(all.end(), std::make_move_iterator(found->begin()), std::make_move_iterator(found->end()));
  }
  log::debug(kDiscoveryLogTarget, "Found {} Zenoh devices", zenoh.size());
  all.insert(all.end(), std::make_move_iterator(zenoh.begin()), std::make_move_iterator(zenoh.end()));

  auto result = dedupe_discovered(std::move(all));
  for (const auto& r : result) log_record(r);
  log::debug(kDiscoveryLogTarget, "discovery::scan UDP+USB count: {}", result.size());
  return result;
}

}  // namespace zarn::client
