#pragma once
// Which devices an upgrade works on. A target taken from the options is used as given; a target found by a
// scan names the device by its serial number only. Every failure here comes before any device is contacted.
//
//   install, --file   selector: that one | --type: device_type_targets | --all: every device | none: the only one
//   --check           selector: that one | --type: device_type_targets |                       none: every device
//   --list            selector: that one | --type: device_type_targets |                       none: the only one

#include <expected>
#include <string_view>
#include <vector>

#include "commands/command.hpp"
#include "error/error.hpp"
#include "grammar/cli.hpp"

namespace zarn::cli::upgrade {

using Targets = std::vector<TargetArgs>;

// The selector when one is given; otherwise the only device a scan finds ("no device found", or the list of
// the devices found and how to choose).
std::expected<TargetArgs, Error> select_upgrade_scope(const CommandEnv& env, const TargetArgs& target);
// Every device a scan finds, in scan order; "no device found" when there is none.
std::expected<Targets, Error> all_device_targets(const CommandEnv& env);
// The devices whose serial number begins with the type's model code (case-sensitive). The type's name is
// matched in any letter case, before any scan.
std::expected<Targets, Error> device_type_targets(const CommandEnv& env, std::string_view device_type);

// The targets of an installation (from the catalog or a --file).
std::expected<Targets, Error> upgrade_targets(const CommandEnv& env, const UpgradeArgs& args);
// The targets of --check and of --list.
std::expected<Targets, Error> check_targets(const CommandEnv& env, const UpgradeArgs& args);
std::expected<Targets, Error> list_targets(const CommandEnv& env, const UpgradeArgs& args);

}  // namespace zarn::cli::upgrade
