#pragma once
// A device as the hub sees it, kept by the test: an advertised resource table, one feed per topic the test
// publishes into, GET values, rate capabilities and answers, and counts of the streams opened and given back.

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "zarn/sdk/subscription_hub/hub.hpp"

namespace zarn::sdk::test {

using Bytes = std::vector<std::uint8_t>;

inline HubMessage message(Bytes b) { return std::make_shared<const Bytes>(std::move(b)); }

// Polls `f` until it holds or a generous limit passes. A namespace of its own keeps it apart from the manager
// tests' eventually (another step and limit) where both headers share a unit.
namespace hub {
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}
}  // namespace hub

class FakeHubClient : public HubClient {
 public:
  struct Counters {
    std::atomic<int> opened{0};
    std::atomic<int> cancelled{0};
    std::atomic<std::uint64_t> lag{0};
  };

  // A subscribable topic of that schema and encoding.
  void add_topic(std::string path, std::uint16_t schema_id = 0, std::uint8_t encoding = 0) {
    std::lock_guard lock(mu_);
    resources_[path] = ResourceInfo{path, schema_id, true, false, true, false, false, encoding};
    feeds_.insert_or_assign(path, rt::broadcast::channel<HubMessage>(4096).first);
  }
  // A resource read once (GET).
  void add_value(std::string path, Bytes value) {
    std::lock_guard lock(mu_);
    resources_[path] = ResourceInfo{path, 0, true, false, false, false, false, 0};
    values_[path] = std::move(value);
  }
  void fail_get(std::string path) {
    std::lock_guard lock(mu_);
    failing_gets_.insert(std::move(path));
  }

  // Sends one payload to every open stream of the topic.
  void publish(const std::string& path, Bytes payload) {
    std::lock_guard lock(mu_);
    (void)feeds_.at(path).send(message(std::move(payload)));
  }
  // The topic's open streams report that they lost `n` messages (their own receiver fell behind).
  void publish_lag(const std::string& path, std::uint64_t n) {
    std::lock_guard lock(mu_);
    counters_->lag = n;
    (void)feeds_.at(path).send(nullptr);
  }
  // Ends every open stream of the topic (as a link drop would); later streams of it work again.
  void end_streams(const std::string& path) {
    std::lock_guard lock(mu_);
    feeds_.insert_or_assign(path, rt::broadcast::channel<HubMessage>(4096).first);
  }
  // Every subscribe_raw waits until `n` callers are inside it (the creation race).
  void hold_opens_until(int n) {
    std::lock_guard lock(mu_);
    gate_ = n;
  }

  int opened() const { return counters_->opened.load(); }
  int cancelled() const { return counters_->cancelled.load(); }
  int open_now() const { return opened() - cancelled(); }

  std::optional<std::vector<client::RateCapability>> caps;
  std::optional<client::ClientError> caps_error;
  std::expected<std::uint16_t, client::ClientError> rate_answer = 0;
  std::vector<std::pair<std::string, std::uint16_t>> rate_requests;

  std::expected<std::unique_ptr<HubRawStream>, client::ClientError> subscribe_raw(std::string_view path) override {
    std::unique_lock lock(mu_);
    auto it = feeds_.find(std::string(path));
    if (it == feeds_.end()) return std::unexpected(client::ClientError::path_not_found(std::string(path)));
    auto rx = it->second.subscribe();
    const auto id = static_cast<std::uint16_t>(++next_id_);
    if (gate_ > 0) {
      ++waiting_;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= gate_; });
    }
    counters_->opened++;
    return std::make_unique<Stream>(std::move(rx), id, counters_);
  }
  std::expected<Bytes, client::ClientError> get_raw(std::string_view path) override {
    std::lock_guard lock(mu_);
    gets_.push_back(std::string(path));
    if (failing_gets_.contains(std::string(path))) {
      return std::unexpected(client::ClientError::of(client::ClientError::Kind::OperationTimeout));
    }
    auto it = values_.find(std::string(path));
    if (it == values_.end()) return std::unexpected(client::ClientError::path_not_found(std::string(path)));
    return it->second;
  }
  std::optional<ResourceInfo> find_resource(std::string_view path) const override {
    std::lock_guard lock(mu_);
    if (path.starts_with('/')) path.remove_prefix(1);
    auto it = resources_.find(std::string(path));
    if (it == resources_.end()) return std::nullopt;
    return it->second;
  }
  std::expected<std::optional<std::vector<client::RateCapability>>, client::ClientError> stream_rate_capabilities()
      override {
    if (caps_error) return std::unexpected(*caps_error);
    return caps;
  }
  std::expected<std::uint16_t, client::ClientError> request_stream_rate(std::string_view path,
                                                                       std::uint16_t hz) override {
    rate_requests.emplace_back(std::string(path), hz);
    return rate_answer;
  }
  std::vector<std::string> gets() const {
    std::lock_guard lock(mu_);
    return gets_;
  }

 private:
  class Stream final : public HubRawStream {
   public:
    Stream(rt::broadcast::Receiver<HubMessage> rx, std::uint16_t id, std::shared_ptr<Counters> c)
        : rx_(std::move(rx)), id_(id), counters_(std::move(c)) {}
    ~Stream() override { counters_->cancelled++; }
    std::uint16_t stream_id() const override { return id_; }
    std::optional<std::expected<HubMessage, client::ClientError>> poll() override {
      auto r = rx_.try_recv();
      if (!r) return std::nullopt;
      if (*r && **r) return std::move(**r);
      auto e = client::ClientError::of(client::ClientError::Kind::Lagged);
      if (*r) {
        e.count = counters_->lag.load();
      } else if (r->error().is_closed()) {
        e = client::ClientError::of(client::ClientError::Kind::Disconnected);
      } else {
        e.count = r->error().lagged;
      }
      return std::unexpected(std::move(e));
    }
    void subscribe(const std::shared_ptr<rt::detail::Waiter>& w) override { rx_.on_recv().subscribe(w); }
    void unsubscribe(const rt::detail::Waiter* w) override { rx_.on_recv().unsubscribe(w); }

   private:
    rt::broadcast::Receiver<HubMessage> rx_;
    std::uint16_t id_;
    std::shared_ptr<Counters> counters_;
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int gate_ = 0;
  int waiting_ = 0;
  int next_id_ = 0;
  std::map<std::string, ResourceInfo> resources_;
  std::map<std::string, rt::broadcast::Sender<HubMessage>> feeds_;
  std::map<std::string, Bytes> values_;
  std::set<std::string> failing_gets_;
  std::vector<std::string> gets_;
  std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
};

}  // namespace zarn::sdk::test
