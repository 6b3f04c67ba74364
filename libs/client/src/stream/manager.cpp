#include "zarn/client/stream/manager.hpp"

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through
// (a false positive of its inliner).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "zarn/client/message/fragmenter.hpp"
#include "zarn/client/message/stream_grant.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/core/frame.hpp"
#include "zarn/core/payload.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/mutex.hpp"

namespace zarn::client {
namespace {

namespace log = rt::log;
constexpr const char* kStreamManagerTarget = "zarn_client::stream::manager";
constexpr const char* kStreamTarget = "zarn_client::stream";
constexpr std::size_t kCancelCapacity = 256;
constexpr std::size_t kSubscribeCapacity = 1024;
constexpr std::uint16_t kSubscribeField = 100;

ClientError protocol(std::string text) { return ClientError::with_text(ClientError::Kind::Protocol, std::move(text)); }
// A local encoding or reply-reading failure: Protocol with the frame codec error's name.
ClientError protocol(core::FrameError e) { return protocol(std::string(core::debug_name(e))); }

std::uint64_t wall_clock_us() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

struct Entry {
  // Empty once the stream is cancelled or the session closed: its receivers then see the end.
  std::optional<StreamSender> sender;
  std::uint32_t ref_count = 1;
  std::uint16_t resource_id = 0;
  std::uint16_t node_id = 0;
  bool cancelled = false;
};

// The reply's status.
std::expected<std::uint16_t, ClientError> read_reply(const core::WireFrame& reply, std::uint8_t expected_type) {
  if (reply.header.msg_type != expected_type) {
    return std::unexpected(protocol(fmt::format("Unexpected response type: 0x{:02X}", reply.header.msg_type)));
  }
  auto head = core::parse_reply_status(reply.payload.view());
  if (!head) return std::unexpected(protocol(core::FrameError::DeserializeError));
  return head->status;
}

}  // namespace

struct StreamManager::Core {
  MessageManager mm;
  std::uint32_t session_id = 0;
  std::atomic<std::uint16_t> next_request{1};
  rt::AsyncMutex lock;
  std::unordered_map<std::uint16_t, Entry> streams;  // under lock

  Core(MessageManager m, std::uint32_t sid) : mm(std::move(m)), session_id(sid) {}

  // Byte 1, a fresh request id, then the fields, postcard; request_response fills in the sequence number.
  std::expected<core::WireFrame, ClientError> request(std::uint8_t type, std::uint16_t node_id,
                                                      std::initializer_list<std::uint16_t> fields) {
    std::vector<std::uint8_t> payload;
    payload.reserve(32);
    core::PostcardWriter w(payload);
    w.put_u8(1);
    w.put_varint(next_request.fetch_add(1, std::memory_order_relaxed));
    for (const std::uint16_t v : fields) w.put_varint(v);
    core::WireFrame f;
    f.header.msg_type = type;
    f.header.session_id = session_id;
    f.header.node_id = node_id;
    if (auto set = core::frame_set_payload(f, payload); !set) return std::unexpected(protocol(set.error()));
    return f;
  }

  // PUB and SUB: the frame out, the stream id back. A SUB's channel is routed by the actor as it takes the
  // grant (see MessageManager::request_stream).
  asio::awaitable<std::expected<std::uint16_t, ClientError>> open(std::uint8_t type, std::string_view what,
                                                                 core::WireFrame frame,
                                                                 const StreamSender* grant_to = nullptr) {
    std::expected<core::WireFrame, ClientError> reply;
    if (grant_to) {
      reply = co_await mm.request_stream(std::move(frame), *grant_to);
    } else {
      reply = co_await mm.request_response(std::move(frame));
    }
    if (!reply) co_return std::unexpected(reply.error());
    if (reply->header.msg_type != type + 1) {
      co_return std::unexpected(protocol(fmt::format("Unexpected response type: 0x{:02X}", reply->header.msg_type)));
    }
    auto grant = read_stream_grant(reply->payload.view());
    if (!grant) co_return std::unexpected(protocol(grant.error()));
    if (grant->status != 0) {
      co_return std::unexpected(protocol(fmt::format("{} failed: status_code={}", what, grant->status)));
    }
    co_return grant->stream_id;
  }

  // The holder's release; the caller holds the lock.
  asio::awaitable<std::expected<void, ClientError>> cancel_locked(std::uint16_t stream_id) {
    auto it = streams.find(stream_id);
    if (it == streams.end() || it->second.cancelled) {
      log::debug(kStreamManagerTarget, "Stream {} not active, skip cancel", stream_id);
      co_return std::expected<void, ClientError>{};
    }
    if (it->second.ref_count >= 2) {
      --it->second.ref_count;
      log::debug(kStreamManagerTarget, "Stream {} ref_count decreased to {}, skip cancel", stream_id, it->second.ref_count);
      co_return std::expected<void, ClientError>{};
    }
    auto frame = request(msg::CANCEL, it->second.node_id, {stream_id});
    std::expected<void, ClientError> outcome;
    if (!frame) {
      outcome = std::unexpected(frame.error());
    } else {
      auto reply = co_await mm.request_response(std::move(*frame));
      if (!reply) {
        outcome = std::unexpected(reply.error());
      } else if (auto status = read_reply(*reply, msg::CANCEL_RESP); !status) {
        outcome = std::unexpected(status.error());
      } else if (*status != 0) {
        log::warn(kStreamManagerTarget, "Cancel stream {} failed: status_code={}", stream_id, *status);
      }
    }
    // Released whatever the device said: a holder that is gone must not keep the stream joinable.
    co_await mm.unregister_stream(stream_id);
    if (auto again = streams.find(stream_id); again != streams.end()) {
      again->second.cancelled = true;
      again->second.ref_count = 0;
      again->second.sender.reset();
    }
    if (outcome) log::debug(kStreamManagerTarget, "Cancelled stream {}", stream_id);
    co_return outcome;
  }
};

namespace {

asio::awaitable<void> cancel_task(std::shared_ptr<StreamManager::Core> core, rt::mpsc::Receiver<std::uint16_t> rx) {
  while (auto id = co_await rx.recv()) {
    auto guard = co_await core->lock.lock();
    auto r = co_await core->cancel_locked(*id);
    guard.unlock();
    if (!r) log::warn(kStreamTarget, "Failed to cancel stream {}: {}", *id, r.error().to_string());
  }
}

}  // namespace

StreamManager::StreamManager(std::shared_ptr<Core> core, StreamCancelSender cancel_tx)
    : core_(std::move(core)), cancel_tx_(std::move(cancel_tx)) {}

StreamManager::~StreamManager() = default;

std::shared_ptr<StreamManager> StreamManager::create(MessageManager mm, std::uint32_t session_id,
                                                     rt::RuntimeHandle runtime) {
  auto core = std::make_shared<Core>(std::move(mm), session_id);
  auto [tx, rx] = rt::mpsc::channel<std::uint16_t>(kCancelCapacity);
  if (runtime) {
    rt::spawn(runtime, cancel_task(core, std::move(rx)));
  } else {
    rt::spawn(cancel_task(core, std::move(rx)));
  }
  return std::shared_ptr<StreamManager>(new StreamManager(std::move(core), std::move(tx)));
}

StreamCancelSender StreamManager::cancel_sender() const { return cancel_tx_; }

asio::awaitable<std::expected<std::uint16_t, ClientError>> StreamManager::publish(std::string path,
                                                                                  std::uint16_t resource_id,
                                                                                  std::uint16_t node_id) {
  auto guard = co_await core_->lock.lock();
  auto frame = core_->request(msg::PUB, node_id, {resource_id, node_id});
  if (!frame) co_return std::unexpected(frame.error());
  auto id = co_await core_->open(msg::PUB, "PUB", std::move(*frame));
  if (!id) co_return id;
  // Nothing is delivered on a published stream: its channel has no receiver.
  auto [tx, rx] = rt::broadcast::channel<StreamMessage>(1);
  core_->streams.insert_or_assign(*id, Entry{std::move(tx), 1, 0, node_id, false});
  log::debug(kStreamManagerTarget, "Publishing to {} (resource_id={}, stream_id={})", path, resource_id, *id);
  co_return id;
}

asio::awaitable<std::expected<StreamSubscription, ClientError>> StreamManager::subscribe(std::string path,
                                                                                         std::uint16_t resource_id,
                                                                                         std::uint16_t node_id,
                                                                                         bool from_start) {
  auto guard = co_await core_->lock.lock();
  for (auto& [id, e] : core_->streams) {
    if (e.cancelled || !e.sender || e.resource_id != resource_id || e.node_id != node_id) continue;
    ++e.ref_count;
    log::debug(kStreamManagerTarget,
               "Joining existing active stream for {} (resource_id={}, stream_id={}, ref_count={}) without wire SUB",
               path, resource_id, id, e.ref_count);
    co_return StreamSubscription{from_start ? e.sender->subscribe_from_oldest() : e.sender->subscribe(), id};
  }
  auto frame = core_->request(msg::SUB, node_id, {resource_id, kSubscribeField});
  if (!frame) co_return std::unexpected(frame.error());
  auto [tx, rx] = rt::broadcast::channel<StreamMessage>(kSubscribeCapacity);
  auto id = co_await core_->open(msg::SUB, "SUB", std::move(*frame), &tx);
  if (!id) co_return std::unexpected(id.error());
  // The actor routed the channel with the grant; one that has ended since holds no stream.
  if (core_->mm.is_closed()) co_return std::unexpected(ClientError::of(ClientError::Kind::Disconnected));
  core_->streams.insert_or_assign(*id, Entry{std::move(tx), 1, resource_id, node_id, false});
  log::debug(kStreamManagerTarget, "Subscribed to {} (resource_id={}, stream_id={})", path, resource_id, *id);
  co_return StreamSubscription{std::move(rx), *id};
}

asio::awaitable<std::expected<void, ClientError>> StreamManager::send(std::uint16_t stream_id,
                                                                      std::vector<std::uint8_t> data) {
  std::uint16_t node_id = 0;
  {
    auto guard = co_await core_->lock.lock();
    auto it = core_->streams.find(stream_id);
    if (it == core_->streams.end()) co_return std::unexpected(protocol(fmt::format("Stream {} not found", stream_id)));
    node_id = it->second.node_id;
  }
  const std::uint64_t now = wall_clock_us();
  const FragmentConfig config{};
  if (data.size() <= config.max_single_frame) {
    core::WireFrame f;
    f.header.msg_type = msg::STREAM_DATA;
    f.header.session_id = core_->session_id;
    f.header.node_id = node_id;
    f.header.seq = core_->mm.next_seq();
    std::vector<std::uint8_t> payload(10 + data.size());
    (void)core::write_stream_prefix({stream_id, now}, payload);
    std::copy(data.begin(), data.end(), payload.begin() + 10);
    if (auto set = core::frame_set_payload(f, payload); !set) {
      co_return std::unexpected(protocol(fmt::format("Set payload failed: {}", core::debug_name(set.error()))));
    }
    std::array<std::uint8_t, core::kMaxFrameLen> out{};
    auto n = core::encode_frame(f, out);
    if (!n) co_return std::unexpected(protocol(fmt::format("Encode failed: {}", core::debug_name(n.error()))));
    co_return co_await core_->mm.send_frame(std::span<const std::uint8_t>(out.data(), *n));
  }
  // Every fragment takes a sequence number of its own: reserve them all, so that no later frame reuses one.
  const std::size_t count = (data.size() + config.chunk_size - 1) / config.chunk_size;
  const std::uint32_t first = core_->mm.next_seq();
  for (std::size_t i = 1; i < count; ++i) (void)core_->mm.next_seq();
  auto frames = fragment_message(config, core_->session_id, first, node_id, stream_id, now, data);
  if (!frames) co_return std::unexpected(protocol(fmt::format("Fragmentation failed: {}", to_string(frames.error()))));
  log::debug(kStreamManagerTarget, "Sending {} fragments for stream_id={}, data_len={}", frames->size(), stream_id, data.size());
  for (const auto& bytes : *frames) {
    auto sent = co_await core_->mm.send_frame(bytes);
    if (!sent) co_return sent;
  }
  co_return std::expected<void, ClientError>{};
}

asio::awaitable<std::expected<void, ClientError>> StreamManager::cancel(std::uint16_t stream_id) {
  auto guard = co_await core_->lock.lock();
  co_return co_await core_->cancel_locked(stream_id);
}

asio::awaitable<std::expected<void, ClientError>> StreamManager::cancel_all() {
  std::vector<std::uint16_t> ids;
  {
    auto guard = co_await core_->lock.lock();
    for (const auto& [id, e] : core_->streams) ids.push_back(id);
  }
  if (ids.empty()) co_return std::expected<void, ClientError>{};
  log::debug(kStreamManagerTarget, "Cancelling {} active streams", ids.size());
  for (const std::uint16_t id : ids) {
    auto r = co_await cancel(id);
    if (!r) log::warn(kStreamManagerTarget, "Failed to cancel stream {}: {}", id, r.error().to_string());
  }
  // The session is closing: every stream ends, whatever holders remain, so no receiver waits for ever.
  co_await end_all();
  co_return std::expected<void, ClientError>{};
}

asio::awaitable<void> StreamManager::end_all() {
  auto guard = co_await core_->lock.lock();
  for (auto& [id, e] : core_->streams) {
    if (!e.sender) continue;
    co_await core_->mm.unregister_stream(id);
    e.sender.reset();
    e.cancelled = true;
    e.ref_count = 0;
  }
}

asio::awaitable<std::uint32_t> StreamManager::ref_count(std::uint16_t stream_id) {
  auto guard = co_await core_->lock.lock();
  auto it = core_->streams.find(stream_id);
  co_return it == core_->streams.end() || it->second.cancelled ? 0 : it->second.ref_count;
}

}  // namespace zarn::client
