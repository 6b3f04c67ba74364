// PowerShell: a native argument completer that walks the command elements to the command being completed.
#include "completion/completion.hpp"

namespace zarn::cli::completion {
namespace {

std::string pwsh_sq(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "''";
    else out += c;
  }
  return out + "'";
}

std::string result(const std::string& word, std::string_view help, std::string_view type) {
  // The tool tip must not be empty.
  const std::string tip = help.empty() ? word : std::string(help);
  return "                [CompletionResult]::new(" + pwsh_sq(word) + ", " + pwsh_sq(word) +
         ", [CompletionResultType]::" + std::string(type) + ", " + pwsh_sq(tip) + ")\n";
}

}  // namespace

std::string powershell_script(const Node& root) {
  std::string steps;
  std::string valued;
  std::string candidates;
  for_each_node(root, [&](const Node& n) {
    std::string list;
    for (const grammar::Arg& a : n.args) {
      if (a.positional()) {
        for (const std::string& c : choice_list(a)) list += result(c, c, "ParameterValue");
        continue;
      }
      for (const std::string& name : option_names(a)) {
        list += result(name, a.help, "ParameterName");
        if (a.takes_value()) valued += "            " + pwsh_sq(n.key + " " + name) + " { $skip = $true; break }\n";
      }
    }
    for (const Node& sub : n.subcommands) {
      steps += "            " + pwsh_sq(n.key + " " + sub.name) + " { $command = " + pwsh_sq(sub.key) + "; break }\n";
      list += result(sub.name, sub.about, "ParameterValue");
    }
    candidates += "        " + pwsh_sq(n.key) + " {\n            @(\n" + list + "            )\n            break\n        }\n";
  });

  return "# PowerShell completion for zarn\n"
         "# Load it with: zarn completions powershell | Out-String | Invoke-Expression\n"
         "using namespace System.Management.Automation\n"
         "using namespace System.Management.Automation.Language\n"
         "\n"
         "Register-ArgumentCompleter -Native -CommandName 'zarn' -ScriptBlock {\n"
         "    param($wordToComplete, $commandAst, $cursorPosition)\n"
         "    $command = 'zarn'\n"
         "    $skip = $false\n"
         "    foreach ($element in $commandAst.CommandElements | Select-Object -Skip 1) {\n"
         "        if ($element.Extent.EndOffset -ge $cursorPosition) { break }\n"
         "        if ($skip) { $skip = $false; continue }\n"
         "        switch -CaseSensitive -Exact (\"$command \" + $element.Extent.Text) {\n" +
         steps + valued +
         "        }\n"
         "    }\n"
         "    if ($skip) { return }\n"
         "    $candidates = switch -CaseSensitive -Exact ($command) {\n" +
         candidates +
         "    }\n"
         "    $candidates | Where-Object { $_.CompletionText -like \"$wordToComplete*\" }\n"
         "}\n";
}

}  // namespace zarn::cli::completion
