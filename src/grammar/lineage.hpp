#pragma once
// A command together with its ancestors, which is what decides the arguments it accepts: its own and the
// global ones of every command above it.

#include <string>
#include <vector>

#include "grammar/description.hpp"

namespace zarn::cli::grammar {

// Root first, the command itself last.
using Lineage = std::vector<const Command*>;

// The command's own arguments, then the global arguments of its ancestors, nearest ancestor first; the
// `-h`/`--help` pair is not included.
std::vector<const Arg*> effective_args(const Lineage& lineage);

// The command's words: "zarn logs list".
std::string command_path(const Lineage& lineage);

// The argument as the parser shows it in messages: "--sn <SN>", "-l, --list" is shown "--list", "<PATH>", "[ITEM]".
std::string arg_display(const Arg& arg);

const Command* find_subcommand(const Command& command, std::string_view name);

}  // namespace zarn::cli::grammar
