#pragma once
// The vocabulary of the command-line grammar. The grammar itself (grammar.cpp) is one constant tree of these
// records; the parser, the help text and every completion script are made from that tree, so they cannot drift.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zarn::cli::grammar {

enum class ValueKind : std::uint8_t {
  Flag,    // no value; false unless given
  Text,    // any text
  Path,    // a file-system path (completed as a file name)
  U32,     // whole numbers, checked against [min, max]
  U64,
  F32,     // checked by the argument's own `check`
  F64,
  IpAddr,  // an IPv4 or IPv6 address
  Choice,  // one of `choices`
};

// A program-specific value check: returns the reason when `text` is refused.
using Check = std::optional<std::string> (*)(std::string_view text);

struct Arg {
  std::string_view id = {};          // snake case; the field of the parsed record
  std::string_view long_name = {};   // without the dashes; empty for a positional
  char short_name = 0;
  std::string_view value_name = {};  // shown as <VALUE_NAME>; empty for flags
  std::string_view help = {};
  std::string_view long_help = {};   // replaces `help` in the long help (--help) when set
  ValueKind kind = ValueKind::Flag;
  std::uint64_t min = 0;             // whole-number range, inclusive
  std::uint64_t max = 0;             // 0: the type's largest value
  Check check = nullptr;
  std::string_view choices = {};     // blank-separated
  std::string_view default_value = {};  // read with the argument's own parser when the argument is absent
  std::string_view conflicts = {};   // blank-separated ids; a conflict applies both ways
  std::string_view needs = {};       // blank-separated ids that must be given with this one
  std::string_view heading = {};     // help section; empty: "Arguments" or "Options"
  bool required = false;
  bool multiple = false;             // may be repeated; every occurrence adds its values
  char delimiter = 0;                // each value is also split at this character
  bool global = false;               // also accepted after any sub-command below
  bool hidden = false;               // parsed, but in no help and no completion script

  constexpr bool positional() const { return long_name.empty() && short_name == 0; }
  constexpr bool takes_value() const { return kind != ValueKind::Flag; }
};

// What a command does when given with no argument at all.
enum class Bare : std::uint8_t {
  Runs,  // runs with its defaults (or reports what is missing)
  Help,  // answers with its help as a usage error
};

struct Command {
  std::string_view name = {};
  std::string_view about = {};
  std::span<const Arg> args = {};            // in help order
  std::span<const Command> subcommands = {};  // in help order
  std::string_view after_help = {};
  Bare bare = Bare::Runs;
  bool subcommand_required = false;
  bool hidden = false;
};

// Joins argument lists at compile time, so a shared record (`TargetArgs`) sits where each command places it.
template <std::size_t... N>
constexpr std::array<Arg, (N + ...)> join(const std::array<Arg, N>&... parts) {
  std::array<Arg, (N + ...)> out{};
  std::size_t i = 0;
  ((
       [&] {
         for (const Arg& a : parts) out[i++] = a;
       }()),
   ...);
  return out;
}

// The `-h`/`--help` pair that every command has; kept apart from the tables because it is the same everywhere.
inline constexpr Arg kHelpArg{.id = "help", .long_name = "help", .short_name = 'h', .help = "Print help"};

}  // namespace zarn::cli::grammar
