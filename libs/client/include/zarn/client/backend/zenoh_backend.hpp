#pragma once
// A device reached through the publish/subscribe layer: one another process holds and shares, or one
// that speaks the layer itself. Reads and writes are queries through the device's proxy; each path has one
// layer subscriber whose samples go to every receiver of the path's broadcast channel. The backend owns
// the runtime its tasks (the forwarders, the 30 s time sync) run on.
//
//   auto b = zenoh_backend_new(proxy, runtime, /*auto_time_sync=*/true, table);
//   auto v = b->zenoh_get("/rate/capabilities");        // Protocol "No reply from Zenoh queryable", ...
//   auto [id, rx] = b->zenoh_subscribe("joint_state").value();
//   b->close();                                           // later calls: Disconnected
//
// Blocking calls block their caller: in place on a multi-thread worker (its share of the runtime is lent
// to another thread, so a worker of the backend's own runtime cannot deadlock), not at all on a
// current-thread runtime (CurrentThreadRuntimeNotSupported).

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/client/backend/backend_ops.hpp"
#include "zarn/client/device/session_streams.hpp"
#include "zarn/client/zenoh/proxy.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::client {

inline constexpr std::string_view kBackendTarget = "zarn_client::backend";

class ZenohBackend final : public BackendOps, public std::enable_shared_from_this<ZenohBackend> {
 public:
  static constexpr std::size_t kSubscriptionCapacity = 4096;
  static constexpr auto kTimeSyncPeriod = std::chrono::seconds(30);
  static constexpr std::uint64_t kOwnedSessionCloseMs = 3000;

  ZenohBackend(zenoh::ZenohProxy proxy, rt::RuntimeHandle runtime, DeviceCapability capability);
  ~ZenohBackend() override;

  std::expected<std::vector<std::uint8_t>, ClientError> zenoh_get(std::string_view path);
  std::expected<void, ClientError> zenoh_set(std::string_view path, std::span<const std::uint8_t> payload);
  // NoReply is OperationTimeout here: the caller waits for the answer.
  std::expected<std::vector<std::uint8_t>, ClientError> zenoh_call(std::string_view path,
                                                                 std::span<const std::uint8_t> payload);
  std::expected<RawSubscription, ClientError> zenoh_subscribe(std::string_view path);
  std::expected<void, ClientError> zenoh_put(std::string_view path, std::span<const std::uint8_t> payload);
  // Ends the time sync and every subscription; closes the session unless it is the process-wide one.
  void close();

  const rt::RuntimeHandle& zenoh_runtime_handle() const { return runtime_; }
  const zenoh::ZenohProxy& proxy() const { return proxy_; }
  std::int64_t time_offset_us() const { return offset_->load(); }
  // Paths with a live subscription (for tests and diagnostics).
  std::size_t subscription_count() const;

  // BackendOps
  std::expected<std::vector<std::uint8_t>, ClientError> get(std::string_view path) override { return zenoh_get(path); }
  std::expected<void, ClientError> set(std::string_view path, std::span<const std::uint8_t> payload) override {
    return zenoh_set(path, payload);
  }
  std::expected<RawSubscription, ClientError> subscribe(std::string_view path) override { return zenoh_subscribe(path); }
  std::expected<void, ClientError> publish(std::string_view path, std::span<const std::uint8_t> payload) override {
    return zenoh_put(path, payload);
  }
  std::expected<void, ClientError> disconnect() override {
    close();
    return {};
  }
  bool is_connected() const override { return connected_.load(); }
  const DeviceCapability& capability() const override { return capability_; }
  rt::mpsc::Sender<std::uint16_t> stream_cancel_sender() override;
  std::expected<std::shared_ptr<BackendOps>, ClientError> clone_for_publish() override { return shared_from_this(); }
  std::shared_ptr<void> arc_self() const override { return std::const_pointer_cast<ZenohBackend>(shared_from_this()); }

 private:
  ZenohBackend(zenoh::ZenohProxy proxy, rt::RuntimeHandle runtime, DeviceCapability capability,
               std::pair<rt::mpsc::Sender<std::uint16_t>, rt::mpsc::Receiver<std::uint16_t>> cancel);
  friend std::shared_ptr<ZenohBackend> zenoh_backend_new(zenoh::ZenohProxy, rt::RuntimeHandle, bool, DeviceCapability);

  struct Entry {
    rt::broadcast::Sender<RawStreamMessage> sender;
    rt::JoinHandle<void> forwarder;
    std::uint64_t generation = 0;  // tells a path's successive subscriptions apart
  };
  using Subscriptions = std::map<std::string, Entry, std::less<>>;
  struct Shared {
    mutable std::shared_mutex mu;
    Subscriptions map;
    std::uint64_t generation = 0;
  };

  static asio::awaitable<void> forward_samples(zenoh::Subscriber sub, rt::broadcast::Sender<RawStreamMessage> tx,
                                               std::weak_ptr<Shared> shared, std::string path,
                                               std::uint64_t generation);
  std::expected<zenoh::Bytes, zenoh::ZenohProxyError> query(std::string_view path, std::string_view method,
                                                            std::optional<zenoh::Bytes> payload);
  std::uint16_t next_id() { return next_stream_id_.fetch_add(1); }

  zenoh::ZenohProxy proxy_;
  rt::RuntimeHandle runtime_;
  DeviceCapability capability_;
  std::shared_ptr<Shared> subscriptions_ = std::make_shared<Shared>();
  std::atomic<bool> connected_{true};
  std::atomic<std::uint16_t> next_stream_id_{1};
  std::shared_ptr<std::atomic<std::int64_t>> offset_ = std::make_shared<std::atomic<std::int64_t>>(0);
  rt::JoinHandle<void> time_sync_;
  // Released streams are sent here and never read: nothing on the device is to be cancelled.
  rt::mpsc::Sender<std::uint16_t> cancel_tx_;
  rt::mpsc::Receiver<std::uint16_t> cancel_rx_;
};

// The raw publisher of a Zenoh device: each send is a put on the resource's key (stream ids are not used).
class RawPublisher final : public StreamDataSender {
 public:
  RawPublisher(std::shared_ptr<ZenohBackend> backend, std::string path)
      : backend_(std::move(backend)), path_(std::move(path)) {}
  asio::awaitable<std::expected<void, ClientError>> send(std::uint16_t stream_id, std::vector<std::uint8_t> data) override;

 private:
  std::shared_ptr<ZenohBackend> backend_;
  std::string path_;
};

// Starts the time-sync task (or none) on the runtime and gives the open backend.
std::shared_ptr<ZenohBackend> zenoh_backend_new(zenoh::ZenohProxy proxy, rt::RuntimeHandle runtime, bool auto_time_sync,
                                                DeviceCapability capability = {});

// The time-sync task: one probe; when it fails, automatic sync stays off; else one every 30 s.
asio::awaitable<void> zenoh_time_sync_task(zenoh::ZenohProxy proxy, std::shared_ptr<std::atomic<std::int64_t>> offset);

// Protocol "Zenoh capability {} page index mismatch: requested {}, got {}" unless the two are equal.
std::expected<void, ClientError> check_capability_page_index(std::string_view kind, std::uint8_t requested,
                                                             std::uint8_t received);

// The process-wide runtime of custom-backend devices.
const rt::RuntimeHandle& shared_native_runtime();

}  // namespace zarn::client
