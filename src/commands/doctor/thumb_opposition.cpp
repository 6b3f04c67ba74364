#include "commands/doctor/thumb_opposition.hpp"

#include "console/lines.hpp"

namespace zarn::cli::doctor {

ItemEntry thumb_opposition_entry(zarn::doctor::ThumbOppositionContext waits) {
  return [waits](const device::ConnectedDevice& device, std::chrono::seconds time_limit,
                 const CancelFlag& cancel) -> std::expected<zarn::doctor::ThumbOppositionOutcome, Error> {
    if (device.sdk() == nullptr) return std::unexpected(Error("device has no SDK connection"));
    zarn::doctor::ThumbOppositionContext context = waits;
    context.sn = device.serial_number();
    context.cancelled = [&cancel] { return cancel.load(); };
    context.warn = [](const std::string& text) { console::print_warning(text); };
    context.time_limit = std::min<zarn::doctor::feedback::Duration>(waits.time_limit, time_limit);
    auto outcome = zarn::doctor::run_thumb_opposition_item(*device.sdk(), context);
    if (!outcome) return std::unexpected(Error(outcome.error()));
    // The report keeps only the reason's own text; the driver's says what exactly ended the run.
    if (outcome->message) console::print_warning("thumb opposition: " + *outcome->message);
    console::print_warning(
        "the thumb-opposition verdict rests on a stand-in model of the hand (hand2-verude-mjcf-baked/v1), not on the "
        "maker's description; see the README");
    return std::move(*outcome);
  };
}

}  // namespace zarn::cli::doctor
