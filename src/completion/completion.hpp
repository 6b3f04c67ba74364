#pragma once
// Shell completion scripts for bash, elvish, fish, powershell and zsh, made from the grammar.

#include <string>
#include <vector>

#include "grammar/cli.hpp"
#include "grammar/lineage.hpp"

namespace zarn::cli::completion {

// The completion tree: a copy of the command tree without hidden arguments and hidden commands. Each node
// holds every argument the command accepts (its own, the globals from above, and -h/--help).
struct Node {
  std::string key;   // the command's words joined by "/": "zarn/logs/list"
  std::string name;  // "list"
  std::string about;
  std::vector<grammar::Arg> args;
  std::vector<Node> subcommands;
};

Node completion_tree(const grammar::Command& root);

std::string bash_script(const Node& root);
std::string zsh_script(const Node& root);
std::string fish_script(const Node& root);
std::string elvish_script(const Node& root);
std::string powershell_script(const Node& root);

std::string script(Shell shell, const Node& root);

// Writes the script for `shell` to stdout; exit code 0.
int print_completions(Shell shell);

// Helpers the generators share.
void for_each_node(const Node& root, const auto& visit) {
  visit(root);
  for (const Node& sub : root.subcommands) for_each_node(sub, visit);
}
// Every name of an option: "-l", "--list".
std::vector<std::string> option_names(const grammar::Arg& arg);
// The blank-separated choices as a list.
std::vector<std::string> choice_list(const grammar::Arg& arg);

}  // namespace zarn::cli::completion
