#include "zarn/client/device/protocol_connection.hpp"

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through
// (a false positive of its inliner).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <mutex>

#include "session_core.hpp"
#include "time_sync_task.hpp"
#include "zarn/client/device/hello.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/client/transport/udp_transport.hpp"
#include "zarn/client/transport/usb_transport.hpp"
#include "zarn/core/payload.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::client {
namespace {

namespace log = rt::log;
using detail::kDeviceTarget;
using detail::SessionCore;

// A connection made outside any runtime brings its own; two workers serve one device's tasks.
constexpr std::size_t kOwnRuntimeWorkers = 2;
constexpr std::chrono::seconds kOwnRuntimeShutdown{2};

ClientError timeout_as_connection_timeout(ClientError e) {
  if (e.kind == ClientError::Kind::OperationTimeout) return ClientError::of(ClientError::Kind::ConnectionTimeout);
  return e;
}

std::uint64_t utc_now_ms() { return rt::utc_now_us() / 1000; }

using OpenLink = std::function<asio::awaitable<std::expected<std::unique_ptr<Transport>, ClientError>>()>;
using LinkRecord = std::function<DiscoveryRecord(const Transport&)>;

struct OpenedLink {
  MessageManager messages;
  DiscoveryRecord record;
};

asio::awaitable<std::expected<OpenedLink, ClientError>> open_link(OpenLink open, LinkRecord record,
                                                                  MessageConfig config, rt::RuntimeHandle runtime) {
  auto transport = co_await open();
  if (!transport) co_return std::unexpected(transport.error());
  DiscoveryRecord rec = record(**transport);
  co_return OpenedLink{MessageManager::create(std::move(*transport), config, std::move(runtime)), std::move(rec)};
}

asio::awaitable<std::expected<void, ClientError>> stop_message_layer(MessageManager messages) {
  auto stopping = messages.shutdown();
  auto stopped = co_await std::move(stopping);  // a layer that is gone already is no error here
  (void)stopped;
  rt::JoinHandle<void> actor = messages.actor_task();
  if (actor.valid()) {
    auto joined = co_await actor.join();
    (void)joined;
  }
  co_return std::expected<void, ClientError>{};
}

}  // namespace

namespace detail {

asio::awaitable<std::expected<core::WireFrame, ClientError>> round_trip(const MessageManager& messages,
                                                                        core::WireFrame request,
                                                                        std::uint8_t expected_type) {
  auto reply = co_await messages.request_response(std::move(request));
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->header.msg_type != expected_type) {
    co_return std::unexpected(ProtocolError::unexpected_response(expected_type, reply->header.msg_type));
  }
  co_return std::move(*reply);
}

rt::RuntimeHandle task_runtime(const SessionCore& core) {
  if (auto here = rt::Runtime::current()) return here;
  return core.runtime;
}

}  // namespace detail

struct ProtocolConnection::Impl {
  std::shared_ptr<SessionCore> core;
  rt::RuntimeHandle own_runtime;
  DiscoveryRecord link;
  ConnectOptions options;
  std::optional<DeviceInfo> info;
  RequestCounter capability_counter;

  std::mutex tasks_mu;  // guards the task handles and the callback
  rt::JoinHandle<void> heartbeat;
  rt::JoinHandle<void> auto_time_sync;
  rt::CancellationToken heartbeat_stop;  // each task's own, made anew with it
  rt::CancellationToken auto_time_sync_stop;
  DisconnectCallback callback;

  ~Impl() {
    if (!core) return;
    stop_heartbeat();
    stop_auto_time_sync();
    core->clock_offset_us = 0;
    if (own_runtime) own_runtime->shutdown(kOwnRuntimeShutdown);  // its tasks are dropped, not awaited
  }

  void stop_heartbeat() {
    core->heartbeat_stop = true;
    std::lock_guard lock(tasks_mu);
    heartbeat_stop.cancel();
    std::exchange(heartbeat, {}).abort();
  }
  void stop_auto_time_sync() {
    core->auto_time_sync_stop = true;
    std::lock_guard lock(tasks_mu);
    auto_time_sync_stop.cancel();
    std::exchange(auto_time_sync, {}).abort();
  }
  // The heartbeat this replaces stops on the new generation, and is not aborted: between exchanges it ends on its
  // stop token at once, and in one it ends when the exchange is over, having changed nothing (aborted, it ended by a
  // throw through each frame of the exchange).
  void start_heartbeat() {
    const SessionState s = core->state.read();
    const std::uint64_t generation = ++core->heartbeat_generation;
    core->heartbeat_stop = false;
    core->heartbeat_lost = false;
    std::lock_guard lock(tasks_mu);
    heartbeat_stop.cancel();
    heartbeat_stop = rt::CancellationToken();
    heartbeat = rt::spawn(detail::task_runtime(*core), detail::heartbeat_task(core, s.session_id, s.heartbeat_interval_ms,
                                                                              generation, callback, heartbeat_stop));
  }

  // After a failed connect: nothing of the connection may survive it.
  void release_after_failure() {
    stop_heartbeat();
    stop_auto_time_sync();
    (void)detail::bridge(core->runtime, stop_message_layer(core->messages));
    core.reset();
    if (own_runtime) std::exchange(own_runtime, {})->shutdown(kOwnRuntimeShutdown);
  }

  static std::expected<ProtocolConnection, ClientError> open(OpenLink open, LinkRecord record,
                                                             ConnectOptions options);
  static std::expected<ProtocolConnection, ClientError> connect(std::expected<ProtocolConnection, ClientError> opened);
};

std::expected<ProtocolConnection, ClientError> ProtocolConnection::Impl::open(OpenLink open, LinkRecord record,
                                                                              ConnectOptions options) {
  const MessageConfig config = MessageConfig::for_session(options.request_timeout_ms, options.max_retries);
  rt::RuntimeHandle runtime, own;
  switch (rt::current_runtime_kind()) {
    case rt::RuntimeKind::CurrentThread:
      return std::unexpected(ClientError::of(ClientError::Kind::CurrentThreadRuntimeNotSupported));
    case rt::RuntimeKind::MultiThread:
      runtime = rt::Runtime::current();
      break;
    case rt::RuntimeKind::None: {
      rt::RuntimeOptions o;
      o.workers = kOwnRuntimeWorkers;
      o.thread_name = "zarn-device";
      auto made = rt::Runtime::multi_thread(std::move(o));
      if (!made) {
        return std::unexpected(
            ClientError::with_text(ClientError::Kind::Protocol, std::string(rt::to_string(made.error()))));
      }
      runtime = own = *made;
      break;
    }
  }

  auto opened = detail::bridge(runtime, open_link(std::move(open), std::move(record), config, runtime));
  if (!opened) {
    if (own) own->shutdown(kOwnRuntimeShutdown);
    return std::unexpected(opened.error());
  }

  auto impl = std::make_unique<Impl>();
  impl->core = std::make_shared<SessionCore>(std::move(opened->messages), runtime, options.session_timeout_count);
  impl->own_runtime = std::move(own);
  impl->link = std::move(opened->record);
  impl->options = options;
  return ProtocolConnection(std::move(impl));
}

std::expected<ProtocolConnection, ClientError> ProtocolConnection::Impl::connect(
    std::expected<ProtocolConnection, ClientError> opened) {
  if (!opened) return opened;
  ProtocolConnection& conn = *opened;
  auto identified = conn.identify_device();
  auto ready = identified ? conn.session_hello() : std::unexpected(identified.error());
  if (!ready) {
    conn.impl_->release_after_failure();
    return std::unexpected(ready.error());
  }
  return opened;
}

ProtocolConnection::ProtocolConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ProtocolConnection::ProtocolConnection(ProtocolConnection&&) noexcept = default;
ProtocolConnection& ProtocolConnection::operator=(ProtocolConnection&&) noexcept = default;
ProtocolConnection::~ProtocolConnection() = default;

std::expected<DeviceInfo, ClientError> ProtocolConnection::identify_device() {
  auto frame = build_discover_request(0, 0);
  if (!frame) return std::unexpected(ClientError(frame.error()));
  auto reply = request_round_trip(*frame, msg::DISCOVER_RESP);
  if (!reply) return std::unexpected(timeout_as_connection_timeout(reply.error()));

  const auto payload = reply->payload.view();
  const auto head = core::parse_reply_status(payload);
  if (!head) return std::unexpected(ClientError(ProtocolError::deserialize_error()));
  if (auto refused = status_error(head->status)) return std::unexpected(ClientError(*refused));
  auto body = decode_discover_reply(payload.subspan(core::kReplyPrefixLen));
  if (!body) return std::unexpected(ClientError(ProtocolError::deserialize_error()));

  impl_->info = device_info_from(*body);
  impl_->core->state.update([&](SessionState& s) {
    s.state = SessionPhase::Identified;
    s.identity = DeviceIdentity{head->status, head->version, *body};
  });
  const DeviceInfo& info = *impl_->info;
  if (info.ip) {
    log::info(kDeviceTarget, "Discovered device: {} (IP: {}:{}, FW: {})", info.sn, *info.ip, info.data_port,
              info.firmware_version);
  } else {
    log::info(kDeviceTarget, "Discovered device: {} (USB, FW: {})", info.sn, info.firmware_version);
  }
  return info;
}

std::expected<void, ClientError> ProtocolConnection::session_hello() {
  SessionCore& core = *impl_->core;
  if (core.state.read().state == SessionPhase::Established) return {};
  auto frame = build_hello_request(0, impl_->options.heartbeat_interval_ms, impl_->options.session_timeout_count);
  if (!frame) return std::unexpected(ClientError(frame.error()));

  const std::uint64_t resends_before = core.messages.message_stats().retries;
  auto reply = request_round_trip(*frame, msg::HELLO_RESP);
  if (!reply) return std::unexpected(timeout_as_connection_timeout(reply.error()));
  auto grant = read_hello_reply(reply->payload.view(), core.messages.message_stats().retries > resends_before);
  if (!grant) return std::unexpected(grant.error());

  core.state.update([&](SessionState& s) {
    s.state = SessionPhase::Established;
    s.session_id = grant->session_id;
    s.heartbeat_interval_ms = grant->heartbeat_interval_ms;
    s.granted_timeout_count = grant->timeout_count;
    s.established_at_ms = utc_now_ms();
  });
  log::debug(kDeviceTarget, "Connected: session_id={:#x}", grant->session_id);
  // Streams belong to one session: a new session starts with an empty table of its own.
  core.set_streams(StreamManager::create(core.messages, grant->session_id, detail::task_runtime(core)));

  auto synced = time_sync_exchange();
  if (!synced) return std::unexpected(synced.error());
  log::debug(kDeviceTarget, "Time synchronized: offset={}us rtt={}us", synced->offset_us, synced->rtt_us);

  start_heartbeat_task();
  stop_auto_time_sync_task();
  if (const auto interval = impl_->options.auto_time_sync_interval) {
    core.auto_time_sync_stop = false;
    std::lock_guard lock(impl_->tasks_mu);
    impl_->auto_time_sync_stop = rt::CancellationToken();
    impl_->auto_time_sync = rt::spawn(detail::task_runtime(core),
                                      detail::auto_time_sync_task(impl_->core, *interval, impl_->auto_time_sync_stop));
  } else {
    log::info(kDeviceTarget, "Auto time-sync disabled by ConnectOptions (auto_time_sync_interval = None)");
  }
  return {};
}

void ProtocolConnection::start_heartbeat_task() { impl_->start_heartbeat(); }
void ProtocolConnection::stop_heartbeat_task() { impl_->stop_heartbeat(); }
void ProtocolConnection::stop_auto_time_sync_task() { impl_->stop_auto_time_sync(); }

void ProtocolConnection::set_disconnect_callback(DisconnectCallback callback) {
  bool running = false;
  {
    std::lock_guard lock(impl_->tasks_mu);
    impl_->callback = std::move(callback);
    running = impl_->heartbeat.valid();
  }
  if (running && impl_->core->state.read().state == SessionPhase::Established) impl_->start_heartbeat();
}

void ProtocolConnection::set_session_timeout_count(std::uint32_t count) {
  // The flag first: the heartbeat must never see the new count with the old failures.
  impl_->core->failure_reset = true;
  impl_->core->session_timeout_count = count;
}

std::expected<TimeSyncResult, ClientError> ProtocolConnection::time_sync_exchange() {
  return time_sync_exchange(SyncClock::runtime());
}

std::expected<TimeSyncResult, ClientError> ProtocolConnection::time_sync_exchange(std::shared_ptr<SyncClock> clock) {
  // The session is checked before anything is started, so that no session means nothing sent.
  if (impl_->core->state.read().session_id == 0) {
    return std::unexpected(ClientError::of(ClientError::Kind::Disconnected));
  }
  return detail::bridge(impl_->core->runtime, detail::time_sync(impl_->core, std::move(clock)));
}

std::optional<std::uint32_t> ProtocolConnection::session_id() const {
  const SessionState s = impl_->core->state.read();
  if (s.state != SessionPhase::Established) return std::nullopt;
  return s.session_id;
}

bool ProtocolConnection::is_connected() const {
  return impl_->core->state.read().state == SessionPhase::Established && !impl_->core->heartbeat_lost;
}

SessionState ProtocolConnection::session_state() const { return impl_->core->state.read(); }
std::int64_t ProtocolConnection::clock_offset_us() const { return impl_->core->clock_offset_us; }

std::expected<core::WireFrame, ClientError> ProtocolConnection::request_round_trip(core::WireFrame request,
                                                                                   std::uint8_t expected_type) const {
  return device_connection().request_round_trip(std::move(request), expected_type);
}

ConnectionHandle ProtocolConnection::device_connection() const { return ConnectionHandle(impl_->core); }

ConnectionHandle ProtocolConnection::suspend_session_tasks() {
  impl_->stop_heartbeat();
  impl_->stop_auto_time_sync();
  impl_->core->clock_offset_us = 0;
  return device_connection();
}

RequestCounter& ProtocolConnection::capability_counter() { return impl_->capability_counter; }
const std::optional<DeviceInfo>& ProtocolConnection::device_info() const { return impl_->info; }
const DiscoveryRecord& ProtocolConnection::link() const { return impl_->link; }
const ConnectOptions& ProtocolConnection::options() const { return impl_->options; }

namespace {

struct LinkOpener {
  OpenLink open;
  LinkRecord record;
};

LinkOpener usb_link(const std::string& port_path) {
  OpenLink open = [port_path]() -> asio::awaitable<std::expected<std::unique_ptr<Transport>, ClientError>> {
    auto t = UsbTransport::open(co_await asio::this_coro::executor, port_path);
    if (!t) co_return std::unexpected(t.error());
    co_return std::unique_ptr<Transport>(std::move(*t));
  };
  return {std::move(open), [](const Transport& t) { return t.info(); }};
}

LinkOpener udp_link(const std::string& address, const std::optional<std::string>& local_ip) {
  OpenLink open = [address, local_ip]() -> asio::awaitable<std::expected<std::unique_ptr<Transport>, ClientError>> {
    auto opening = UdpTransport::open(address, local_ip);
    auto t = co_await std::move(opening);
    if (!t) co_return std::unexpected(t.error());
    co_return std::unique_ptr<Transport>(std::move(*t));
  };
  LinkRecord record = [address, local_ip](const Transport&) {
    return DiscoveryRecord{address, std::nullopt, local_ip, TransportKind::Udp, DeviceType::Unknown};
  };
  return {std::move(open), std::move(record)};
}

std::expected<LinkOpener, ClientError> link_for(const DiscoveryRecord& target) {
  switch (target.transport) {
    case TransportKind::Usb: return usb_link(target.address);
    case TransportKind::Udp: return udp_link(target.address, target.local_ip);
    case TransportKind::Zenoh:
      return std::unexpected(ClientError::with_text(
          ClientError::Kind::Protocol,
          "Cannot create protocol connection for Zenoh transport. Use connect_zenoh() instead."));
    case TransportKind::CppNative:
      return std::unexpected(ClientError::with_text(ClientError::Kind::Protocol,
                                                    "Cannot create protocol connection for CppNative transport. Use "
                                                    "SdkManager::connect with ConnectTarget::CppNative instead."));
  }
  return std::unexpected(ClientError::with_text(ClientError::Kind::Protocol, "Unknown transport kind"));
}

}  // namespace

std::expected<ProtocolConnection, ClientError> open_protocol_connection(const DiscoveryRecord& target,
                                                                        ConnectOptions options) {
  auto link = link_for(target);
  if (!link) return std::unexpected(link.error());
  return ProtocolConnection::Impl::open(std::move(link->open), std::move(link->record), options);
}

std::expected<ProtocolConnection, ClientError> connect_usb(const std::string& port_path, ConnectOptions options) {
  auto link = usb_link(port_path);
  return ProtocolConnection::Impl::connect(
      ProtocolConnection::Impl::open(std::move(link.open), std::move(link.record), options));
}

std::expected<ProtocolConnection, ClientError> connect_udp(const std::string& address,
                                                           std::optional<std::string> local_ip,
                                                           ConnectOptions options) {
  auto link = udp_link(address, local_ip);
  return ProtocolConnection::Impl::connect(
      ProtocolConnection::Impl::open(std::move(link.open), std::move(link.record), options));
}

std::expected<ProtocolConnection, ClientError> connect_udp_default(const std::string& address) {
  return connect_udp(address, std::nullopt, ConnectOptions{});
}

std::expected<ProtocolConnection, ClientError> create_protocol_connection(const DiscoveryRecord& target,
                                                                          std::optional<ConnectOptions> options) {
  auto link = link_for(target);
  if (!link) return std::unexpected(link.error());
  return ProtocolConnection::Impl::connect(
      ProtocolConnection::Impl::open(std::move(link->open), std::move(link->record), options.value_or(ConnectOptions{})));
}

}  // namespace zarn::client
