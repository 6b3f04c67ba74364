// elvish: the completer walks the words to the command being completed and offers its candidates from a map.
#include "completion/completion.hpp"

namespace zarn::cli::completion {
namespace {

using grammar::ValueKind;

// Within elvish single quotes only the quote itself needs care, and it is written twice: don't
// becomes 'don''t'.
std::string elvish_sq(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

// Fills three maps in one pass over the tree, all keyed by the node's key, so the generated walk
// can go from word to word by lookups alone.
std::string elvish_script(const Node& root) {
  std::string steps;       // "command word" -> next command
  std::string valued;      // "command option" -> $true (the option takes a value)
  std::string candidates;  // command -> [[word description] ...]
  for_each_node(root, [&](const Node& n) {
    std::string list;
    for (const grammar::Arg& a : n.args) {
      if (a.positional()) {
        // A choice has no help text of its own, so the word doubles as its description; the
        // printing loop reads two items from every entry.
        for (const std::string& c : choice_list(a)) list += "            [" + elvish_sq(c) + " " + elvish_sq(c) + "]\n";
        continue;
      }
      for (const std::string& name : option_names(a)) {
        list += "            [" + elvish_sq(name) + " " + elvish_sq(a.help) + "]\n";
        // The stored value is the word path or text, which tells the completer whether to offer
        // file names or nothing. An option "--list" with a value under "zarn/logs" is entered as
        // 'zarn/logs --list'.
        if (a.takes_value()) valued += "        &" + elvish_sq(n.key + " " + name) + "=" + (a.kind == ValueKind::Path ? "path" : "text") + "\n";
      }
    }
    for (const Node& sub : n.subcommands) {
      steps += "        &" + elvish_sq(n.key + " " + sub.name) + "=" + elvish_sq(sub.key) + "\n";
      list += "            [" + elvish_sq(sub.name) + " " + elvish_sq(sub.about) + "]\n";
    }
    // Every node gets an entry even when its list is empty, because the script indexes this map by
    // command and a missing key would raise an exception.
    candidates += "        &" + elvish_sq(n.key) + "=[\n" + list + "        ]\n";
  });

  // The slice [1..-1] leaves out the program name and the word under the cursor. `value` is set by
  // an option and cleared by the word after it, so if it is still set after the loop, the cursor
  // is on that option's value.
  return "# elvish completion for zarn\n"
         "# Load it with: eval (zarn completions elvish | slurp)\n"
         "set edit:completion:arg-completer[zarn] = {|@words|\n"
         "    var steps = [\n" + steps + "    ]\n"
         "    var valued = [\n" + valued + "    ]\n"
         "    var candidates = [\n" + candidates + "    ]\n"
         "    var command = zarn\n"
         "    var value = ''\n"
         "    for word $words[1..-1] {\n"
         "        if (!=s $value '') {\n"
         "            set value = ''\n"
         "            continue\n"
         "        }\n"
         "        var key = $command' '$word\n"
         "        if (has-key $steps $key) {\n"
         "            set command = $steps[$key]\n"
         "        } elif (has-key $valued $key) {\n"
         "            set value = $valued[$key]\n"
         "        }\n"
         "    }\n"
         "    if (==s $value path) {\n"
         "        edit:complete-filename $words[-1]\n"
         "    } elif (==s $value '') {\n"
         "        for c $candidates[$command] {\n"
         "            edit:complex-candidate $c[0] &display=$c[0]' ('$c[1]')'\n"
         "        }\n"
         "    }\n"
         "}\n";
}

}  // namespace zarn::cli::completion
