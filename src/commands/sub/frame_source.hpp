#pragma once
// What the `sub` loop reads: frames of one topic, whatever road they come by (a typed subscription of a virtual
// topic, or a device stream decoded by schema id). A source is a branch of the runtime's select, so the loop
// races it against Ctrl+C without either side taking anything it does not return.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "zarn/core/json/value.hpp"
#include "zarn/runtime/detail/wait.hpp"

namespace zarn::cli::sub {

// One frame as the loop prints it: its value, or none. A value that could not be produced carries the reason.
struct SubFrame {
  std::optional<core::json::Value> value = {};
  std::optional<std::size_t> len = {};      // the payload length of a device stream's frame
  std::optional<std::string> failure = {};  // why there is no value; none when none was to be had
};
// A frame, or the text of the error that ended the stream.
using SubItem = std::expected<SubFrame, std::string>;

class FrameSource {
 public:
  virtual ~FrameSource() = default;

  // The branch gives the frame by its place in the source, where it stays until the next wait: moved through each
  // layer of the select instead, a frame's value cost more than the rest of its wait.
  struct NextBranch {
    using value_type = SubItem*;
    FrameSource* source;
    std::optional<SubItem*> poll() {
      if (!source->poll(source->taken_)) return std::nullopt;
      return &*source->taken_;
    }
    void subscribe(const std::shared_ptr<rt::detail::Waiter>& w) { source->subscribe(w); }
    void unsubscribe(const rt::detail::Waiter* w) { source->unsubscribe(w); }
  };
  NextBranch on_next() { return NextBranch{this}; }

  // Whether the source wakes its waiter with no lock of its own held, so that the waker may poll it again from
  // inside the wake (a broadcast channel does: see broadcast.hpp). Only such a source is printed by its waker.
  virtual bool wakes_unlocked() const = 0;

 protected:
  // Takes the next item into `into` when one is ready; false, taking nothing, otherwise.
  virtual bool poll(std::optional<SubItem>& into) = 0;
  virtual void subscribe(const std::shared_ptr<rt::detail::Waiter>& w) = 0;
  virtual void unsubscribe(const rt::detail::Waiter* w) = 0;

 private:
  std::optional<SubItem> taken_;
};

// A source over anything that makes a receive branch (`on_recv()`), each received item turned into a SubItem by
// `map(item, out)`, which fills the source's own slot in place (a frame's value moved through a returned item and
// into the slot cost a good part of its decoding). It owns the receiver: dropping the source releases the
// subscription or stream.
template <class Receiver, class Map>
class MappedSource final : public FrameSource {
 public:
  MappedSource(Receiver receiver, Map map, bool wakes_unlocked)
      : receiver_(std::move(receiver)), map_(std::move(map)), wakes_unlocked_(wakes_unlocked) {}

  bool wakes_unlocked() const override { return wakes_unlocked_; }

 private:
  bool poll(std::optional<SubItem>& into) override {
    auto item = receiver_.on_recv().poll();
    if (!item) return false;
    map_(std::move(*item), into.emplace());
    return true;
  }
  void subscribe(const std::shared_ptr<rt::detail::Waiter>& w) override { receiver_.on_recv().subscribe(w); }
  void unsubscribe(const rt::detail::Waiter* w) override { receiver_.on_recv().unsubscribe(w); }

  Receiver receiver_;
  Map map_;
  bool wakes_unlocked_;
};

template <class Receiver, class Map>
std::unique_ptr<FrameSource> make_source(Receiver receiver, Map map, bool wakes_unlocked = false) {
  return std::make_unique<MappedSource<Receiver, Map>>(std::move(receiver), std::move(map), wakes_unlocked);
}

}  // namespace zarn::cli::sub
