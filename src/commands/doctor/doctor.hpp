#pragma once
// `zarn doctor`: the item list, the read-only checkup, or one active item on one device, through its gates
// (serial number, hand side, refusal in the JSON modes, preconditions, confirmation) and a cancellable worker.

#include <map>
#include <string>
#include <string_view>

#include "commands/command.hpp"
#include "commands/doctor/default_item.hpp"
#include "commands/doctor/items.hpp"
#include "console/prompt.hpp"

namespace zarn::cli::doctor {

// The active items' bodies by item name; an item without one passes its gates and then is not available.
using ItemEntries = std::map<std::string, ItemEntry, std::less<>>;
// The bodies this build has.
ItemEntries built_in_entries();

struct DoctorRun {
  ItemEntries entries = built_in_entries();
  console::PromptIo io = {};  // where the confirmation is read and the preconditions written
  DefaultItemOptions checkup = {};
};

CommandResult run_doctor_flow(CommandEnv& env, const DoctorArgs& args, const DoctorRun& run);

// The refusal of an active item in the JSON modes without --yes, with every precondition on a line of its own.
std::string active_item_needs_yes_message(const DoctorItem& item);
// "Preconditions:" and the list, then an empty line, on the prompt's stream.
void print_item_preconditions(const DoctorItem& item, const console::PromptIo& io);
// "proceed? [y/N] ", then one line of input: "y" or "yes" in any case, blanks around it allowed.
std::expected<bool, Error> confirm_item_start(const console::PromptIo& io);

}  // namespace zarn::cli::doctor
