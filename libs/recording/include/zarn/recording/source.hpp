#pragma once
// The recording source of one channel: the recorder's channel task asks it for the next record, as a branch of
// the runtime's select, and drains it after a pause or a resume. The schema type and the kind of subscription
// behind it stay hidden; the factories (schema_dispatch.hpp) choose both by schema id.
//
//   auto r = co_await rt::select_biased(stop.on_cancelled(), source->next_record());
//   if (r.index() == 1) {
//     auto& outcome = std::get<1>(r);  // std::expected<std::optional<SourceRecord>, RecordingError>
//     if (!outcome) ...error (Encode); the next call reads on...
//     else if (!*outcome) ...end of source...
//     else ...(*outcome)->json, (*outcome)->source_time_ns...
//   }
//   source->drain();   // at most 4096 queued messages thrown away, never waits
//
// A message is taken only in the poll that completes the branch, so an abandoned wait (the stop won) loses
// nothing. One task uses a source; at most one next_record branch of it exists at a time, and drain is called
// only while none does.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "zarn/recording/error.hpp"
#include "zarn/runtime/detail/wait.hpp"

namespace zarn::recording {

// One message of a channel: its compact JSON and, when it carries usable ones, its source time and the device's
// number of it (the header's `seq`).
struct SourceRecord {
  std::string json;
  std::optional<std::uint64_t> source_time_ns;
  std::optional<std::uint32_t> seq;
  friend bool operator==(const SourceRecord&, const SourceRecord&) = default;
};

// A record; none: the source has ended and delivers nothing more; an error (always Encode): one message or one
// lag that the source has already consumed.
using NextOutcome = std::expected<std::optional<SourceRecord>, RecordingError>;

// Receives one drain makes at most.
inline constexpr std::size_t kDrainLimit = 4096;

class RecordingSubscription {
 public:
  virtual ~RecordingSubscription() = default;
  RecordingSubscription() = default;
  RecordingSubscription(const RecordingSubscription&) = delete;
  RecordingSubscription& operator=(const RecordingSubscription&) = delete;

  struct NextRecord {
    using value_type = NextOutcome;
    RecordingSubscription* source;
    bool started = false;
    std::optional<NextOutcome> poll() {
      auto r = source->poll_next(started);
      started = true;
      return r;
    }
    void subscribe(const std::shared_ptr<rt::detail::Waiter>& w) { source->subscribe_next(w); }
    void unsubscribe(const rt::detail::Waiter* w) { source->unsubscribe_next(w); }
  };
  // Creating the branch does nothing; its first poll starts the receive.
  NextRecord next_record() { return NextRecord{this}; }

  // Throws away what is queued, up to kDrainLimit receives; the number of receives it made.
  virtual std::size_t drain() = 0;
  // Messages the source lost because its receiver fell behind (both kinds of lag), for the recording's summary.
  virtual std::uint64_t lost_messages() const = 0;

 protected:
  // `started`: whether an earlier poll of the same branch ran (the checks of a first poll run once).
  virtual std::optional<NextOutcome> poll_next(bool started) = 0;
  virtual void subscribe_next(const std::shared_ptr<rt::detail::Waiter>& w) = 0;
  virtual void unsubscribe_next(const rt::detail::Waiter* w) = 0;
};

using RecordingSubscriptionPtr = std::unique_ptr<RecordingSubscription>;

// The drain of both kinds: non-waiting receives while each one takes a message (one that does not decode
// included), at most kDrainLimit of them; the number made.
template <class TakeOne>
std::size_t drain_recording_subscription(TakeOne take_one) {
  std::size_t receives = 0;
  while (receives < kDrainLimit) {
    ++receives;
    if (!take_one()) break;
  }
  return receives;
}

}  // namespace zarn::recording
