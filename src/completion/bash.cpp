// bash: one function walks the words before the cursor to find the command being completed (skipping the
// value of each option that takes one), then offers that command's options, sub-commands and values.
#include "completion/completion.hpp"

namespace zarn::cli::completion {
namespace {

using grammar::ValueKind;

// The separator is left out while `out` is still empty, so {"a", "b"} with " | " gives "a | b" and
// an empty list gives an empty string.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : std::string(sep)) + s;
  return out;
}

// Builds the pattern of one case arm. Key "zarn/logs" with "-l" and "--list" becomes "zarn/logs
// -l" | "zarn/logs --list", each in its own double quotes so that the blank is part of the
// pattern.
std::string quoted_patterns(const std::string& key, const std::vector<std::string>& words) {
  std::vector<std::string> patterns;
  for (const std::string& w : words) patterns.push_back("\"" + key + " " + w + "\"");
  return join(patterns, " | ");
}

}  // namespace

std::string bash_script(const Node& root) {
  std::string walk;       // case arms: sub-command steps and value skips
  std::string values;     // case arms on "$node $prev": what the value of an option completes to
  std::string words;      // case arms on $node: options, sub-commands and positional values
  for_each_node(root, [&](const Node& n) {
    // For key "zarn" and sub-command "logs" the arm matches "zarn logs" and sets node to
    // "zarn/logs", the key the next word is then matched with.
    for (const Node& sub : n.subcommands) walk += "            \"" + n.key + " " + sub.name + "\") node=" + sub.key + " ;;\n";
    std::vector<std::string> valued, path_valued, offered;
    bool files = false;
    for (const grammar::Arg& a : n.args) {
      if (a.positional()) {
        for (const std::string& c : choice_list(a)) offered.push_back(c);
        files = files || a.kind == ValueKind::Path;
        continue;
      }
      for (const std::string& name : option_names(a)) {
        offered.push_back(name);
        // Options taking a path are kept apart because their values complete to file names, while
        // other values get no suggestions. Both kinds are skipped alike in the walk.
        if (a.takes_value()) (a.kind == ValueKind::Path ? path_valued : valued).push_back(name);
      }
    }
    for (const Node& sub : n.subcommands) offered.push_back(sub.name);
    std::vector<std::string> all_valued = valued;
    all_valued.insert(all_valued.end(), path_valued.begin(), path_valued.end());
    // The extra i++ jumps over the option's value, so a value spelled like a sub-command does not
    // change the node. Nodes without such options get no arm, since an empty pattern would be a
    // syntax error.
    if (!all_valued.empty()) walk += "            " + quoted_patterns(n.key, all_valued) + ") ((i++)) ;;\n";
    if (!path_valued.empty()) {
      values += "        " + quoted_patterns(n.key, path_valued) + ")\n"
                "            compopt -o filenames 2>/dev/null\n"
                "            COMPREPLY=($(compgen -f -- \"$cur\"))\n"
                "            return 0 ;;\n";
    }
    // Returns with COMPREPLY still empty, so nothing is offered for a free-text value.
    if (!valued.empty()) values += "        " + quoted_patterns(n.key, valued) + ") return 0 ;;\n";
    words += "        " + n.key + ") words=\"" + join(offered, " ") + "\"" + (files ? "; files=1" : "") + " ;;\n";
  });

  // The loop normally stops with i equal to COMP_CWORD. If the word before the cursor takes a
  // value, the extra step overshoots: with COMP_CWORD 3 and the option at 2, i becomes 3, then 4.
  // That is how the script knows to consult the value arms instead of the word list.
  return "# bash completion for zarn\n"
         "# Load it with: source <(zarn completions bash)\n"
         "_zarn() {\n"
         "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
         "    local node=zarn words=\"\" files=0 i\n"
         "    COMPREPLY=()\n"
         "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "        case \"$node ${COMP_WORDS[i]}\" in\n" +
         walk +
         "        esac\n"
         "    done\n"
         "    # The word under the cursor is the value of the option before it.\n"
         "    if ((i > COMP_CWORD)); then\n"
         "        case \"$node $prev\" in\n" +
         values +
         "        esac\n"
         "        return 0\n"
         "    fi\n"
         "    case $node in\n" +
         words +
         "    esac\n"
         "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
         "    if ((files)); then\n"
         "        compopt -o filenames 2>/dev/null\n"
         "        COMPREPLY+=($(compgen -f -- \"$cur\"))\n"
         "    fi\n"
         "    return 0\n"
         "}\n"
         "complete -F _zarn zarn\n";
}

}  // namespace zarn::cli::completion
