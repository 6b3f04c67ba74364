/*
 * Adapts the doctor library's thumb opposition run to an item entry: each call completes a copy of
 * the captured waits, runs the item and puts the model warning first in the outcome.
 */
#include "commands/doctor/thumb_opposition.hpp"

namespace zarn::cli::doctor {

ItemEntry thumb_opposition_entry(zarn::doctor::ThumbOppositionContext waits) {
  return [waits](const device::ConnectedDevice& device, std::chrono::seconds time_limit, const CancelFlag& cancel,
                 const ItemProgress& progress) -> std::expected<zarn::doctor::ThumbOppositionOutcome, Error> {
    if (device.sdk() == nullptr) return std::unexpected(Error("device has no SDK connection"));
    zarn::doctor::ThumbOppositionContext context = waits;
    context.sn = device.serial_number();
    // Both callbacks refer to this call's parameters, so the context must not be used after it
    // returns.
    context.cancelled = [&cancel] { return cancel.load(); };
    context.progress = [&progress](const std::string& text) { progress("thumb opposition: " + text + "..."); };
    // The shorter limit wins: 10 s in the waits cuts a command's 30 s to 10 s.
    context.time_limit = std::min<zarn::doctor::feedback::Duration>(waits.time_limit, time_limit);
    auto outcome = zarn::doctor::run_thumb_opposition_item(*device.sdk(), context);
    if (!outcome) return std::unexpected(Error(outcome.error()));
    outcome->warnings.insert(outcome->warnings.begin(), std::string(kStandInModelWarning));
    return std::move(*outcome);
  };
}

}  // namespace zarn::cli::doctor
