// The node token: this process's place in the takeover queue of a shared device.
#include <limits>

#include "manager/sharing_tasks.hpp"
#include "manager/tasks.hpp"
#include "zarn/client/zenoh/keys.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::sdk::sharing {
namespace {

namespace log = rt::log;
namespace zn = client::zenoh;
using namespace std::chrono_literals;

constexpr auto kPriorityWait = 5s;

asio::awaitable<void> hold_forever() {
  for (;;) co_await rt::sleep(24h);
}

}  // namespace

asio::awaitable<void> node_token_task(SessionSource session_source, std::string key_safe_sn, PriorityReply reply) {
  auto session = co_await session_source();
  if (!session) {
    log::error(kManagerTarget, "Failed to get Zenoh session for @node token: {}", session.error().to_string());
    (void)std::move(reply).send(std::nullopt);
    co_return;
  }
  std::uint32_t max = 0;
  if (auto replies = (*session)->liveliness_get(zn::node_scan_key_expr(key_safe_sn))) {
    while (auto r = co_await replies->recv()) {
      if (!r->result) continue;
      if (auto n = zn::node_priority_from_key(r->result->key_expr)) max = std::max(max, *n);
    }
  }
  // A declared u32::MAX must not wrap to 0 and jump the queue.
  const std::uint32_t priority = max == std::numeric_limits<std::uint32_t>::max() ? max : max + 1;
  auto token = (*session)->declare_token(zn::node_key_expr(key_safe_sn, priority));
  if (!token) {
    log::warn(kManagerTarget, "Failed to declare @node token: {}", token.error().to_string());
    (void)std::move(reply).send(std::nullopt);
    co_return;
  }
  log::info(kManagerTarget, "[{}] Declared @node token (priority={})", key_safe_sn, priority);
  (void)std::move(reply).send(priority);
  co_await hold_forever();
}

SharingTask start_node_token(SessionSource session, std::string key_safe_sn, const rt::RuntimeHandle& runtime) {
  auto [tx, rx] = rt::oneshot::channel<std::optional<std::uint32_t>>();
  SharingTask out{rt::spawn(runtime, node_token_task(std::move(session), std::move(key_safe_sn), std::move(tx))),
                  std::nullopt};
  auto wait = [&rx] { return rx.blocking_recv_for(kPriorityWait); };
  // A runtime worker lends its share of the runtime while it waits; a current-thread runtime cannot.
  auto waited = rt::block_in_place(wait);
  auto got = waited ? std::move(*waited) : wait();
  if (got) out.priority = *got;
  return out;
}

}  // namespace zarn::sdk::sharing
