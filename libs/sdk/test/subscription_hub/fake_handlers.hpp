#pragma once
// Handlers of virtual resources that keep the hub's contract and record how they were started: each echoes its
// stream input to its output; one without a stream input publishes its `hand_side` input (or "-") every 5 ms.
// Either ends once nobody reads its output.

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "subscription_hub/fake_hub_client.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::sdk::test {

struct HandlerCall {
  VirtualHandler handler;
  VirtualInputs inputs;
  bool input_closed = false;
};

class FakeHandlers {
 public:
  std::vector<HandlerCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::size_t count(VirtualHandler h) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.handler == h;
    return n;
  }
  void fail(VirtualHandler h) {
    std::lock_guard lock(mu_);
    failing_.insert(h);
  }
  // Each handler runs `hold` before it starts (a test's rendezvous with another thread).
  void hold(std::function<void()> hold) { hold_ = std::move(hold); }
  // Every running handler ends its output at once.
  void end_all() { stop_->store(true); }

  HubOptions options(std::function<std::span<const VirtualResourceDef>(std::uint8_t)> tables = {}) {
    HubOptions o;
    if (tables) o.tables = std::move(tables);
    o.handlers = [this](VirtualHandler h) -> VirtualHandlerFactory {
      return [this, h](rt::broadcast::Receiver<HubMessage> in, SdkParamStorePtr, VirtualInputs inputs,
                       rt::RuntimeHandle runtime) -> std::expected<rt::broadcast::Receiver<HubMessage>, SdkError> {
        if (hold_) hold_();
        auto probe = in.try_recv();
        const bool closed = probe && !*probe && probe->error().is_closed();
        {
          std::lock_guard lock(mu_);
          calls_.push_back({h, inputs, closed});
          if (failing_.contains(h)) return std::unexpected(SdkError::algorithm_error("handler refused"));
        }
        auto [tx, rx] = rt::broadcast::channel<HubMessage>(16);
        Bytes marker{'-'};
        if (auto it = inputs.find("hand_side"); it != inputs.end()) marker = it->second;
        if (closed) {
          rt::spawn(runtime, publish_until_unread(std::move(tx), message(std::move(marker)), stop_));
        } else {
          rt::spawn(runtime, echo(std::move(in), std::move(tx), stop_));
        }
        return std::move(rx);
      };
    };
    o.global_monitor_interval = std::chrono::milliseconds(50);
    return o;
  }

 private:
  static asio::awaitable<void> echo(rt::broadcast::Receiver<HubMessage> in, rt::broadcast::Sender<HubMessage> out,
                                    std::shared_ptr<std::atomic<bool>> stop) {
    for (;;) {
      auto r = co_await rt::select_biased(in.on_recv(), rt::on_sleep(std::chrono::milliseconds(5)));
      if (stop->load() || out.receiver_count() == 0) co_return;
      if (r.index() == 1) continue;
      auto& m = std::get<0>(r);
      if (m) {
        (void)out.send(*m);
      } else if (m.error().is_closed()) {
        co_return;
      }
    }
  }
  static asio::awaitable<void> publish_until_unread(rt::broadcast::Sender<HubMessage> out, HubMessage m,
                                                    std::shared_ptr<std::atomic<bool>> stop) {
    while (!stop->load() && out.receiver_count() > 0) {
      (void)out.send(m);
      co_await rt::sleep(std::chrono::milliseconds(5));
    }
  }

  mutable std::mutex mu_;
  std::vector<HandlerCall> calls_;
  std::set<VirtualHandler> failing_;
  std::function<void()> hold_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
};

// The next message's bytes on a receiver, waiting up to 5 s; none once the channel has closed.
inline std::optional<Bytes> next(rt::broadcast::Receiver<HubMessage>& rx) {
  for (int i = 0; i < 5000; ++i) {
    if (auto r = rx.try_recv()) {
      if (*r) return ***r;
      if (r->error().is_closed()) return std::nullopt;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

}  // namespace zarn::sdk::test
