// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "subscription_hub/relay.hpp"

namespace zarn::sdk {
namespace {

namespace log = rt::log;

// Device streams are given back on the hub's runtime, as a forwarding task's end would: the client's release
// may do more than the caller's locks should cover.
asio::awaitable<void> give_back_later(std::unique_ptr<HubRawStream> stream) {
  stream.reset();
  co_return;
}

// Nothing feeds the channel any more: the entry goes, so that its holders see the end and the next subscriber
// opens a fresh stream. The relay's sender goes last.
asio::awaitable<void> end_entry(TopicRelay::Route route, std::unique_ptr<HubRawStream> stream,
                                std::optional<rt::broadcast::Sender<HubMessage>> tx) {
  stream.reset();
  if (auto st = route.hub.lock()) {
    std::unique_lock lock(st->real_mu);
    route.ended->store(true);
    auto it = st->real.find(HubKey(route.device, route.topic));
    if (it != st->real.end() && it->second.stale == route.instance) st->real.erase(it);
  }
  tx.reset();
  co_return;
}

}  // namespace

// One waiter for the relay's whole life, armed again for each wait: a frame allocates nothing.
class TopicRelay::Wake final : public rt::detail::Waiter {
 public:
  explicit Wake(std::weak_ptr<TopicRelay> relay) : relay_(std::move(relay)) {}

 private:
  void on_wake(std::error_code) override {}
  void after_wake(bool) override {
    if (auto relay = relay_.lock()) relay->on_ready();
  }
  std::weak_ptr<TopicRelay> relay_;
};

TopicRelay::TopicRelay(Route route, std::unique_ptr<HubRawStream> stream, rt::broadcast::Sender<HubMessage> tx,
                       StreamSeqStatsPtr stats)
    : route_(std::move(route)), stream_(std::move(stream)), tx_(std::move(tx)), stats_(std::move(stats)) {}

std::shared_ptr<TopicRelay> TopicRelay::start(Route route, std::unique_ptr<HubRawStream> stream,
                                              rt::broadcast::Sender<HubMessage> tx, StreamSeqStatsPtr stats) {
  std::shared_ptr<TopicRelay> relay(new TopicRelay(std::move(route), std::move(stream), std::move(tx),
                                                   std::move(stats)));
  relay->wake_ = std::make_shared<Wake>(relay);
  relay->on_ready();
  return relay;
}

TopicRelay::~TopicRelay() {
  if (stream_) stream_->unsubscribe(wake_.get());
}

void TopicRelay::on_ready() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    if (running_) {
      again_ = true;
      return;
    }
    running_ = true;
    runner_ = std::this_thread::get_id();
  }
  for (;;) {
    if (drain()) {
      std::unique_lock lock(mu_);
      stopped_ = true;
      running_ = false;
      idle_.notify_all();
      auto stream = std::move(stream_);
      std::optional<rt::broadcast::Sender<HubMessage>> tx = std::move(tx_);
      tx_.reset();
      lock.unlock();
      rt::spawn(hub_runtime_handle(), end_entry(route_, std::move(stream), std::move(tx)));
      return;
    }
    wake_->rearm();
    stream_->subscribe(wake_);  // when more is pending already, this wakes at once and only sets again_
    std::unique_lock lock(mu_);
    if (stopped_ || !again_) {
      finish_run(lock);
      return;
    }
    again_ = false;
  }
}

bool TopicRelay::drain() {
  while (auto r = stream_->poll()) {
    if (*r) {
      if (stats_) {
        if (auto seq = read_varint_u32(***r)) stream_stats_observe_seq(*stats_, static_cast<std::uint16_t>(*seq));
      }
      (void)tx_->send(std::move(**r));  // nobody listening: dropped, and the relay goes on
      continue;
    }
    const auto& e = r->error();
    if (e.kind == client::ClientError::Kind::Lagged) {
      add_lagged_messages(route_.device, route_.topic, e.count);
      if (stats_) stats_->reset_tracker();
      log::warn(kHubTarget, "Subscription '{}' on device '{}' lagged {} messages; continuing", route_.topic,
                route_.device, e.count);
      continue;
    }
    log::debug(kHubTarget, "Subscription ended for topic '{}' on device '{}': {}", route_.topic, route_.device,
               e.to_string());
    return true;
  }
  return false;
}

void TopicRelay::finish_run(std::unique_lock<std::mutex>& lock) {
  running_ = false;
  idle_.notify_all();
  if (stopped_) {
    give_back(lock);  // a stop made from inside this run left it to the run
  } else {
    lock.unlock();
  }
}

void TopicRelay::give_back(std::unique_lock<std::mutex>& lock) {
  auto stream = std::move(stream_);
  std::optional<rt::broadcast::Sender<HubMessage>> tx = std::move(tx_);
  tx_.reset();
  lock.unlock();
  if (!stream) return;
  stream->unsubscribe(wake_.get());
  rt::spawn(hub_runtime_handle(), give_back_later(std::move(stream)));
}

void TopicRelay::stop() {
  std::unique_lock lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  if (running_) {
    if (runner_ == std::this_thread::get_id()) return;
    idle_.wait(lock, [&] { return !running_; });
  }
  give_back(lock);
}

}  // namespace zarn::sdk
