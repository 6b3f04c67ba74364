#include "commands/sub/drain.hpp"

#include <fmt/format.h>

#include "commands/sub/print.hpp"

namespace zarn::cli::sub {

namespace {
// The drain whose subscribe runs on this thread: a source that is ready already fires it from inside that call,
// and the drain then goes round again rather than entering itself.
thread_local const Drain* subscribing = nullptr;
}  // namespace

FramePrinter::Outcome FramePrinter::print(SubItem& item, const Write& write) {
  if (!item) {
    std::string why = item.error();
    // A stream that went silent before it ended was ended by the link's lease running out.
    if (quiet_said_) {
      why += fmt::format(" (no frame for {} s: the device's lease ran out)",
                         std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last_frame_).count());
    }
    end.error = stream_ended_error(end.received, options_.limit, why);
    ended_ = true;
    return Outcome::Ended;
  }
  const std::uint64_t seq = end.received;
  const std::optional<bool> written = write(sub_frame_text(options_.mode, seq, item->value, item->len));
  if (!written) return Outcome::Busy;
  last_frame_ = Clock::now();
  quiet_said_ = false;
  if (!*written) {
    ended_ = true;
    return Outcome::Ended;
  }
  if (item->failure && ++failures == 1) {
    sinks_.warn("frame " + std::to_string(seq) + " failed to " + std::string(options_.action) + " (" +
                *item->failure + ") (further failures counted silently)");
  }
  ++end.received;
  return done() ? Outcome::Ended : Outcome::Printed;
}

bool FramePrinter::quiet_notice_due(std::chrono::milliseconds quiet) {
  if (end.received == 0 || quiet_said_ || Clock::now() - last_frame_ < quiet) return false;
  quiet_said_ = true;
  return true;
}

void Drain::start() {
  std::lock_guard lock(run_m_);
  drain_locked();
}

void Drain::stop() {
  {
    std::lock_guard lock(run_m_);
    stopped_ = true;
  }
  source_.on_next().unsubscribe(this);
}

void Drain::after_wake(bool) {
  if (subscribing == this) {
    woken_in_subscribe_ = true;
    return;
  }
  std::lock_guard lock(run_m_);
  if (!stopped_) drain_locked();
}

void Drain::drain_locked() {
  for (;;) {
    while (auto taken = source_.on_next().poll()) {
      SubItem& item = **taken;
      const auto outcome = printer_.print(item, write_);
      if (outcome == FramePrinter::Outcome::Printed) continue;
      if (outcome == FramePrinter::Outcome::Busy) printer_.held = std::move(item);
      stopped_ = true;
      (void)stopped_tx_.try_send(0);  // the loop's only message from this drain: the room is there
      return;
    }
    // Fired once, by the wake that brought us here (or not yet at the start): armed again for the next frame.
    rearm();
    woken_in_subscribe_ = false;
    subscribing = this;
    source_.on_next().subscribe(shared_from_this());
    subscribing = nullptr;
    if (!woken_in_subscribe_) return;
  }
}

}  // namespace zarn::cli::sub
