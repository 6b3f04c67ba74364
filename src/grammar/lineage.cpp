#include "grammar/lineage.hpp"

namespace zarn::cli::grammar {

std::vector<const Arg*> effective_args(const Lineage& lineage) {
  std::vector<const Arg*> out;
  if (lineage.empty()) return out;
  for (const Arg& a : lineage.back()->args) out.push_back(&a);
  for (auto it = lineage.rbegin() + 1; it != lineage.rend(); ++it) {
    for (const Arg& a : (*it)->args) {
      if (a.global) out.push_back(&a);
    }
  }
  return out;
}

std::string command_path(const Lineage& lineage) {
  std::string out;
  for (const Command* c : lineage) {
    if (!out.empty()) out += ' ';
    out += c->name;
  }
  return out;
}

std::string arg_display(const Arg& arg) {
  if (arg.positional()) {
    const std::string name = std::string(arg.value_name);
    return arg.required ? "<" + name + ">" : "[" + name + "]";
  }
  std::string out = arg.long_name.empty() ? std::string("-") + arg.short_name : "--" + std::string(arg.long_name);
  if (arg.takes_value()) out += " <" + std::string(arg.value_name) + ">";
  return out;
}

const Command* find_subcommand(const Command& command, std::string_view name) {
  for (const Command& c : command.subcommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace zarn::cli::grammar
