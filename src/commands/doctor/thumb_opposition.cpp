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
    return std::move(*outcome);
  };
}

}  // namespace zarn::cli::doctor
