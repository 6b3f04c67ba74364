/*
 * Lists what a device offers by sorting its resource rows into parameters and topics, then emits
 * the report in the output mode of the environment.
 */
#include "commands/resources.hpp"

#include "commands/device_lists.hpp"
#include "commands/device_session.hpp"
#include "report/emit.hpp"

namespace zarn::cli {

report::ResourceListReport build_resource_list(const sdk::Device& device) {
  DeviceLists lists = device_lists(device);
  // Only the serial number is moved out here; the rows in lists.current stay intact for the loop.
  report::ResourceListReport out{.sn = std::move(lists.sn)};
  for (const ResourceRow& r : lists.current) {
    if (r.can_get || r.can_set) out.params.push_back({.path = r.name, .can_get = r.can_get, .can_set = r.can_set});
    if (r.can_sub || r.can_pub) out.topics.push_back({.path = r.name, .can_sub = r.can_sub, .can_pub = r.can_pub});
  }
  return out;
}

}  // namespace zarn::cli

namespace zarn::cli {

CommandResult run_resources(CommandEnv& env, const ResourcesArgs& args) {
  // The lambda always succeeds, so an error in `listed` comes from with_device itself.
  auto listed = with_device(env, args.target, [](const sdk::Device& device) {
    return std::expected<report::ResourceListReport, Error>(build_resource_list(device));
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (auto emitted = report::emit(env.output_mode, *listed); !emitted) return std::unexpected(emitted.error());
  return ExitCode{0};
}

}  // namespace zarn::cli
