// Every accept and refuse case of the grammar, as one table: the parsed record, or the error kind and exit code.
#include <gtest/gtest.h>

#include <variant>

#include "grammar/parse.hpp"
#include "test_support.hpp"

namespace zarn::cli {
namespace parse_test {  // its own names in the unity unit it shares
namespace {

using test::argv_of;
using K = ParseErrorKind;

// The expected refusal of a line. Only the kind and the exit code are compared here; the wording
// of messages is checked by the `ParseMessages` tests.
struct Refused {
  ParseErrorKind kind;
  // The rows that ask for help with `-h` or `--help` override this with 0. Help shown because a
  // bare command lacks its arguments, as for `logs`, is still an error and keeps 2.
  int exit_code = 2;
};

// One row of the table, and the parameter of one test.
struct Case {
  // The command line without the program name, which `argv_of` puts in front. The empty line
  // therefore stands for `zarn` run with no arguments.
  std::string line;
  // The alternative held here decides which branch of the test runs: a `Cli` means the line must
  // parse to exactly that record, a `Refused` that it must not parse.
  std::variant<Cli, Refused> expect;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `Case`. A failing row is then reported as the command a user would type, such as `zarn ping
// --sn`.
void PrintTo(const Case& c, std::ostream* os) { *os << "zarn " << c.line; }

// For rows in which no global option is set. The other members of `Cli` keep their defaults, and
// since whole records are compared, such a row also checks that `json`, `jsonl` and the version
// flags stayed off. Rows with a global option spell out the `Cli`.
Cli with(Commands c) { return Cli{.command = std::move(c)}; }
// A target chosen by serial number alone, with the other two selectors empty.
TargetArgs sn(std::string s) { return {.sn = std::move(s), .address = {}, .handedness = {}}; }

// Limits are tested in pairs: `--count` takes 18446744073709551615, the largest 64-bit value, and
// refuses one more; `record list --days` takes 36500 and refuses 36501. Position matters as well:
// `--json` and `--jsonl` work before or after the command, `--version` only before it. Repeating
// `--json` is harmless, repeating `--sn` is a conflict. Some requirements depend on other options:
// `user delete` parses without a name, but adding `--yes` makes the name required. In `set p --
// -1` the double dash lets `-1` through as a value. A new row belongs under the heading of its
// command.
const Case kCases[] = {
    // ---- program and global options
    {"", Cli{}},
    {"--version", Cli{.version = true}},
    {"-V --long", Cli{.version = true, .long_version = true}},
    {"--version devices", Cli{.command = DevicesArgs{}, .version = true}},
    {"--long", Cli{.long_version = true}},  // parses; the dispatcher refuses it
    {"--jsonl devices", Cli{.command = DevicesArgs{}, .jsonl = true}},
    {"devices --jsonl", Cli{.command = DevicesArgs{}, .jsonl = true}},
    {"--json get x", Cli{.command = GetArgs{.path = "x"}, .json = true}},
    {"--json --jsonl devices", Refused{K::ArgumentConflict}},
    {"--json devices --jsonl", Refused{K::ArgumentConflict}},
    {"--json --json devices", Cli{.command = DevicesArgs{}, .json = true}},
    {"devices --version", Refused{K::UnknownArgument}},
    {"devices --long", Refused{K::UnknownArgument}},
    {"devices --bogus", Refused{K::UnknownArgument}},
    {"devices extra", Refused{K::UnknownArgument}},
    {"help", Refused{K::InvalidSubcommand}},
    {"--bogus", Refused{K::UnknownArgument}},
    {"-h", Refused{K::DisplayHelp, 0}},
    {"--help", Refused{K::DisplayHelp, 0}},
    {"record --help", Refused{K::DisplayHelp, 0}},
    {"logs list -h", Refused{K::DisplayHelp, 0}},
    {"get -h", Refused{K::DisplayHelp, 0}},
    // ---- bare commands: help as an error, or run with defaults
    {"logs", Refused{K::DisplayHelpOnMissing}},
    {"calib", Refused{K::DisplayHelpOnMissing}},
    {"user", Refused{K::DisplayHelpOnMissing}},
    {"record", Refused{K::DisplayHelpOnMissing}},
    {"get", Refused{K::DisplayHelpOnMissing}},
    {"set", Refused{K::DisplayHelpOnMissing}},
    {"sub", Refused{K::DisplayHelpOnMissing}},
    {"upgrade", Refused{K::DisplayHelpOnMissing}},
    {"completions", Refused{K::DisplayHelpOnMissing}},
    {"user create", Refused{K::DisplayHelpOnMissing}},
    {"user rename", Refused{K::DisplayHelpOnMissing}},
    {"user export", Refused{K::DisplayHelpOnMissing}},
    {"user import", Refused{K::DisplayHelpOnMissing}},
    {"devices", with(DevicesArgs{})},
    {"ping", with(PingArgs{})},
    {"resources", with(ResourcesArgs{})},
    {"viz", with(VizArgs{})},
    {"doctor", with(DoctorArgs{})},
    {"update", with(UpdateArgs{})},
    {"logs --json", Refused{K::MissingSubcommand}},
    {"get --json", Refused{K::MissingRequiredArgument}},
    {"logs bogus", Refused{K::InvalidSubcommand}},
    // ---- devices, resources, sub
    {"ping --sn A --address B", Refused{K::ArgumentConflict}},
    {"ping --address B --handedness left", Refused{K::ArgumentConflict}},
    {"ping --sn A", with(PingArgs{.target = sn("A")})},
    {"ping --sn=A", with(PingArgs{.target = sn("A")})},
    {"ping --sn", Refused{K::InvalidValue}},
    {"ping --sn A --sn B", Refused{K::ArgumentConflict}},
    {"resources --handedness Links", with(ResourcesArgs{.target = {.sn = {}, .address = {}, .handedness = "Links"}})},
    {"get rate/request --address /dev/ttyACM0",
     with(GetArgs{.path = "rate/request", .target = {.sn = {}, .address = "/dev/ttyACM0", .handedness = {}}})},
    {"set flash_log/chunk", Refused{K::MissingRequiredArgument}},
    {"set p 50002", with(SetArgs{.path = "p", .value = "50002"})},
    {"set p -- -1", with(SetArgs{.path = "p", .value = "-1"})},
    {"set p 1 2", Refused{K::UnknownArgument}},
    {"sub joint_state --count 0", with(SubArgs{.topic = "joint_state", .count = 0})},
    {"sub t --count 18446744073709551615", with(SubArgs{.topic = "t", .count = 18446744073709551615ull})},
    {"sub t --count 18446744073709551616", Refused{K::InvalidValue}},
    {"sub t --count -1", Refused{K::InvalidValue}},
    {"sub t --count abc", Refused{K::InvalidValue}},
    {"sub t --sn X", with(SubArgs{.topic = "t", .target = sn("X")})},
    // ---- viz
    {"viz --bind ::1", with(VizArgs{.bind = "::1"})},
    {"viz --bind 192.168.1.10", with(VizArgs{.bind = "192.168.1.10"})},
    {"viz --bind localhost", Refused{K::InvalidValue}},
    {"viz --bind 10.0.0.300", Refused{K::InvalidValue}},
    {"viz --lan --bind 10.0.0.2", Refused{K::ArgumentConflict}},
    {"viz --sn S --lan --no-open --no-zero --json",
     Cli{.command = VizArgs{.sn = "S", .lan = true, .no_open = true, .no_zero = true}, .json = true}},
    {"viz --lan=false", Refused{K::InvalidValue}},
    // ---- record (hidden, but parsed)
    {"record list --days 36500", with(RecordArgs{record::ListArgs{.days = 36500}})},
    {"record list --days 36501", Refused{K::InvalidValue}},
    {"record list --days 0", Refused{K::InvalidValue}},
    {"record list", with(RecordArgs{record::ListArgs{}})},
    {"record teleop --glove G --hand H", with(RecordArgs{record::TeleopArgs{.glove = "G", .hand = "H"}})},
    // ---- calib
    {"calib tactile --sn X", with(CalibArgs{calib::CalibrateArgs{.sn = "X"}})},
    {"calib tactile --sn X --seconds 3600", with(CalibArgs{calib::CalibrateArgs{.sn = "X", .seconds = 3600.0f}})},
    {"calib tactile --sn X --seconds 0.1", with(CalibArgs{calib::CalibrateArgs{.sn = "X", .seconds = 0.1f}})},
    {"calib tactile --sn X --seconds 3600.5", Refused{K::ValueValidation}},
    {"calib tactile --sn X --seconds 0", Refused{K::ValueValidation}},
    {"calib tactile --sn X --seconds -1", Refused{K::ValueValidation}},
    {"calib tactile --sn X --seconds inf", Refused{K::ValueValidation}},
    {"calib tactile --sn X --seconds NaN", Refused{K::ValueValidation}},
    {"calib tactile --sn X --seconds 1e50", Refused{K::ValueValidation}},
    {"calib tactile --sn X --seconds abc", Refused{K::ValueValidation}},
    {"calib tactile --sn X --sensitivity 0.5",
     with(CalibArgs{calib::CalibrateArgs{.sn = "X", .sensitivity = 0.5}})},
    {"calib tactile --sn X --sensitivity 3", with(CalibArgs{calib::CalibrateArgs{.sn = "X", .sensitivity = 3.0}})},
    {"calib tactile --sn X --sensitivity 0.49", Refused{K::ValueValidation}},
    {"calib tactile --sn X --sensitivity 3.01", Refused{K::ValueValidation}},
    {"calib tactile --sn X --sensitivity inf", Refused{K::ValueValidation}},
    {"calib tactile --sn X --epochs 10000 --non-interactive",
     with(CalibArgs{calib::CalibrateArgs{.sn = "X", .epochs = 10000, .non_interactive = true}})},
    {"calib tactile --sn X --epochs 0", Refused{K::InvalidValue}},
    {"calib tactile --sn X --epochs 10001", Refused{K::InvalidValue}},
    {"calib tactile --sn X --epochs x", Refused{K::InvalidValue}},
    {"calib tactile", Refused{K::MissingRequiredArgument}},
    {"calib tactile --address A", Refused{K::UnknownArgument}},
    {"calib hand-model", with(CalibArgs{calib::IkArgs{}})},
    {"calib hand-model --timeout-s 1 --sn G", with(CalibArgs{calib::IkArgs{.target = sn("G"), .timeout_s = 1}})},
    {"calib hand-model --timeout-s 0", Refused{K::InvalidValue}},
    // ---- user
    {"user list", with(UserArgs{user::ListArgs{}})},
    {"user create bob -d desc --switch",
     with(UserArgs{user::CreateArgs{.name = "bob", .description = "desc", .switch_to = true}})},
    {"user create --switch", Refused{K::MissingRequiredArgument}},
    {"user switch", with(UserArgs{user::SwitchArgs{}})},  // the dispatcher asks for NAME when not interactive
    {"user switch alice", with(UserArgs{user::SwitchArgs{.name = "alice"}})},
    {"user delete alice --yes", with(UserArgs{user::DeleteArgs{.name = "alice", .yes = true}})},
    {"user delete --yes", Refused{K::MissingRequiredArgument}},
    {"user delete", with(UserArgs{user::DeleteArgs{}})},
    {"user rename a", Refused{K::MissingRequiredArgument}},
    {"user rename a b", with(UserArgs{user::RenameArgs{.previous_name = "a", .new_name = "b"}})},
    {"user show", with(UserArgs{user::ShowArgs{}})},
    {"user export out/ --force", with(UserArgs{user::ExportArgs{.path = "out/", .force = true}})},
    {"user export --force", Refused{K::MissingRequiredArgument}},
    {"user import bundle.zip --as bob", with(UserArgs{user::ImportArgs{.path = "bundle.zip", .as_user = "bob"}})},
    {"user import bundle.zip -y --preview",
     with(UserArgs{user::ImportArgs{.path = "bundle.zip", .yes = true, .preview = true}})},
    // ---- doctor
    {"doctor glove_emf --sn X", with(DoctorArgs{.item = "glove_emf", .target = sn("X")})},
    {"doctor glove_emf --address Y", Refused{K::ArgumentConflict}},
    {"doctor glove_emf --handedness left", Refused{K::ArgumentConflict}},
    {"doctor -l -v", with(DoctorArgs{.list = true, .verbose = true})},
    {"doctor -lvy", with(DoctorArgs{.list = true, .verbose = true, .yes = true})},
    {"doctor -l glove_emf", Refused{K::ArgumentConflict}},
    {"doctor --list --sn X", Refused{K::ArgumentConflict}},
    // ---- logs
    {"logs path", with(LogsArgs{logs::PathArgs{}})},
    {"logs list --days 1", with(LogsArgs{logs::ListArgs{.days = 1}})},
    {"logs list --days 4294967295", with(LogsArgs{logs::ListArgs{.days = 4294967295u}})},
    {"logs list --days 0", Refused{K::InvalidValue}},
    {"logs list --days 4294967296", Refused{K::InvalidValue}},
    {"logs list --days -1", Refused{K::InvalidValue}},
    {"logs export", with(LogsArgs{logs::ExportArgs{}})},
    {"logs export --recording a --recording b", with(LogsArgs{logs::ExportArgs{.recordings = {"a", "b"}}})},
    {"logs export --source sdk,cli --source stderr --with-dump -o out.zip --days 7",
     with(LogsArgs{logs::ExportArgs{.days = 7, .source = {"sdk", "cli", "stderr"}, .with_dump = true,
                                    .output = "out.zip"}})},
    {"logs dump", with(LogsArgs{logs::DumpArgs{}})},
    {"logs dump --sn X -o out", with(LogsArgs{logs::DumpArgs{.target = sn("X"), .output = "out"}})},
    {"logs dump --sn X --address Y", Refused{K::ArgumentConflict}},
    // ---- upgrade
    {"upgrade --sn X --to 0.11.0", with(UpgradeArgs{.target = sn("X"), .to = "0.11.0"})},
    {"upgrade --type zarn_glove --to 0.11.0", with(UpgradeArgs{.device_type = "zarn_glove", .to = "0.11.0"})},
    {"upgrade --all", with(UpgradeArgs{.all = true})},
    {"upgrade --all --to 0.11.0", Refused{K::ArgumentConflict}},
    {"upgrade --to 0.11.0 --all", Refused{K::ArgumentConflict}},
    {"upgrade --all --check", Refused{K::ArgumentConflict}},
    {"upgrade --all --sn X", Refused{K::ArgumentConflict}},
    {"upgrade --type t --sn X", Refused{K::ArgumentConflict}},
    {"upgrade --check --to 1", Refused{K::ArgumentConflict}},
    {"upgrade --check --force", Refused{K::ArgumentConflict}},
    {"upgrade --list --file f", Refused{K::ArgumentConflict}},
    {"upgrade --to a --file b", Refused{K::ArgumentConflict}},
    {"upgrade --sn X --list", with(UpgradeArgs{.target = sn("X"), .list = true})},
    {"upgrade --file fw.zip -y --force", with(UpgradeArgs{.file = "fw.zip", .yes = true, .force = true})},
    {"upgrade rollback --sn X -y", with(UpgradeArgs{.yes = true, .rollback = RollbackArgs{.sn = "X"}})},
    {"upgrade -y rollback --sn X", with(UpgradeArgs{.yes = true, .rollback = RollbackArgs{.sn = "X"}})},
    {"upgrade --check rollback --sn X", with(UpgradeArgs{.check = true, .rollback = RollbackArgs{.sn = "X"}})},
    {"upgrade rollback", Refused{K::MissingRequiredArgument}},
    {"upgrade rollback --sn X --all", Refused{K::UnknownArgument}},
    {"upgrade rollback --address A", Refused{K::UnknownArgument}},
    // ---- update, completions
    {"update --skills --yes", with(UpdateArgs{.skills = true, .yes = true})},
    {"update --check", with(UpdateArgs{.check = true})},
    {"update --skills --check", Refused{K::ArgumentConflict}},
    {"completions powershell", with(Completions{.shell = Shell::PowerShell})},
    {"completions zsh --json", Cli{.command = Completions{.shell = Shell::Zsh}, .json = true}},
    {"completions nushell", Refused{K::InvalidValue}},
};

// Needs no state of its own; it only ties the `Case` parameter to the test body below.
class ParseTable : public testing::TestWithParam<Case> {};

// Runs once for each row, parsing the line and then following the kind of expectation the row
// holds.
TEST_P(ParseTable, ParsesOrRefuses) {
  const Case& c = GetParam();
  const auto args = argv_of(c.line);
  const auto result = parse(args, test::kBuild);
  // `get_if` gives null when the row holds a `Refused`, which sends the test to the other branch.
  if (const Cli* expected = std::get_if<Cli>(&c.expect)) {
    // Has to be an assertion that ends the test, because the next line dereferences the result.
    // The streamed text is evaluated only on failure, when an error is present to render.
    ASSERT_TRUE(result.has_value()) << result.error().render(false);
    // Compares every member, including those the row left at their defaults, so an option that
    // sets an extra field fails too. Numbers must match exactly: the row for `--seconds 0.1`
    // expects `0.1f`, the float nearest to 0.1.
    EXPECT_TRUE(*result == *expected);
  } else {
    const Refused& r = std::get<Refused>(c.expect);
    // Stops here if the line parsed, since the checks below read the error, which a successful
    // result does not hold.
    ASSERT_FALSE(result.has_value()) << "parsed, but should be refused";
    // Compared as text so that a mismatch shows the two names. The kinds separate cases that look
    // alike: `get` alone is `DisplayHelpOnMissing`, while `get --json` is
    // `MissingRequiredArgument`; an integer out of range is `InvalidValue`, while a `--seconds` or
    // `--sensitivity` out of range is `ValueValidation`.
    EXPECT_EQ(to_string(result.error().kind()), to_string(r.kind)) << result.error().render(false);
    EXPECT_EQ(result.error().exit_code(), r.exit_code);
  }
}

// Builds the last part of each test's name. GoogleTest wants these names unique and made of
// letters, digits and underscores, so other characters become underscores and the row's index goes
// in front. The index is needed: `ping --sn A` and `ping --sn=A` both turn into `ping___sn_A`. For
// example, the third row, `-V --long`, becomes `2__V___long`. Inserting a row shifts the numbers
// of all rows after it, which matters to a filter that names one test in full.
std::string case_name(const testing::TestParamInfo<Case>& info) {
  std::string name = std::to_string(info.index) + "_";
  // `isalnum` is undefined for negative values other than `EOF`, which a plain `char` may hold;
  // the cast keeps the argument in range.
  for (char ch : info.param.line) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

// Registers one test for each row, with names such as `Grammar/ParseTable.ParsesOrRefuses/0_` for
// the empty line.
INSTANTIATE_TEST_SUITE_P(Grammar, ParseTable, testing::ValuesIn(kCases), case_name);

// Messages the Parts fix word for word, and how each error names what it refuses.
TEST(ParseMessages, NameWhatIsWrong) {
  // Pairs of a refused line and its message, without the `error:` prefix and the usage that
  // `render` adds. Values are quoted as typed, so `3.01` appears as `3.01`. Text that is not a
  // number and a number out of range read differently: `--seconds abc` gives "invalid float
  // literal", `--seconds 0` the permitted range. A range without an upper end is written `1..`,
  // one with both ends `1..=36500`. Missing arguments are listed on indented lines of their own.
  const std::pair<const char*, const char*> cases[] = {
      {"ping --sn A --address B", "the argument '--sn <SN>' cannot be used with '--address <ADDRESS>'"},
      {"--json --jsonl devices", "the argument '--json' cannot be used with '--jsonl'"},
      {"set flash_log/chunk", "the following required arguments were not provided:\n  <VALUE>"},
      {"user delete --yes", "the following required arguments were not provided:\n  <NAME>"},
      {"calib tactile --sn X --seconds abc",
       "invalid value 'abc' for '--seconds <SECONDS>': invalid number: invalid float literal"},
      {"calib tactile --sn X --seconds 0",
       "invalid value '0' for '--seconds <SECONDS>': value must be finite and in 0 < seconds <= 3600"},
      {"calib tactile --sn X --sensitivity 3.01",
       "invalid value '3.01' for '--sensitivity <SENSITIVITY>': value must be finite and in 0.5..=3.0"},
      {"viz --bind localhost", "invalid value 'localhost' for '--bind <IP>': invalid IP address syntax"},
      {"sub t --count x1", "invalid value 'x1' for '--count <COUNT>': invalid digit found in string"},
      {"record list --days 36501", "invalid value '36501' for '--days <DAYS>': 36501 is not in 1..=36500"},
      {"calib hand-model --timeout-s 0", "invalid value '0' for '--timeout-s <TIMEOUT_S>': 0 is not in 1.."},
      {"completions nushell",
       "invalid value 'nushell' for '<SHELL>'\n  [possible values: bash, elvish, fish, powershell, zsh]"},
      {"help", "unrecognized subcommand 'help'"},
      {"logs --json", "a subcommand is required but one was not provided"},
  };
  for (const auto& [line, message] : cases) {
    const auto result = parse(argv_of(line), test::kBuild);
    // An unexpected success ends the whole test at this line, so the later pairs are not tried; a
    // wrong message below only marks the failure and the loop goes on.
    ASSERT_FALSE(result.has_value()) << line;
    EXPECT_EQ(result.error().message(), message) << line;
  }
}

// Covers the full text around a message: the `error:` line, the usage and the hint, separated by
// blank lines and ending in a newline.
TEST(ParseMessages, ErrorTextCarriesUsageOfTheFailingCommand) {
  // Zero lies just below the range 1 to 36500. The failing command is nested, so the usage must
  // name `zarn record list` and not just `zarn` or `zarn record`.
  const auto result = parse(argv_of("record list --days 0"), test::kBuild);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().render(false),
            "error: invalid value '0' for '--days <DAYS>': 0 is not in 1..=36500\n\n"
            "Usage: zarn record list [OPTIONS]\n\n"
            "For more information, try '--help'.\n");
}

}  // namespace
}  // namespace parse_test
}  // namespace zarn::cli
