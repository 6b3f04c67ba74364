/*
 * Describes the whole command line of `zarn` as compile-time constants. Arrays of Arg are placed
 * in Command entries, those in kCommands, and kCommands in kRoot, which root_command hands out.
 * Each table must be declared above the entry that uses it, so the order runs from leaves to root.
 * The help renderer walks the same records, so a changed heading, name or order here changes the
 * help page too. Only the root's opening and closing texts are built at run time, from BuildInfo,
 * and two functions check values that a whole-number range cannot describe.
 */
#include "grammar/grammar.hpp"

#include <cmath>

#include "console/style.hpp"
#include "grammar/values.hpp"

namespace zarn::cli::grammar {
namespace {

using enum ValueKind;

// Upper end for day counts with no tighter limit of their own; paired with min = 1 it leaves zero
// as the only 32-bit number out of range.
constexpr std::uint64_t kU32Max = 0xFFFFFFFFu;

// ---- shared records ----------------------------------------------------------------------------------------

constexpr std::array kTargetArgs{
    Arg{.id = "sn", .long_name = "sn", .value_name = "SN",
        .help = "Connect by serial number (e.g. `ZG1JA00XXXXXXXXX`)", .kind = Text,
        .conflicts = "address handedness"},
    Arg{.id = "address", .long_name = "address", .value_name = "ADDRESS",
        .help = "Connect by address (e.g. `192.168.1.100:50000` or `/dev/ttyACM0`)", .kind = Text,
        .conflicts = "sn handedness"},
    Arg{.id = "handedness", .long_name = "handedness", .value_name = "HANDEDNESS",
        .help = "Connect by handedness (left / right), for two-handed devices", .kind = Text,
        .conflicts = "sn address"},
};

// json and jsonl exclude each other, as a run has one output format. Their heading puts them in a
// section of their own, while version and long stay under the plain options. A conflicts string
// holds ids separated by spaces, not flag spellings.
constexpr std::array kRootArgs{
    Arg{.id = "version", .long_name = "version", .short_name = 'V', .help = "Print version"},
    Arg{.id = "long", .long_name = "long", .help = "Print the full commit with --version"},
    Arg{.id = "json", .long_name = "json", .help = "Output as pretty-printed JSON", .conflicts = "jsonl",
        .heading = "Global Options", .global = true},
    Arg{.id = "jsonl", .long_name = "jsonl",
        .help = "Output as JSON Lines (one compact JSON object per frame/record)", .conflicts = "json",
        .heading = "Global Options", .global = true},
};

// ---- devices, resources, sub, viz, record ------------------------------------------------------------------

constexpr std::array kPathArg{
    Arg{.id = "path", .value_name = "PATH", .help = "Resource path", .kind = Text, .required = true},
};
// Splicing in kTargetArgs keeps the three ways to pick a device, and their mutual conflicts,
// identical across the commands that join it. kPathArg is an array of one element so that it can
// be joined as well.
constexpr auto kGetArgs = join(kPathArg, kTargetArgs);

// The order of the positionals is part of the syntax: usage reads `<PATH> <VALUE>`. The value is
// plain Text here, so this table does not test whether it is well-formed JSON.
constexpr auto kSetArgs = join(
    kPathArg,
    std::array{Arg{.id = "value", .value_name = "VALUE",
                   .help = "Value to write as JSON (e.g. `50002`, `[1,2]`, `\"192.168.1.108\"`)", .kind = Text,
                   .required = true}},
    kTargetArgs);

// count has no default_value: the unlimited case is the absence of the option, not a reserved
// number, and help adds no `[default: ...]` to the row.
constexpr auto kSubArgs = join(
    std::array{Arg{.id = "topic", .value_name = "TOPIC", .help = "Topic path to subscribe to", .kind = Text,
                   .required = true}},
    kTargetArgs,
    std::array{Arg{.id = "count", .long_name = "count", .value_name = "COUNT",
                   .help = "Exit automatically after receiving this many frames (default: keep subscribing until "
                           "Ctrl+C)",
                   .kind = U64}});

// Declares its own sn instead of joining kTargetArgs, so --address and --handedness are not
// options of viz. The clash of lan and bind is written on bind alone.
constexpr std::array kVizArgs{
    Arg{.id = "sn", .long_name = "sn", .value_name = "SN",
        .help = "Serial number of the Zarn Hand 2 or Zarn Glove to visualize (prompts when multiple devices are "
                "found)",
        .kind = Text},
    Arg{.id = "lan", .long_name = "lan", .help = "Expose the viewer on the local network (no authentication or TLS)"},
    Arg{.id = "bind", .long_name = "bind", .value_name = "IP", .help = "Bind the viewer to a specific local IP address",
        .kind = IpAddr, .conflicts = "lan"},
    Arg{.id = "no_open", .long_name = "no-open", .help = "Print the viewer URL without opening a browser"},
    Arg{.id = "no_zero", .long_name = "no-zero",
        .help = "Skip runtime tactile zeroing for a fully equipped Zarn Hand 2 (no-tactile Hand 2 and Glove skip it)"},
};

// render_help puts one newline before and one after this text, so it needs none at either end.
// Flags are repeated here by hand; renaming one in kVizArgs means editing this text too.
constexpr std::string_view kVizAfterHelp =
    "Examples:\n"
    "  zarn viz\n"
    "  zarn viz --sn <SN>\n"
    "  zarn viz --no-zero\n"
    "  zarn viz --no-open\n"
    "  zarn viz --lan\n"
    "  zarn viz --bind 192.168.1.10\n"
    "  zarn viz --no-open --json\n"
    "\n"
    "Note: zarn viz supports Zarn Hand 2 and Zarn Glove. When --sn is omitted, an interactive terminal prompts if "
    "multiple supported devices are found; structured or unattended invocations must use --sn in that case. Tactile "
    "zeroing applies to Zarn Hand 2 only when all five tactile resources are available, runs by default, and "
    "requires all five fingertip surfaces to be unloaded. A no-tactile Zarn Hand 2 and Zarn Glove skip this step. "
    "Use --no-zero to skip Hand 2 zeroing. With --json or --jsonl, stdout receives one startup report after the "
    "Viewer is ready; the command then keeps running until Ctrl+C.";

// A session needs two devices, which kTargetArgs could not express because its options exclude
// each other. Neither entry is required, which leaves room for the automatic selection.
constexpr std::array kTeleopArgs{
    Arg{.id = "glove", .long_name = "glove", .value_name = "GLOVE",
        .help = "Glove serial number (auto-selected when unique)", .kind = Text},
    Arg{.id = "hand", .long_name = "hand", .value_name = "HAND",
        .help = "Hand 2 serial number (auto-selected when unique)", .kind = Text},
};
// Accepts 1 to 36500, a tighter limit than the log commands, which go up to kU32Max.
constexpr std::array kRecordListArgs{
    Arg{.id = "days", .long_name = "days", .value_name = "DAYS",
        .help = "Show recordings started within the recent N days", .kind = U32, .min = 1, .max = 36500},
};
// The parent command is hidden, so the root page does not lead here; these entries are not hidden
// themselves and do appear in the parent's own help.
constexpr std::array kRecordCommands{
    Command{.name = "teleop", .about = "Record an already running Glove to Hand 2 teleoperation session",
            .args = kTeleopArgs},
    Command{.name = "list", .about = "List managed recordings", .args = kRecordListArgs},
};

// ---- calib, user -----------------------------------------------------------------------------------------------

constexpr auto kIkArgs = join(
    kTargetArgs,
    std::array{Arg{.id = "timeout_s", .long_name = "timeout-s", .value_name = "TIMEOUT_S",
                   .help = "Overall calibration timeout in seconds", .kind = U64, .min = 1,
                   .max = ~std::uint64_t{0}, .default_value = "900"}});

// seconds and sensitivity use check functions because their limits, an excluded zero and a
// fractional 0.5, are not whole-number ranges. The header declares both functions, so they can be
// named before their definitions. A default_value is text as a user would type it and should
// satisfy its own entry's rule: `10` passes check_seconds, and `60` lies within 1 to 10000.
constexpr std::array kCalibrateArgs{
    Arg{.id = "sn", .long_name = "sn", .value_name = "SN", .help = "Device serial number", .kind = Text,
        .required = true},
    Arg{.id = "seconds", .long_name = "seconds", .value_name = "SECONDS",
        .help = "Seconds to record each guided motion", .kind = F32, .check = check_seconds,
        .default_value = "10"},
    Arg{.id = "epochs", .long_name = "epochs", .value_name = "EPOCHS", .help = "Maximum training epochs",
        .kind = U32, .min = 1, .max = 10000, .default_value = "60"},
    Arg{.id = "sensitivity", .long_name = "sensitivity", .value_name = "SENSITIVITY",
        .help = "Contact sensitivity to persist after installing the model; must be in 0.5..=3.0", .kind = F64,
        .check = check_sensitivity},
    Arg{.id = "non_interactive", .long_name = "non-interactive",
        .help = "Run hands-off and automatically accept every calibration prompt"},
};

// The two commands pick a device differently: hand-model takes the shared target options, while
// tactile has only its own --sn and requires it, so its usage line spells out `--sn <SN>`.
constexpr std::array kCalibCommands{
    Command{.name = "hand-model", .about = "Calibrate a Zarn Glove hand model", .args = kIkArgs},
    Command{.name = "tactile", .about = "Guided tactile collection, training, validation, and installation",
            .args = kCalibrateArgs},
};

// The naming rules in the help are text only; the entry has no check, so this table does not apply
// them.
constexpr std::array kCreateArgs{
    Arg{.id = "name", .value_name = "NAME", .help = "User name (letters/digits/_/-, 1–32, not starting with '-')",
        .kind = Text, .required = true},
    Arg{.id = "description", .long_name = "description", .short_name = 'd', .value_name = "DESCRIPTION",
        .help = "Optional user description", .kind = Text},
    Arg{.id = "switch", .long_name = "switch", .help = "Switch to the new user immediately"},
};
// name is not required, so usage shows `[NAME]` and a missing name reaches the command, which can
// then offer the choice. Marking it required would close that path.
constexpr std::array kSwitchArgs{
    Arg{.id = "name", .value_name = "NAME", .help = "User name to activate; omit in a terminal to choose interactively",
        .kind = Text},
};
// needs ties --yes to an explicit name, so skipping the confirmation cannot be combined with the
// interactive choice: `delete NAME --yes` meets the rule, `delete --yes` does not.
constexpr std::array kDeleteArgs{
    Arg{.id = "name", .value_name = "NAME", .help = "User name to delete; omit in a terminal to choose interactively",
        .kind = Text},
    Arg{.id = "yes", .long_name = "yes", .help = "Skip the confirmation prompt", .needs = "name"},
};
// Only position tells the old name from the new one. Swapping the entries would bind the first
// word of `rename a b` to new_name.
constexpr std::array kRenameArgs{
    Arg{.id = "previous_name", .value_name = "PREVIOUS_NAME",
        .help = "Existing user name to rename (need not be the current user)", .kind = Text, .required = true},
    Arg{.id = "new_name", .value_name = "NEW_NAME", .help = "New user name", .kind = Text, .required = true},
};
// The current user is not known at compile time, so the fallback cannot be written as a
// default_value.
constexpr std::array kShowArgs{
    Arg{.id = "name", .value_name = "NAME", .help = "User name (defaults to the current user)", .kind = Text},
};
constexpr std::array kUserExportArgs{
    Arg{.id = "path", .value_name = "PATH", .help = "Output zip path, or a directory to auto-name into", .kind = Path,
        .required = true},
    Arg{.id = "force", .long_name = "force", .help = "Overwrite an existing output file"},
};
// The flag is `--as`, but the id is as_user. Code that compares ids, as render_usage does with
// required_id, has to use the id.
constexpr std::array kImportArgs{
    Arg{.id = "path", .value_name = "PATH", .help = "Input bundle zip path", .kind = Path, .required = true},
    Arg{.id = "yes", .long_name = "yes", .short_name = 'y', .help = "Skip the interactive confirmation prompt"},
    Arg{.id = "preview", .long_name = "preview", .help = "Show the bundle preview only; do not import"},
    Arg{.id = "as_user", .long_name = "as", .value_name = "AS_USER",
        .help = "Import into a newly created user instead of the current one", .kind = Text},
};

// Bare::Help is set on the four commands with a required positional: create, rename, export and
// import. The other four are complete without arguments and leave it unset. If a positional here
// becomes required or optional, its command's bare setting should follow.
constexpr std::array kUserCommands{
    Command{.name = "list", .about = "List local users and their calibration state"},
    Command{.name = "create", .about = "Create a named user (optionally switch to it)", .args = kCreateArgs,
            .bare = Bare::Help},
    Command{.name = "switch", .about = "Switch the current user by name", .args = kSwitchArgs},
    Command{.name = "delete", .about = "Delete a user and all its calibration data (dangerous)", .args = kDeleteArgs},
    Command{.name = "rename", .about = "Rename a user; calibration data follows", .args = kRenameArgs,
            .bare = Bare::Help},
    Command{.name = "show", .about = "Show a user's calibration artifacts (defaults to current user)",
            .args = kShowArgs},
    Command{.name = "export", .about = "Export the current user's calibration bundle to a zip",
            .args = kUserExportArgs, .bare = Bare::Help},
    Command{.name = "import", .about = "Import a calibration bundle into the current user", .args = kImportArgs,
            .bare = Bare::Help},
};

// ---- doctor, logs, upgrade, update, completions ----------------------------------------------------------------

constexpr auto kDoctorArgs = join(
    std::array{
        Arg{.id = "item", .value_name = "ITEM",
            .help = "Diagnostic item to run (see `zarn doctor --list`); omit to run `default`", .kind = Text,
            .conflicts = "address handedness"},
        Arg{.id = "list", .long_name = "list", .short_name = 'l',
            .help = "List all diagnostic items without connecting to a device",
            .conflicts = "item sn address handedness"},
    },
    kTargetArgs,
    std::array{
        Arg{.id = "verbose", .long_name = "verbose", .short_name = 'v',
            .help = "Expand all checks (including passing ones) to show exactly what was checked"},
        Arg{.id = "yes", .long_name = "yes", .short_name = 'y',
            .help = "Skip the confirmation prompt for active items (required in --json/--jsonl mode)"},
    });

// source can be repeated or split at commas, so `--source sdk,cli` gives two values. It is Text
// without choices, so the names in its help are not enforced by this table.
constexpr std::array kLogsListArgs{
    Arg{.id = "days", .long_name = "days", .value_name = "DAYS",
        .help = "Display log files from the recent N days (default: all)", .kind = U32, .min = 1, .max = kU32Max},
    Arg{.id = "source", .long_name = "source", .value_name = "SOURCE",
        .help = "Filter by source: sdk, verude, stderr, cli (default: all text sources)", .kind = Text,
        .multiple = true, .delimiter = ','},
};
// Unlike the list command, days has a default here, so a plain export covers one day where a plain
// list covers everything. recordings stays in the grammar but is hidden, which keeps it out of the
// help sections and the usage line; it sets no delimiter, so each run ID takes its own
// --recording.
constexpr std::array kLogsExportArgs{
    Arg{.id = "days", .long_name = "days", .value_name = "DAYS",
        .help = "Export log files from the recent N days (default: 1)", .kind = U32, .min = 1, .max = kU32Max,
        .default_value = "1"},
    Arg{.id = "source", .long_name = "source", .value_name = "SOURCE",
        .help = "Filter by text log source: sdk, verude, stderr, cli (default: sdk, verude, stderr, cli)",
        .kind = Text, .multiple = true, .delimiter = ','},
    Arg{.id = "with_dump", .long_name = "with-dump", .help = "Include device_*.bin communication dumps"},
    Arg{.id = "output", .long_name = "output", .short_name = 'o', .value_name = "OUTPUT",
        .help = "Output path for the zip bundle", .kind = Path},
    Arg{.id = "recordings", .long_name = "recording", .value_name = "RUN_ID",
        .help = "Include a managed recording by run ID (repeatable)", .kind = Text, .multiple = true,
        .hidden = true},
};
// The same -o/--output names a zip file in export and a directory here. Both are of kind Path, so
// only the help text carries the difference.
constexpr auto kDumpArgs = join(
    kTargetArgs,
    std::array{Arg{.id = "output", .long_name = "output", .short_name = 'o', .value_name = "OUTPUT",
                   .help = "Output directory for the artifacts (default: current directory)", .kind = Path}});

// Help lists these in table order and pads names to the longest, `export`: `path` is followed by 6
// - 4 + 2 = 4 spaces.
constexpr std::array kLogsCommands{
    Command{.name = "path", .about = "Display the default log directory path"},
    Command{.name = "list", .about = "List available log files in the log directory", .args = kLogsListArgs},
    Command{.name = "export", .about = "Export logs and diagnostics into a support bundle", .args = kLogsExportArgs},
    Command{.name = "dump", .about = "Collect a device-side diagnostic snapshot (device JSON + flash log JSONL)",
            .args = kDumpArgs},
};

// arg_sections groups options by comparing heading text, so entries of one section must carry the
// same string; sharing these constants ensures it. The colon is added when the page is rendered.
constexpr std::string_view kScope = "Scope (defaults to the only connected device)";
constexpr std::string_view kAnyScope = "Actions (any scope)";
constexpr std::string_view kSingleType = "Actions (require a single-type scope: --type or one device)";
constexpr std::string_view kSafety = "Safety";

// In upgrade the target options sit in the Scope section, so the shared record is re-headed here.
constexpr std::array<Arg, 3> in_scope(std::array<Arg, 3> target) {
  // The array came in by value, so kTargetArgs keeps its empty headings for other commands. The
  // fixed size of 3 makes a fourth target option a compile error until the signature is changed
  // too.
  for (Arg& a : target) a.heading = kScope;
  return target;
}

// Apart from the three target options, each conflict is written once, on the entry that comes
// first: those of --file stand on all, check, list and to, not on file. Look through the earlier
// entries when adding an option. Each entry has a heading, so none falls into the plain options
// section. yes has the only long_help in these tables, which is what lets upgrade use the long
// help layout.
constexpr auto kUpgradeArgs = join(
    std::array{
        Arg{.id = "all", .long_name = "all", .help = "Every discovered device (latest firmware only)",
            .conflicts = "check to file list device_type sn address handedness", .heading = kScope},
        Arg{.id = "device_type", .long_name = "type", .value_name = "TYPE",
            .help = "Every device of one type (matches ping's Device Type, case-insensitive)", .kind = Text,
            .conflicts = "sn address handedness", .heading = kScope},
    },
    in_scope(kTargetArgs),
    std::array{
        Arg{.id = "check", .long_name = "check", .help = "Check for firmware updates (read-only; works with any scope)",
            .conflicts = "to file list force", .heading = kAnyScope},
        Arg{.id = "list", .long_name = "list", .short_name = 'l', .help = "List available firmware versions (read-only)",
            .conflicts = "to file", .heading = kSingleType},
        Arg{.id = "to", .long_name = "to", .value_name = "VERSION",
            .help = "Install a specific catalog version (e.g. `--to 0.11.0`); omit for the latest", .kind = Text,
            .conflicts = "file", .heading = kSingleType},
        Arg{.id = "file", .long_name = "file", .value_name = "PATH",
            .help = "Local firmware file: official .zip package (verified) or a binary .bin (unverified — no "
                    "manifest/digest/type/version check)",
            .kind = Text, .heading = kSingleType},
        Arg{.id = "yes", .long_name = "yes", .short_name = 'y',
            .help = "Skip the confirmation prompt (required with --json / --jsonl)",
            .long_help = "Skip the confirmation prompt (required with --json / --jsonl)\n\nGlobal: also takes effect "
                         "after a subcommand token (`zarn upgrade rollback --sn X -y`), which is the only way to skip "
                         "the rollback confirmation.",
            .heading = kSafety, .global = true},
        Arg{.id = "force", .long_name = "force",
            .help = "Allow downgrading a device that is ahead of the latest catalog version, and re-flashing a device "
                    "that is already on the target version",
            .heading = kSafety},
    });

// A required sn of its own replaces the target options, so no address or handedness can be given
// among rollback's own arguments.
constexpr std::array kRollbackArgs{
    Arg{.id = "sn", .long_name = "sn", .value_name = "SN",
        .help = "Serial number of the device to roll back (required; single device only)", .kind = Text,
        .required = true},
};
// upgrade works with options alone and does not set subcommand_required, so its usage line ends in
// `[COMMAND]` rather than `<COMMAND>`.
constexpr std::array kUpgradeCommands{
    Command{.name = "rollback", .about = "Roll back the device to its backup firmware", .args = kRollbackArgs},
};

// The combinations shown have to agree with the conflicts in kUpgradeArgs; `--all`, for one,
// stands alone because it excludes --to, --file and --check.
constexpr std::string_view kUpgradeAfterHelp =
    "Examples:\n"
    "  zarn upgrade --check                        # see which devices have updates\n"
    "  zarn upgrade --all                          # upgrade every device to latest\n"
    "  zarn upgrade --sn <SN>                      # upgrade one device to latest\n"
    "  zarn upgrade --sn <SN> --to 0.11.0          # install a specific version\n"
    "  zarn upgrade --type zarn_glove --to 0.11.0   # install on every glove\n"
    "  zarn upgrade --sn <SN> --list               # list versions for one device\n"
    "  zarn upgrade --file fw.zip                  # flash a local package";

// skills and check exclude each other. yes has no needs entry, so it is accepted with or without
// --skills.
constexpr std::array kUpdateArgs{
    Arg{.id = "check", .long_name = "check", .help = "Only check for updates, do not download or install"},
    Arg{.id = "skills", .long_name = "skills", .help = "Sync Zarn CLI Skills to the current CLI's companion version only",
        .conflicts = "check"},
    Arg{.id = "yes", .long_name = "yes",
        .help = "Skip the confirmation before moving stale Skills directories out of the install directory"},
};

// choices is one string with a space between values, so no value can contain a space. With no help
// text, the row shows just `[possible values: bash, elvish, fish, powershell, zsh]`.
constexpr std::array kCompletionsArgs{
    Arg{.id = "shell", .value_name = "SHELL", .kind = Choice, .choices = "bash elvish fish powershell zsh",
        .required = true},
};

// The mkdir step has to precede the redirection, which fails if the directory does not exist. The
// bash directory is written out three times and must stay the same in each.
constexpr std::string_view kCompletionsAfterHelp =
    "Examples of generating completion scripts for each shell:\n"
    "  zarn completions bash > ~/.local/share/bash-completion/completions/zarn   # bash\n"
    "  zarn completions zsh  > ~/.zfunc/_zarn                                     # zsh\n"
    "  zarn completions fish > ~/.config/fish/completions/zarn.fish              # fish\n"
    "\n"
    "Full bash workflow reference:\n"
    "  mkdir -p ~/.local/share/bash-completion/completions  # create the directory\n"
    "  zarn completions bash > ~/.local/share/bash-completion/completions/zarn  # generate the completion script\n"
    "  exec bash        # apply to the current session immediately, or open a new terminal\n";

// ---- the command table -----------------------------------------------------------------------------------------

constexpr std::array kCommands{
    Command{.name = "devices", .about = "Scan and list devices"},
    Command{.name = "ping", .about = "Probe device connectivity", .args = kTargetArgs},
    Command{.name = "resources", .about = "List device parameters and subscribable topics", .args = kTargetArgs},
    Command{.name = "get", .about = "Read a parameter", .args = kGetArgs, .bare = Bare::Help},
    Command{.name = "set", .about = "Write a parameter", .args = kSetArgs, .bare = Bare::Help},
    Command{.name = "sub", .about = "Subscribe to real-time data", .args = kSubArgs, .bare = Bare::Help},
    Command{.name = "upgrade", .about = "Upgrade device firmware (--check first)", .args = kUpgradeArgs,
            .subcommands = kUpgradeCommands, .after_help = kUpgradeAfterHelp, .bare = Bare::Help},
    Command{.name = "viz", .about = "Visualize live device data in a Velna Web Viewer", .args = kVizArgs,
            .after_help = kVizAfterHelp},
    Command{.name = "doctor", .about = "Check device and environment health", .args = kDoctorArgs},
    Command{.name = "logs", .about = "Manage device logs and diagnostics", .subcommands = kLogsCommands,
            .bare = Bare::Help, .subcommand_required = true},
    Command{.name = "calib", .about = "Calibrate device sensing models", .subcommands = kCalibCommands,
            .bare = Bare::Help, .subcommand_required = true},
    Command{.name = "user", .about = "Manage SDK users and calibration data bundles", .subcommands = kUserCommands,
            .bare = Bare::Help, .subcommand_required = true},
    Command{.name = "update", .about = "Update zarn CLI to the latest release", .args = kUpdateArgs},
    Command{.name = "completions", .about = "Generate shell completion scripts", .args = kCompletionsArgs,
            .after_help = kCompletionsAfterHelp, .bare = Bare::Help},
    Command{.name = "record", .about = "Record and manage MCAP data captures", .subcommands = kRecordCommands,
            .bare = Bare::Help, .subcommand_required = true, .hidden = true},
};

// No about or after_help is set, because render_help takes both from functions for the root. Its
// page skips the hidden record command, so `completions` is the longest name with 11 characters,
// and `get` is followed by 11 - 3 + 2 = 10 spaces.
constexpr Command kRoot{.name = "zarn", .args = kRootArgs, .subcommands = kCommands};

}  // namespace

// The constant has static storage, so pointers into the command tree stay valid for the whole run.
const Command& root_command() { return kRoot; }

// The two leading newlines open the root page with two empty lines. There is no trailing newline,
// as render_help adds the blank line that follows.
std::string root_about(const BuildInfo& build) {
  std::string out = "\n\nZarn CLI ";
  out += build.version;
  out += " (";
  out += short_commit(build.commit);
  out += ")\n\nZarn device toolkit for terminals, scripts, and AI agents";
  return out;
}

// Takes no color flag, so the color argument of render_help does not reach this text; its look
// depends on console::paint and the styles passed to it.
std::string root_after_help(const BuildInfo& build) {
  const std::string docs(build.docs_url);
  // Adjacent literals are merged before any `+` is applied, so each `+` has a std::string on at
  // least one side.
  return "Are you an AI? Sync this CLI's skills before running its commands:\n"
         "  Learn this CLI from the zarn-cli-* skills, synced to this CLI's version:\n"
         "    " + console::paint(console::kCommandStyle, "zarn update --skills") + "\n"
         "  More documentation — Hand, Glove, SDK, Verude, simulation, MCP, and more:\n"
         "    " + console::paint(console::kLinkStyle, docs + "/llms.txt") + "\n"
         "  The same documentation as a website:\n"
         "    " + console::paint(console::kLinkStyle, docs);
}

// An empty result means the text is accepted; otherwise the string is the message. Zero is
// excluded and the upper end included: `0` is refused, `0.5` and `3600` pass, `3601` is refused.
std::optional<std::string> check_seconds(std::string_view text) {
  const auto value = parse_f32(text);
  if (!value) return "invalid number: " + value.error();
  // NaN makes both comparisons false and would slip through the range test, so isfinite is needed.
  if (!std::isfinite(*value) || *value <= 0.0f || *value > 3600.0f) {
    return std::string("value must be finite and in 0 < seconds <= 3600");
  }
  return std::nullopt;
}

// Follows the same contract as check_seconds, but in double precision and with both ends included.
// 0.5 and 3.0 are exact in binary, so those limits pass when typed, while `0.49` is refused.
std::optional<std::string> check_sensitivity(std::string_view text) {
  const auto value = parse_f64(text);
  if (!value) return "invalid number: " + value.error();
  if (!std::isfinite(*value) || *value < 0.5 || *value > 3.0) {
    return std::string("value must be finite and in 0.5..=3.0");
  }
  return std::nullopt;
}

}  // namespace zarn::cli::grammar
