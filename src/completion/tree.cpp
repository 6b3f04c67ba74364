#include <cstdio>

#include "completion/completion.hpp"
#include "console/lines.hpp"
#include "grammar/grammar.hpp"

namespace zarn::cli::completion {
namespace {

Node build(const grammar::Lineage& lineage) {
  const grammar::Command& cmd = *lineage.back();
  Node node{.key = "", .name = std::string(cmd.name), .about = std::string(cmd.about), .args = {}, .subcommands = {}};
  for (const grammar::Command* c : lineage) node.key += (node.key.empty() ? "" : "/") + std::string(c->name);
  for (const grammar::Arg* a : grammar::effective_args(lineage)) {
    if (!a->hidden) node.args.push_back(*a);
  }
  node.args.push_back(grammar::kHelpArg);
  for (const grammar::Command& sub : cmd.subcommands) {
    if (sub.hidden) continue;
    grammar::Lineage next = lineage;
    next.push_back(&sub);
    node.subcommands.push_back(build(next));
  }
  return node;
}

}  // namespace

Node completion_tree(const grammar::Command& root) { return build({&root}); }

std::vector<std::string> option_names(const grammar::Arg& arg) {
  std::vector<std::string> out;
  if (arg.short_name != 0) out.push_back(std::string("-") + arg.short_name);
  if (!arg.long_name.empty()) out.push_back("--" + std::string(arg.long_name));
  return out;
}

std::vector<std::string> choice_list(const grammar::Arg& arg) {
  std::vector<std::string> out;
  std::string_view rest = arg.choices;
  while (!rest.empty()) {
    const auto blank = rest.find(' ');
    if (blank != 0) out.emplace_back(rest.substr(0, blank));
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  return out;
}

std::string script(Shell shell, const Node& root) {
  switch (shell) {
    case Shell::Bash: return bash_script(root);
    case Shell::Elvish: return elvish_script(root);
    case Shell::Fish: return fish_script(root);
    case Shell::PowerShell: return powershell_script(root);
    case Shell::Zsh: return zsh_script(root);
  }
  return {};
}

int print_completions(Shell shell) {
  console::write_stdout(script(shell, completion_tree(grammar::root_command())));
  return 0;
}

}  // namespace zarn::cli::completion
