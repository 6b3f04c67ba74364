#pragma once
// One stream of the ZH2 live view as the render loop reads it: a frame, nothing queued, or the end of the
// stream with its reason. It wraps what delivers the frames, an SDK subscription or a runtime broadcast
// receiver, so the loop and its tests read both the same way.
//
//   StreamReceiver<JointStateFrame> rx(std::move(*subscription));
//   auto item = rx.try_recv();            // none: nothing queued
//   co_await rt::select_random(rx.on_recv(), ...);
//
// A lag is skipped (the oldest frames are lost, the stream goes on), and so is a message the subscription
// could not decode.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "zarn/runtime/broadcast.hpp"
#include "zarn/sdk/subscription/subscription.hpp"

namespace zarn::cli::viz {

// Why a stream ended.
struct StreamEnded {
  std::string text;
  friend bool operator==(const StreamEnded&, const StreamEnded&) = default;
};

template <class T>
using StreamItem = std::expected<T, StreamEnded>;

template <class T>
class StreamReceiver {
 public:
  explicit StreamReceiver(rt::broadcast::Receiver<T> rx) : source_(std::make_unique<Broadcast>(std::move(rx))) {}
  explicit StreamReceiver(sdk::Subscription<T> sub) : source_(std::make_unique<Subscribed>(std::move(sub))) {}

  std::optional<StreamItem<T>> try_recv() { return source_->try_recv(); }

  struct RecvBranch {
    using value_type = StreamItem<T>;
    StreamReceiver* r;
    std::optional<value_type> poll() { return r->source_->try_recv(); }
    void subscribe(const std::shared_ptr<rt::detail::Waiter>& w) { r->source_->subscribe(w); }
    void unsubscribe(const rt::detail::Waiter* w) { r->source_->unsubscribe(w); }
  };
  RecvBranch on_recv() { return RecvBranch{this}; }

 private:
  struct Source {
    virtual ~Source() = default;
    virtual std::optional<StreamItem<T>> try_recv() = 0;
    virtual void subscribe(const std::shared_ptr<rt::detail::Waiter>& w) = 0;
    virtual void unsubscribe(const rt::detail::Waiter* w) = 0;
  };

  struct Broadcast final : Source {
    explicit Broadcast(rt::broadcast::Receiver<T> r) : rx(std::move(r)) {}
    std::optional<StreamItem<T>> try_recv() override {
      for (;;) {
        auto item = rx.try_recv();
        if (!item) return std::nullopt;
        if (*item) return std::move(**item);
        if (item->error().is_closed()) return std::unexpected(StreamEnded{item->error().to_string()});
      }
    }
    void subscribe(const std::shared_ptr<rt::detail::Waiter>& w) override { rx.on_recv().subscribe(w); }
    void unsubscribe(const rt::detail::Waiter* w) override { rx.on_recv().unsubscribe(w); }
    rt::broadcast::Receiver<T> rx;
  };

  struct Subscribed final : Source {
    explicit Subscribed(sdk::Subscription<T> s) : sub(std::move(s)) {}
    std::optional<StreamItem<T>> try_recv() override {
      for (;;) {
        auto item = sub.try_recv();
        if (item) return std::move(*item);
        if (item.error().kind == sdk::SdkErrorKind::NoData) return std::nullopt;
        if (item.error().kind == sdk::SdkErrorKind::DeserializeError) continue;  // consumed; the next one may be good
        return std::unexpected(StreamEnded{item.error().to_string()});
      }
    }
    // Only reached after try_recv found the subscription open (the select polls before it waits).
    void subscribe(const std::shared_ptr<rt::detail::Waiter>& w) override { sub.on_recv().subscribe(w); }
    void unsubscribe(const rt::detail::Waiter* w) override { sub.on_recv().unsubscribe(w); }
    sdk::Subscription<T> sub;
  };

  std::unique_ptr<Source> source_;
};

}  // namespace zarn::cli::viz
