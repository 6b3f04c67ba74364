/*
 * Holds parsed input as plain aggregates, with no behaviour beyond memberwise equality. `Cli`
 * carries the global switches and an optional `Commands` variant; the logs, calib, user and record
 * alternatives each wrap a second variant, so a consumer dispatches twice for those. An empty
 * optional means that the argument was not given, which stays distinct from an empty string or a
 * zero. `convert` fills the records with designated initializers, which C++ requires in
 * declaration order, so moving a field can break that code.
 */
#pragma once
// The typed result of a successful parse: `Cli` with the chosen command and its arguments record.
// Field names are the argument ids of the grammar; every record compares by value.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zarn::cli {

// At most one of the three may be given; none means automatic selection.
struct TargetArgs {
  // The order of these three matters: `Reader::target` fills them by position, and as they share
  // one type a swap would compile without a complaint.
  std::optional<std::string> sn = {};
  std::optional<std::string> address = {};
  std::optional<std::string> handedness = {};
  bool operator==(const TargetArgs&) const = default;
};

struct DevicesArgs {
  // Even an empty record needs this operator, because comparing two `Commands` variants requires
  // every alternative to be comparable.
  bool operator==(const DevicesArgs&) const = default;
};
struct PingArgs {
  TargetArgs target = {};
  bool operator==(const PingArgs&) const = default;
};
struct ResourcesArgs {
  TargetArgs target = {};
  bool operator==(const ResourcesArgs&) const = default;
};
struct GetArgs {
  std::string path = {};
  TargetArgs target = {};
  bool operator==(const GetArgs&) const = default;
};
struct SetArgs {
  std::string path = {};
  std::string value = {};  // JSON text; read by the set command
  TargetArgs target = {};
  bool operator==(const SetArgs&) const = default;
};
struct SubArgs {
  std::string topic = {};
  TargetArgs target = {};
  // Empty means that no count was given, which a consumer can tell apart from a count of 0.
  std::optional<std::uint64_t> count = {};
  bool operator==(const SubArgs&) const = default;
};

struct RollbackArgs {
  std::string sn = {};
  bool operator==(const RollbackArgs&) const = default;
};
struct UpgradeArgs {
  bool all = false;
  std::optional<std::string> device_type = {};
  TargetArgs target = {};
  bool check = false;
  bool list = false;
  std::optional<std::string> to = {};
  std::optional<std::string> file = {};
  bool yes = false;  // also given after `rollback`
  bool force = false;
  // Set only when the `rollback` sub-command was chosen. Its `sn` is separate from `target.sn`
  // above.
  std::optional<RollbackArgs> rollback = {};
  bool operator==(const UpgradeArgs&) const = default;
};

struct VizArgs {
  std::optional<std::string> sn = {};
  bool lan = false;
  std::optional<std::string> bind = {};  // a checked IPv4 or IPv6 address
  bool no_open = false;
  bool no_zero = false;
  bool operator==(const VizArgs&) const = default;
};

struct DoctorArgs {
  std::optional<std::string> item = {};
  bool list = false;
  TargetArgs target = {};
  bool verbose = false;
  bool yes = false;
  bool operator==(const DoctorArgs&) const = default;
};

namespace logs {
struct PathArgs {
  bool operator==(const PathArgs&) const = default;
};
struct ListArgs {
  std::optional<std::uint32_t> days = {};
  std::vector<std::string> source = {};
  bool operator==(const ListArgs&) const = default;
};
struct ExportArgs {
  // `convert` falls back to a literal 1 of its own when no value is present, so both places have
  // to change together.
  std::uint32_t days = 1;
  std::vector<std::string> source = {};
  bool with_dump = false;
  std::optional<std::filesystem::path> output = {};
  std::vector<std::string> recordings = {};
  bool operator==(const ExportArgs&) const = default;
};
// No target means every device found.
struct DumpArgs {
  TargetArgs target = {};
  std::optional<std::filesystem::path> output = {};
  bool operator==(const DumpArgs&) const = default;
};
}  // namespace logs
struct LogsArgs {
  // A default-constructed variant holds its first alternative, here `PathArgs`, so there is no
  // state that means "no sub-command". `convert` reports a missing one as an error instead.
  std::variant<logs::PathArgs, logs::ListArgs, logs::ExportArgs, logs::DumpArgs> command = {};
  bool operator==(const LogsArgs&) const = default;
};

namespace calib {
struct IkArgs {
  TargetArgs target = {};
  // This initializer serves records built by hand. A parse always assigns the field, so changing
  // the number here does not alter what a command line yields; the same goes for `seconds` and
  // `epochs` below.
  std::uint64_t timeout_s = 900;
  bool operator==(const IkArgs&) const = default;
};
struct CalibrateArgs {
  std::string sn = {};
  float seconds = 10.0f;
  std::uint32_t epochs = 60;
  std::optional<double> sensitivity = {};
  bool non_interactive = false;
  bool operator==(const CalibrateArgs&) const = default;
};
}  // namespace calib
struct CalibArgs {
  std::variant<calib::IkArgs, calib::CalibrateArgs> command = {};  // hand-model, tactile
  bool operator==(const CalibArgs&) const = default;
};

namespace user {
struct ListArgs {
  bool operator==(const ListArgs&) const = default;
};
struct CreateArgs {
  std::string name = {};
  std::optional<std::string> description = {};
  // Read from the argument id "switch", which can't be a field name because it is a C++ keyword.
  bool switch_to = false;  // --switch
  bool operator==(const CreateArgs&) const = default;
};
struct SwitchArgs {
  std::optional<std::string> name = {};
  bool operator==(const SwitchArgs&) const = default;
};
struct DeleteArgs {
  std::optional<std::string> name = {};
  bool yes = false;
  bool operator==(const DeleteArgs&) const = default;
};
struct RenameArgs {
  std::string previous_name = {};
  std::string new_name = {};
  bool operator==(const RenameArgs&) const = default;
};
struct ShowArgs {
  std::optional<std::string> name = {};
  bool operator==(const ShowArgs&) const = default;
};
struct ExportArgs {
  std::filesystem::path path = {};
  bool force = false;
  bool operator==(const ExportArgs&) const = default;
};
struct ImportArgs {
  std::filesystem::path path = {};
  bool yes = false;
  bool preview = false;
  std::optional<std::string> as_user = {};
  bool operator==(const ImportArgs&) const = default;
};
}  // namespace user
struct UserArgs {
  // Several groups have a `ListArgs` or an `ExportArgs`, but the namespaces make them distinct
  // types, so selecting an alternative by type stays unambiguous.
  std::variant<user::ListArgs, user::CreateArgs, user::SwitchArgs, user::DeleteArgs, user::RenameArgs,
               user::ShowArgs, user::ExportArgs, user::ImportArgs>
      command = {};
  bool operator==(const UserArgs&) const = default;
};

struct UpdateArgs {
  bool check = false;
  bool skills = false;
  bool yes = false;
  bool operator==(const UpdateArgs&) const = default;
};

// A new shell also needs a branch in `shell_named`, which otherwise maps its name to `Bash`.
enum class Shell : std::uint8_t { Bash, Elvish, Fish, PowerShell, Zsh };
struct Completions {
  Shell shell = Shell::Bash;
  bool operator==(const Completions&) const = default;
};

namespace record {
struct TeleopArgs {
  std::optional<std::string> glove = {};
  std::optional<std::string> hand = {};
  bool operator==(const TeleopArgs&) const = default;
};
struct ListArgs {
  std::optional<std::uint32_t> days = {};
  bool operator==(const ListArgs&) const = default;
};
}  // namespace record
struct RecordArgs {
  std::variant<record::TeleopArgs, record::ListArgs> command = {};
  bool operator==(const RecordArgs&) const = default;
};

// In the order of the command table.
using Commands = std::variant<DevicesArgs, PingArgs, ResourcesArgs, GetArgs, SetArgs, SubArgs, UpgradeArgs, VizArgs,
                              DoctorArgs, LogsArgs, CalibArgs, UserArgs, UpdateArgs, Completions, RecordArgs>;

struct Cli {
  // Empty when no command was named. That is not a parse failure in `convert`, so a consumer has
  // to handle it, for example when only `version` is set.
  std::optional<Commands> command = {};
  bool version = false;
  bool long_version = false;  // --long (the name `long` is taken by the language)
  bool json = false;
  bool jsonl = false;
  bool operator==(const Cli&) const = default;
};

}  // namespace zarn::cli
