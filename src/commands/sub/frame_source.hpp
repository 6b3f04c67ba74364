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

  struct NextBranch {
    using value_type = SubItem;
    FrameSource* source;
    std::optional<SubItem> poll() { return source->poll(); }
    void subscribe(const std::shared_ptr<rt::detail::Waiter>& w) { source->subscribe(w); }
    void unsubscribe(const rt::detail::Waiter* w) { source->unsubscribe(w); }
  };
  NextBranch on_next() { return NextBranch{this}; }

 protected:
  virtual std::optional<SubItem> poll() = 0;
  virtual void subscribe(const std::shared_ptr<rt::detail::Waiter>& w) = 0;
  virtual void unsubscribe(const rt::detail::Waiter* w) = 0;
};

// A source over anything that makes a receive branch (`on_recv()`), each received item turned into a SubItem by
// `map`. It owns the receiver: dropping the source releases the subscription or stream.
template <class Receiver, class Map>
class MappedSource final : public FrameSource {
 public:
  MappedSource(Receiver receiver, Map map) : receiver_(std::move(receiver)), map_(std::move(map)) {}

 private:
  std::optional<SubItem> poll() override {
    auto item = receiver_.on_recv().poll();
    if (!item) return std::nullopt;
    return map_(std::move(*item));
  }
  void subscribe(const std::shared_ptr<rt::detail::Waiter>& w) override { receiver_.on_recv().subscribe(w); }
  void unsubscribe(const rt::detail::Waiter* w) override { receiver_.on_recv().unsubscribe(w); }

  Receiver receiver_;
  Map map_;
};

template <class Receiver, class Map>
std::unique_ptr<FrameSource> make_source(Receiver receiver, Map map) {
  return std::make_unique<MappedSource<Receiver, Map>>(std::move(receiver), std::move(map));
}

}  // namespace zarn::cli::sub
