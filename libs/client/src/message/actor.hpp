#pragma once
// The message actor: the one task of a connection that owns its transport. What travels on its command
// channel, and the task itself.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "zarn/client/error.hpp"
#include "zarn/client/message/dispatcher.hpp"
#include "zarn/client/message/manager.hpp"
#include "zarn/client/transport/transport.hpp"
#include "zarn/runtime/mpsc.hpp"
#include "zarn/runtime/oneshot.hpp"

namespace zarn::client::message {

using Bytes = std::vector<std::uint8_t>;
// A reply: the whole received frame, or why there is none.
using ReplyResult = std::expected<Bytes, ClientError>;
using SendResult = std::expected<void, ClientError>;

struct RequestCommand {
  std::uint32_t seq = 0;
  rt::oneshot::Sender<ReplyResult> reply;
  Bytes frame;
  // PUB and SUB: routed under the stream id a successful reply grants, before any later frame.
  std::optional<StreamSender> grant_to;
};
struct SendCommand {
  rt::oneshot::Sender<SendResult> reply;
  Bytes frame;
};
struct RegisterStreamCommand {
  std::uint16_t stream_id = 0;
  StreamSender sender;
};
struct UnregisterStreamCommand {
  std::uint16_t stream_id = 0;
};
struct ShutdownCommand {};

using MessageCommand =
    std::variant<RequestCommand, SendCommand, RegisterStreamCommand, UnregisterStreamCommand, ShutdownCommand>;

// The counters shared by the handle and the actor.
struct StatsCounters {
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> retries{0};
  std::atomic<std::uint64_t> timeouts{0};
  std::atomic<std::uint64_t> unrouted{0};  // stream messages of ids with no channel
};

// Runs the actor until a shutdown, the closing of its command channel or a failed receive.
asio::awaitable<void> run_message_actor(std::unique_ptr<Transport> transport, MessageConfig config,
                                        rt::mpsc::Receiver<MessageCommand> commands,
                                        std::shared_ptr<StatsCounters> stats);

}  // namespace zarn::client::message
