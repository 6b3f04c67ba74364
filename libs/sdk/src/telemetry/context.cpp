/*
 * Holds the process-wide application context and a map of device contexts by serial number. The
 * application context is set once and then read without a lock. Device contexts are replaced,
 * looked up and removed under one mutex, and each registration takes a number that tells it from
 * earlier ones for the same serial. The close mark lives in the map entry, so a device must be
 * registered before its close can be claimed.
 */
#include "zarn/sdk/telemetry/context.hpp"

#include <atomic>
#include <map>
#include <mutex>

namespace zarn::sdk::telemetry {
namespace {

std::atomic<const AppContext*> g_app_context{nullptr};

// One process-wide map from the clear serial number to its context. Each operation holds the lock for one map
// operation and takes no other lock.
struct Registry {
  std::mutex mutex;
  std::map<std::string, DeviceTelemetryContext, std::less<>> contexts;
  std::atomic<std::uint64_t> registrations{0};
};

Registry& registry() {
  static Registry* instance = new Registry;  // outlives every thread that may still report at exit
  return *instance;
}

}  // namespace

std::string_view event_type_text(EventType type) {
  switch (type) {
    case EventType::Behavior: return "behavior";
    case EventType::Status: return "status";
    case EventType::Data: return "data";
    case EventType::Error: return "error";
  }
  return "behavior";
}

void store_app_context(AppContext context) {
  auto* fresh = new AppContext(std::move(context));
  const AppContext* expected = nullptr;
  // The first stored context wins and a later one is deleted here, so a pointer from app_context
  // stays valid.
  if (!g_app_context.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
}

const AppContext* app_context() { return g_app_context.load(std::memory_order_acquire); }

void register_device_context(std::string_view serial, DeviceTelemetryContext context) {
  auto& r = registry();
  context.registration_seq = r.registrations.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(r.mutex);
  r.contexts.insert_or_assign(std::string(serial), std::move(context));
}

std::optional<DeviceTelemetryContext> lookup_device_context(std::string_view serial) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.contexts.find(serial);
  if (it == r.contexts.end()) return std::nullopt;
  return it->second;
}

void unregister_device_context(std::string_view serial) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (const auto it = r.contexts.find(serial); it != r.contexts.end()) r.contexts.erase(it);
}

// Check and set happen under one lock, so of several closes racing for one entry a single one gets
// true.
bool mark_connect_close_reported(std::string_view serial) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.contexts.find(serial);
  if (it == r.contexts.end() || it->second.close_reported) return false;
  it->second.close_reported = true;
  return true;
}

}  // namespace zarn::sdk::telemetry
