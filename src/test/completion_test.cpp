// The completion scripts, loaded and driven by the real shells.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "completion/completion.hpp"
#include "grammar/grammar.hpp"

namespace zarn::cli::completion {
namespace completion_test {  // its own names in the unity unit it shares
namespace {

namespace fs = std::filesystem;

// Captures standard output only and drops the exit status. The final newline stays in the result,
// and a command that cannot be started gives an empty string.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// A command ended by a signal gives -1, which no exit status can equal.
int status_of(const std::string& command) {
  const int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Single-quoted for sh.
std::string q(const std::string& s) {
  std::string out = "'";
  // A quote inside the text closes the string, adds an escaped quote and opens it again: it's
  // becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The scripts are written once for the whole suite into a fresh directory that is removed at the
// end, so a test may leave extra files there but must not change the scripts.
class Scripts : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp fills in the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/zarn-completion-XXXXXX";
    dir_ = mkdtemp(tmpl);
    const Node tree = completion_tree(grammar::root_command());
    // The first element spells out std::pair because the type of the list is deduced from it; the
    // bare braces after it cannot supply one.
    for (auto [shell, name] : {std::pair{Shell::Bash, "bash"}, {Shell::Zsh, "zsh"}, {Shell::Fish, "fish"},
                               {Shell::Elvish, "elvish"}, {Shell::PowerShell, "powershell"}}) {
      // The temporary stream closes at the end of the statement, so the file is complete before a
      // shell reads it.
      std::ofstream(path(name)) << script(shell, tree);
    }
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  static std::string path(const std::string& shell) { return (dir_ / ("zarn." + shell)).string(); }
  static std::string text(const std::string& shell) {
    std::ifstream in(path(shell));
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // What bash offers for the line (the last word is the one being completed; a trailing blank starts a new one).
  static std::string bash_complete(const std::string& line) {
    // Fills in the variables bash would set and calls the completion function directly. read drops
    // a trailing blank, so the empty last word is added by hand: "zarn calib " becomes three words
    // with COMP_CWORD 2. The line is quoted twice, for the inner bash and for sh, and must not be
    // empty. echo ends the offers with a newline even if there are none.
    return run("bash --norc --noprofile -c " +
               q("source " + path("bash") + "; read -ra COMP_WORDS <<< " + q(line) + "; " +
                 (line.back() == ' ' ? "COMP_WORDS+=(''); " : "") +
                 "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _zarn; echo \"${COMPREPLY[*]}\""));
  }

  static inline fs::path dir_;
};

TEST_F(Scripts, LeaveHiddenCommandsAndOptionsOut) {
  for (const char* shell : {"bash", "zsh", "fish", "elvish", "powershell"}) {
    const std::string s = text(shell);
    EXPECT_EQ(s.find("teleop"), std::string::npos) << shell;
    EXPECT_EQ(s.find("Record and manage MCAP"), std::string::npos) << shell;
    EXPECT_EQ(s.find("--recording"), std::string::npos) << shell;
    // A visible command must be present, or an empty script would pass the checks above.
    EXPECT_NE(s.find("completions"), std::string::npos) << shell;
  }
}

TEST_F(Scripts, BashLoadsAndCompletes) {
  // complete -p prints the registration back, which proves that the script loaded and bound its
  // function to the command.
  EXPECT_EQ(run("bash --norc --noprofile -c " + q("source " + path("bash") + " && complete -p zarn")),
            "complete -F _zarn zarn\n");
  // Offers are filtered by the typed prefix: after "zarn calib " both -h and --help appear, but
  // after "--" only the long form is left.
  const std::pair<const char*, const char*> cases[] = {
      {"zarn su", "sub"},
      {"zarn logs l", "list"},
      {"zarn calib ", "--json --jsonl -h --help hand-model tactile"},
      {"zarn completions f", "fish"},
      {"zarn ping --sn ", ""},                                // a value: nothing to offer
      {"zarn ping --sn X --ha", "--handedness"},              // the value was skipped
      {"zarn upgrade rollback --", "--sn --yes --json --jsonl --help"},
      {"zarn devices --v", ""},                               // --version is not global
      {"zarn logs export --rec", ""},                         // hidden
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(bash_complete(line), std::string(expected) + "\n") << line;
}

TEST_F(Scripts, ZshLoadsAndCompletes) {
  // compinit has to run before the script is loaded, since it sets up the _comps table that is
  // printed here. -D keeps it from writing a dump file, and -u from stopping to ask about
  // directory permissions.
  EXPECT_EQ(run("zsh -f -c " + q("autoload -Uz compinit && compinit -u -D && source " + path("zsh") +
                                  " && print -r -- $_comps[zarn]")),
            "_zarn\n");
  const std::string harness = std::string(ZARN_CLI_TEST_DIR) + "/shell/zsh_complete.zsh";
  const std::pair<const char*, const char*> cases[] = {
      {"zarn su", "zarn sub"},
      {"zarn logs p", "zarn logs path"},
      {"zarn upgrade rollback --s", "zarn upgrade rollback --sn"},
      {"zarn completions po", "zarn completions powershell"},
  };
  for (const auto& [line, expected] : cases) {
    // The harness output may hold more than the completed line, so it is searched and not compared
    // whole.
    EXPECT_NE(run("zsh -f " + q(harness) + " " + q(path("zsh")) + " " + q(line) + " " + q(expected)).find(expected),
              std::string::npos)
        << line;
  }
}

TEST_F(Scripts, FishLoadsAndCompletes) {
  const auto fish = [&](const std::string& line) {
    // complete -C prints the candidates for a line without an interactive session, one per line,
    // with a tab before the description.
    return run("fish --no-config -c " + q("source " + path("fish") + "; complete -C " + q(line)));
  };
  EXPECT_EQ(fish("zarn su"), "sub\tSubscribe to real-time data\n");
  EXPECT_EQ(fish("zarn ping --sn "), "");
  EXPECT_NE(fish("zarn logs ").find("export\tExport logs and diagnostics into a support bundle\n"), std::string::npos);
  EXPECT_NE(fish("zarn completions ").find("powershell"), std::string::npos);
  EXPECT_EQ(fish("zarn logs export --rec"), "");
}

TEST_F(Scripts, ElvishCompiles) {
  // Outside an interactive session the editor's variables do not exist, so the completer is bound to a plain
  // variable for the check; everything else compiles as it stands.
  const std::string plain = path("elvish") + ".plain";
  // sed also succeeds when no line matches, so this status only shows that the copy was written;
  // the compile step below judges its content.
  ASSERT_EQ(status_of("sed 's/^set edit:completion:arg-completer\\[zarn\\] = /var completer = /' " + q(path("elvish")) +
                      " > " + q(plain)),
            0);
  // -compileonly checks the script without running it.
  EXPECT_EQ(status_of("elvish -norc -compileonly " + q(plain)), 0);
}

TEST_F(Scripts, PowerShellRegistersANativeCompleter) {
  // Checked as text only; no PowerShell is started.
  const std::string s = text("powershell");
  EXPECT_NE(s.find("Register-ArgumentCompleter -Native -CommandName 'zarn'"), std::string::npos);
  EXPECT_NE(s.find("[CompletionResult]::new('sub', 'sub', [CompletionResultType]::ParameterValue, "
                   "'Subscribe to real-time data')"),
            std::string::npos);
}

}  // namespace
}  // namespace completion_test
}  // namespace zarn::cli::completion
