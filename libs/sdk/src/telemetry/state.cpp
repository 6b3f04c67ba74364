// The process-wide telemetry state: created once by set_app_context, never replaced or torn down.

#include <zarn/nlohmann_json.hpp>

#include <atomic>
#include <iostream>
#include <mutex>

#include "telemetry/envelope.hpp"
#include "telemetry/identity.hpp"
#include "telemetry/log.hpp"
#include "telemetry/paths.hpp"
#include "telemetry/text.hpp"
#include "zarn/core/uuid.hpp"
#include "zarn/core/debug_text.hpp"
#include "telemetry/worker.hpp"
#include "zarn/sdk/telemetry/events.hpp"
#include "zarn/sdk/telemetry/telemetry.hpp"

namespace zarn::sdk::telemetry {
namespace {

// Upper bound on how long flush_telemetry holds up its caller. The outcome is discarded, so a slow
// or stopped worker costs at most this wait.
constexpr std::chrono::seconds kFlushTimeout{5};

// Filled once before it is published and read-only afterwards, so threads share it without a lock.
// `worker` is empty when the thread did not start or was not ready in time; events then go
// straight to `queue`.
struct TelemetryState {
  EventIdentity identity;
  QueueHandle queue;
  std::optional<WorkerSender> worker;
  bool upload_enabled = false;
};

// The first configuration to get past the disable switch wins. A null result from init_telemetry
// spends the flag too, so telemetry then stays off for the life of the process.
std::once_flag g_init_once;
std::atomic<const TelemetryState*> g_state{nullptr};

// The acquire load pairs with the release store in set_app_context: whoever sees the pointer also
// sees the finished state behind it.
const TelemetryState* state() { return g_state.load(std::memory_order_acquire); }

// A configured id wins, then the stored one, then a random one. " abc " is used as "abc", while a
// blank "  " counts as not given.
std::string distinct_id_for(const TelemetryConfig& config, const std::optional<std::filesystem::path>& home) {
  if (config.distinct_id) {
    const auto given = trim_unicode_whitespace(*config.distinct_id);
    if (!given.empty()) return std::string(given);
  }
  if (auto stored = load_or_create_telemetry_id(home)) return *stored;
  return core::random_uuid();  // this process only
}

// Nothing when no private queue directory can be had; telemetry then stays off.
const TelemetryState* init_telemetry(const TelemetryConfig& config) {
  const auto home = home_dir();
  if (config.show_privacy_notice && !config.api_key.empty()) show_privacy_notice_once(home, std::cerr);
  std::string distinct_id = distinct_id_for(config, home);

  // The fallback to "sdk" affects only the queue folder and the log line; the app context still
  // receives config.source as configured.
  std::string_view source = "sdk";
  if (const auto accepted = accepted_source(config.source)) {
    source = *accepted;
  } else {
    log::warn(log::kQueueTarget, "Telemetry: unregistered plat_source " + core::debug_quoted(config.source) +
                                     ", queue falls back to \"sdk\" (合法值见 VALID_PLAT_SOURCES 与飞书登记表)");
  }
  log::debug(log::kTarget, "Telemetry init: source=" + std::string(source) + ", env=" + config.environment);

  // Without an API key the worker still runs, but in no-upload mode: it writes events to the queue
  // and keeps the queue trimmed.
  WorkerConfig worker_config{config.api_key, config.host, config.api_key.empty()};

  std::filesystem::path queue_dir;
  if (home) {
    queue_dir = home_queue_dir(*home, source);
  } else if (auto fallback = fallback_queue_dir(temp_dir(), source)) {
    queue_dir = std::move(*fallback);
    log::warn(log::kTarget, "Telemetry: HOME unavailable, using fallback: " + queue_dir.string());
  } else {
    log::warn(log::kTarget, "Telemetry: HOME unavailable and " + (temp_dir() / "zarn-telemetry").string() +
                                " is not a private directory of this user; telemetry stays off");
    return nullptr;
  }

  auto spawned = spawn_telemetry_worker(std::move(queue_dir), std::move(worker_config));
  // Never deleted, so a pointer taken from g_state stays valid for every thread until the process
  // ends.
  auto* created = new TelemetryState{
      EventIdentity{std::move(distinct_id), config.environment, core::random_uuid()},
      std::move(spawned.queue),
      std::move(spawned.sender),
      !config.api_key.empty(),
  };
  return created;
}

AnalyticsEvent build_event(const TelemetryState& s, std::string_view name, const nlohmann::ordered_json& properties) {
  return build_analytics_event(s.identity, name, properties, host_facts(), std::chrono::system_clock::now());
}

}  // namespace

void set_app_context(TelemetryConfig config) {
  // Checked before the once flag is touched, so a later call with the switch off can still
  // initialize telemetry.
  if (env_flag_enabled(kDisableSwitch)) {
    log::debug(log::kTarget, "Telemetry disabled by ZARN_TELEMETRY_DISABLE");
    return;
  }
  store_app_context(AppContext{config.source, config.version});
  std::call_once(g_init_once, [&] { g_state.store(init_telemetry(config), std::memory_order_release); });
  emit_sdk_init();
}

bool telemetry_initialized() { return state() != nullptr; }

DeviceTelemetryGate device_telemetry_gate() { return {telemetry_initialized(), device_telemetry_enabled()}; }

// Tells whether the configuration had an API key, not whether the worker is running.
bool telemetry_upload_enabled() {
  const auto* s = state();
  return s != nullptr && s->upload_enabled;
}

void track_event(std::string_view name, const nlohmann::ordered_json& properties) {
  const auto* s = state();
  if (s == nullptr) return;
  enqueue_event(s->queue, build_event(*s, name, properties));
}

void track_event_async(std::string_view name, const nlohmann::ordered_json& properties) {
  const auto* s = state();
  if (s == nullptr) return;
  // Built on the calling thread, so the event carries the time of the call and not the time the
  // worker gets to it.
  auto event = build_event(*s, name, properties);
  if (s->worker) {
    (void)s->worker->send(std::move(event));  // a worker that has stopped drops it
    return;
  }
  enqueue_event(s->queue, event);
}

// Meant as the last step: the worker stops after acknowledging a flush, and later
// track_event_async calls are dropped, while track_event still reaches the queue.
void flush_telemetry() {
  const auto* s = state();
  if (s == nullptr || !s->worker) return;
  (void)flush_worker(*s->worker, kFlushTimeout);
}

}  // namespace zarn::sdk::telemetry
