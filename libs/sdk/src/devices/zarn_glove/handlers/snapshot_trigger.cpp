/*
 * Picks the FK snapshot that a trigger message emits from. next decodes the seq at the front of
 * the message, asks the shared store for that frame and then for its latest, and compares the
 * result with last_seq_, the one field it changes. Returning a snapshot marks it as used, so a
 * caller should call next once per trigger.
 */
#include "devices/zarn_glove/handlers/snapshot_trigger.hpp"

#include "zarn/core/postcard.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/subscription/stream_stats.hpp"

namespace zarn::sdk::glove {

namespace log = rt::log;

// The two texts read topic_, as the parameter has been moved from by then; this relies on topic_
// being declared before them in the class.
SnapshotTrigger::SnapshotTrigger(std::string_view target, std::string topic, std::string serial,
                                 std::shared_ptr<algorithms::FkSnapshotShare> share)
    : target_(target),
      topic_(std::move(topic)),
      serial_(std::move(serial)),
      share_(std::move(share)),
      lagged_text_(topic_ + " handler lagged {} messages"),
      closed_text_(topic_ + " handler: source closed") {}

std::shared_ptr<const algorithms::FkSnapshot> SnapshotTrigger::next(std::span<const std::uint8_t> trigger) {
  // The message's header leads with its frame's seq: a trigger read a frame late still gets its own frame.
  std::shared_ptr<const algorithms::FkSnapshot> snap;
  std::uint32_t seq = 0;
  // A message whose seq cannot be decoded is not dropped: snap stays null and the latest snapshot
  // serves it.
  if (core::PostcardReader(trigger).get_u32(seq)) snap = algorithms::fk_snapshot_of_seq(*share_, seq);
  if (!snap) snap = algorithms::fk_snapshot_latest(*share_);
  if (!snap) {
    log::debug(target_, "{}: FK snapshot not yet available, skipping frame", topic_);
    return nullptr;
  }
  if (last_seq_) {
    if (snap->seq == *last_seq_) {
      add_lagged_messages(serial_, topic_, 1);
      log::debug(target_, "{}: duplicate trigger for share seq={}, skipping", topic_, snap->seq);
      return nullptr;
    }
    // Going from 4294967295 to 0 gives 1 and logs nothing; from 5 to 8 gives 3, which is logged,
    // and the snapshot is still returned.
    const std::uint32_t advanced = snap->seq - *last_seq_;  // wraps
    if (advanced != 1) {
      log::debug(target_, "{}: share advanced {} frames since last emit (seq {} → {}), consumer lag", topic_, advanced,
                 *last_seq_, snap->seq);
    }
  }
  last_seq_ = snap->seq;
  return snap;
}

HandlerLoop SnapshotTrigger::loop() const {
  return HandlerLoop{.target = target_,
                     .lagged_text = lagged_text_,
                     .closed_text = closed_text_,
                     .serial = serial_,
                     .lag_topic = topic_};
}

std::string snapshot_wrist_frame(bool is_right) { return is_right ? "r_wrist" : "l_wrist"; }

}  // namespace zarn::sdk::glove
