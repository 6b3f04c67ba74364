#pragma once
// The relay of one real topic: it moves each payload of the device stream into the topic's hub channel in the
// thread that delivers it, counting sequence numbers and lags on the way. It has no task of its own, so a frame
// costs no wake-up of a hub thread; only the stream's end, which takes the map lock, goes to the hub's runtime.
//
//   auto relay = TopicRelay::start(route, std::move(stream), tx, stats);   // pending payloads forwarded already
//   relay->stop();   // nothing forwarded after it returns; the device stream is given back on the hub's runtime

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "subscription_hub/state.hpp"
#include "zarn/sdk/subscription/stream_stats.hpp"

namespace zarn::sdk {

class TopicRelay : public std::enable_shared_from_this<TopicRelay> {
 public:
  // Where the relay's end is reported: the entry of (device, topic) made as `instance` goes, unless `ended`
  // tells its creator not to insert it.
  struct Route {
    std::weak_ptr<SubscriptionHub::State> hub;
    std::string device;
    std::string topic;
    StaleFlag instance;
    EndFlag ended;
  };

  static std::shared_ptr<TopicRelay> start(Route route, std::unique_ptr<HubRawStream> stream,
                                           rt::broadcast::Sender<HubMessage> tx, StreamSeqStatsPtr stats);
  TopicRelay(const TopicRelay&) = delete;
  TopicRelay& operator=(const TopicRelay&) = delete;
  ~TopicRelay();

  // A forward running on another thread is finished first. Idempotent.
  void stop();

 private:
  class Wake;
  TopicRelay(Route route, std::unique_ptr<HubRawStream> stream, rt::broadcast::Sender<HubMessage> tx,
             StreamSeqStatsPtr stats);

  // The stream may have something: forward it all, then wait again (or end).
  void on_ready();
  // Forwards what is pending; true at the stream's end. Only the running thread touches the stream.
  bool drain();
  // With mu_ held: no longer running; what a stop left to the runner is done after the lock is released.
  void finish_run(std::unique_lock<std::mutex>& lock);
  void give_back(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable idle_;
  bool running_ = false;
  bool again_ = false;  // woken while running: drain once more before waiting
  bool stopped_ = false;
  std::thread::id runner_;

  Route route_;
  std::unique_ptr<HubRawStream> stream_;
  std::optional<rt::broadcast::Sender<HubMessage>> tx_;
  StreamSeqStatsPtr stats_;
  std::shared_ptr<Wake> wake_;
};

}  // namespace zarn::sdk
