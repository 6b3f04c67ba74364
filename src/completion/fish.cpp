// fish: a helper walks the command line to the command being completed; each completion is conditioned on it.
#include "completion/completion.hpp"

namespace zarn::cli::completion {
namespace {

using grammar::ValueKind;

// Inside fish single quotes a backslash can escape only a quote or another backslash, so just
// these two get one: don't becomes 'don\'t'.
std::string fish_sq(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

std::string fish_script(const Node& root) {
  std::string walk;
  std::string lines;
  for_each_node(root, [&](const Node& n) {
    // Each completion carries this condition, so it is offered only when the helper prints exactly
    // this node's key. Sub-commands of "zarn/logs" thus do not appear after plain "zarn".
    const std::string cond = " -n " + fish_sq("test (__zarn_command) = " + n.key);
    for (const Node& sub : n.subcommands) {
      walk += "            case " + fish_sq(n.key + " " + sub.name) + "\n                set command " + sub.key + "\n";
      lines += "complete -c zarn" + cond + " -a " + fish_sq(sub.name) + " -d " + fish_sq(sub.about) + "\n";
    }
    std::string valued;
    for (const grammar::Arg& a : n.args) {
      if (a.positional()) {
        const auto choices = choice_list(a);
        if (!choices.empty()) {
          std::string list;
          for (const std::string& c : choices) list += (list.empty() ? "" : " ") + c;
          lines += "complete -c zarn" + cond + " -a " + fish_sq(list) + "\n";
        } else if (a.kind == ValueKind::Path) {
          // -F allows file names again for this command, overriding the general -f that the script
          // sets before these lines.
          lines += "complete -c zarn" + cond + " -F\n";
        }
        continue;
      }
      std::string line = "complete -c zarn" + cond;
      // fish wants the names without dashes here, whereas the skip arm below uses option_names,
      // whose entries have them as typed on the command line.
      if (a.short_name != 0) line += " -s " + std::string(1, a.short_name);
      if (!a.long_name.empty()) line += " -l " + std::string(a.long_name);
      if (a.takes_value()) {
        // Both forms require a value: -r -F completes it with file names, while -x rules files
        // out.
        line += a.kind == ValueKind::Path ? " -r -F" : " -x";
        for (const std::string& name : option_names(a)) valued += " " + fish_sq(n.key + " " + name);
      }
      if (!a.help.empty()) line += " -d " + fish_sq(a.help);
      lines += line + "\n";
    }
    // All value-taking options of a node share one arm, as fish's case accepts several patterns.
    // Without any, the arm is left out.
    if (!valued.empty()) walk += "            case" + valued + "\n                set skip 1\n";
  });

  // The helper sees only the finished words before the cursor, as -c cuts there and -o leaves out
  // the current token; the program name is then erased. `skip` makes the loop ignore one word, the
  // value of the option before it, so that value cannot be taken for a sub-command.
  return "# fish completion for zarn\n"
         "# Load it with: zarn completions fish | source\n"
         "function __zarn_command\n"
         "    set -l tokens (commandline -opc)\n"
         "    set -e tokens[1]\n"
         "    set -l command zarn\n"
         "    set -l skip 0\n"
         "    for word in $tokens\n"
         "        if test $skip -eq 1\n"
         "            set skip 0\n"
         "            continue\n"
         "        end\n"
         "        switch \"$command $word\"\n" +
         walk +
         "        end\n"
         "    end\n"
         "    echo $command\n"
         "end\n"
         "\n"
         "complete -c zarn -f\n" +
         lines;
}

}  // namespace zarn::cli::completion
