// zsh: one function per command built on _arguments; a command with sub-commands describes them and hands the
// rest of the line to the chosen sub-command's function.
#include "completion/completion.hpp"

namespace zarn::cli::completion {
namespace {

using grammar::ValueKind;

// Text inside a single-quoted zsh word.
std::string zsh_sq(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out;
}

// Text inside an _arguments description or message, where brackets and colons are syntax.
std::string spec_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '[' || c == ']' || c == ':') out += '\\';
    out += c;
  }
  return zsh_sq(out);
}

std::string function_name(const Node& n) {
  std::string out = "_";
  for (char c : n.key) out += c == '/' ? std::string("__") : std::string(1, c);
  return out;
}

std::string action(const grammar::Arg& a) {
  if (a.kind == ValueKind::Path) return "_files";
  if (a.kind == ValueKind::Choice) {
    std::string out = "(";
    for (const std::string& c : choice_list(a)) out += (out.size() > 1 ? " " : "") + c;
    return out + ")";
  }
  return " ";
}

std::vector<std::string> arg_descriptions(const Node& n) {
  std::vector<std::string> out;
  for (const grammar::Arg& a : n.args) {
    if (a.positional()) {
      const std::string colons = a.required ? ":" : "::";
      std::string message(a.value_name);
      if (!a.help.empty()) message += " -- " + std::string(a.help);
      out.push_back("'" + colons + spec_text(message) + ":" + action(a) + "'");
      continue;
    }
    for (const std::string& name : option_names(a)) {
      std::string desc = (a.multiple ? "*" : "") + name + (a.takes_value() ? "=" : "") + "[" + spec_text(a.help) + "]";
      if (a.takes_value()) desc += ":" + spec_text(a.value_name) + ":" + action(a);
      out.push_back("'" + desc + "'");
    }
  }
  return out;
}

std::string function(const Node& n) {
  std::string out = function_name(n) + "() {\n";
  if (n.subcommands.empty()) {
    out += "    _arguments -s -S";
    for (const std::string& s : arg_descriptions(n)) out += " \\\n        " + s;
    return out + "\n}\n\n";
  }
  out += "    local curcontext=\"$curcontext\" state line ret=1\n"
         "    typeset -A opt_args\n"
         "    _arguments -s -S -C";
  for (const std::string& s : arg_descriptions(n)) out += " \\\n        " + s;
  out += " \\\n        ':command:->command' \\\n        '*::argument:->argument' && ret=0\n"
         "    case $state in\n"
         "        command)\n"
         "            local -a commands=(\n";
  for (const Node& sub : n.subcommands) {
    std::string name;
    for (char c : sub.name) name += c == ':' ? std::string("\\:") : std::string(1, c);
    out += "                '" + zsh_sq(name) + ":" + zsh_sq(sub.about) + "'\n";
  }
  std::string title = n.key;
  for (char& c : title) c = c == '/' ? ' ' : c;
  out += "            )\n"
         "            _describe -t commands '" + zsh_sq(title) + " command' commands && ret=0 ;;\n"
         "        argument)\n"
         "            curcontext=\"${curcontext%:*:*}:" + zsh_sq(n.key) + "-$line[1]:\"\n"
         "            case $line[1] in\n";
  for (const Node& sub : n.subcommands) out += "                " + sub.name + ") " + function_name(sub) + " && ret=0 ;;\n";
  out += "            esac ;;\n"
         "    esac\n"
         "    return ret\n"
         "}\n\n";
  return out;
}

}  // namespace

std::string zsh_script(const Node& root) {
  std::string out =
      "#compdef zarn\n"
      "# zsh completion for zarn\n"
      "# Save it as _zarn in a directory of $fpath, or load it with: source <(zarn completions zsh)\n\n";
  for_each_node(root, [&](const Node& n) { out += function(n); });
  out += "if [ \"$funcstack[1]\" = \"_zarn\" ]; then\n"
         "    _zarn \"$@\"\n"
         "else\n"
         "    compdef _zarn zarn\n"
         "fi\n";
  return out;
}

}  // namespace zarn::cli::completion
