// Conversion of the matches into the typed records, field by field by argument id. It fails only when this file
// and the grammar disagree (an id or a sub-command the grammar lacks), which the parse tests catch.
#include "grammar/matches.hpp"
#include "grammar/values.hpp"

namespace zarn::cli::grammar {
namespace {

using Tone = MessagePart::Tone;

// Reads one command level of the matches. It holds references, so the matches, the build data and
// the failure slot must outlive it. Readers made by `sub` share the slot, which is how const
// methods at any depth can record an error. The first failure is kept; later reads go on and
// return placeholders, which `convert` discards.
class Reader {
 public:
  Reader(const Matches& matches, std::size_t depth, const BuildInfo& build, std::optional<ParseError>& failure)
      : matches_(matches), depth_(depth), build_(build), failure_(failure) {}

  // Presence alone counts: the stored text is not looked at, but the id needs at least one stored
  // value.
  bool flag(std::string_view id) const { return value(id, false).has_value(); }

  std::optional<std::string> text(std::string_view id) const {
    const auto v = value(id, false);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  }
  // A missing value gives "" and records a failure, so the placeholder never reaches a caller of
  // `convert`.
  std::string required_text(std::string_view id) const { return value(id, true).value_or(""); }

  // Absence stays nullopt, while text that doesn't parse becomes 0 without a recorded failure.
  // Values therefore have to be validated before they get here.
  std::optional<std::uint64_t> number(std::string_view id) const {
    const auto v = value(id, false);
    return v ? parse_u64(*v).value_or(0) : std::optional<std::uint64_t>();
  }
  std::uint64_t required_number(std::string_view id) const { return parse_u64(value(id, true).value_or("0")).value_or(0); }
  std::optional<std::uint32_t> number32(std::string_view id) const {
    const auto n = number(id);
    // The cast keeps the low 32 bits, so 4294967297 would turn into 1. The range must have been
    // enforced earlier.
    return n ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n)) : std::nullopt;
  }

  std::optional<double> real(std::string_view id) const {
    const auto v = value(id, false);
    return v ? parse_f64(*v).value_or(0.0) : std::optional<double>();
  }
  float required_real32(std::string_view id) const { return parse_f32(value(id, true).value_or("0")).value_or(0.0f); }

  // Returns all stored values in order, where `value` takes just the last. A declared id that was
  // not given yields an empty list and no failure.
  std::vector<std::string> list(std::string_view id) const {
    if (!known(id)) return {};
    const auto& values = level().values;
    const auto it = values.find(id);
    return it == values.end() ? std::vector<std::string>{} : it->second;
  }

  // Works only on a level whose command declares all three ids; otherwise `known` records a
  // failure even though each one is optional.
  TargetArgs target() const { return {text("sn"), text("address"), text("handedness")}; }

  // The chosen sub-command's name; empty when there is none.
  std::string_view sub_name() const {
    return depth_ + 1 < matches_.size() ? matches_[depth_ + 1].lineage.back()->name : std::string_view();
  }
  // Does not check that the next level exists. Calling a getter on the result while `sub_name` is
  // empty would index past the end of the matches.
  Reader sub() const { return Reader(matches_, depth_ + 1, build_, failure_); }

  // The error carries the lineage of this reader's level, so it matters which reader reports it.
  void fail(std::vector<MessagePart> message) const {
    if (!failure_) {
      failure_.emplace(ParseErrorKind::MissingRequiredArgument, std::move(message), level().lineage, build_);
    }
  }
  void unknown_sub(std::string_view name) const {
    if (!failure_) {
      failure_.emplace(ParseErrorKind::InvalidSubcommand,
                       std::vector<MessagePart>{{Tone::Plain, "the subcommand '" + std::string(name) + "' wasn't recognized"}},
                       level().lineage, build_);
    }
  }
  void missing_sub() const {
    if (!failure_) {
      failure_.emplace(ParseErrorKind::MissingSubcommand,
                       std::vector<MessagePart>{{Tone::Plain, "a subcommand is required but one was not provided"}},
                       level().lineage, build_);
    }
  }

 private:
  const LevelMatches& level() const { return matches_[depth_]; }

  // An undeclared id is a failure even for a flag or an optional argument, so a misspelt id
  // surfaces as an error and not as a value that seems absent.
  bool known(std::string_view id) const {
    for (const Arg& a : level().lineage.back()->args) {
      if (a.id == id) return true;
    }
    fail({{Tone::Plain, "the following required argument was not provided: " + std::string(id)}});
    return false;
  }

  std::optional<std::string> value(std::string_view id, bool required) const {
    if (!known(id)) return std::nullopt;
    const auto it = level().values.find(id);
    if (it == level().values.end() || it->second.empty()) {
      if (required) fail({{Tone::Plain, "the following required argument was not provided: " + std::string(id)}});
      return std::nullopt;
    }
    // The last occurrence wins: stored values "a" and "b" give "b".
    return it->second.back();
  }

  const Matches& matches_;
  std::size_t depth_;
  const BuildInfo& build_;
  std::optional<ParseError>& failure_;
};

// This command has arguments of its own beside an optional sub-command, so finding no sub-command
// is no failure here, unlike in the groups below.
UpgradeArgs upgrade_args(const Reader& r) {
  UpgradeArgs a{.all = r.flag("all"), .device_type = r.text("device_type"), .target = r.target(),
                .check = r.flag("check"), .list = r.flag("list"), .to = r.text("to"), .file = r.text("file"),
                .yes = r.flag("yes"), .force = r.flag("force"), .rollback = std::nullopt};
  if (r.sub_name() == "rollback") {
    // The serial is read one level deeper than the other fields, from the arguments of `rollback`
    // itself.
    a.rollback = RollbackArgs{.sn = r.sub().required_text("sn")};
  } else if (!r.sub_name().empty()) {
    r.unknown_sub(r.sub_name());
  }
  return a;
}

// Nullopt is returned only after a failure has been reported, so an empty result can't be mistaken
// for "no command given".
std::optional<LogsArgs> logs_args(const Reader& r) {
  // May refer to a level that doesn't exist; it is read only inside a branch whose name matched,
  // which proves that the level is there. The other group functions rely on the same order.
  const Reader s = r.sub();
  const std::string_view name = r.sub_name();
  if (name == "path") return LogsArgs{logs::PathArgs{}};
  if (name == "list") return LogsArgs{logs::ListArgs{.days = s.number32("days"), .source = s.list("source")}};
  if (name == "export") {
    const auto output = s.text("output");
    return LogsArgs{logs::ExportArgs{
        .days = s.number32("days").value_or(1), .source = s.list("source"), .with_dump = s.flag("with_dump"),
        .output = output ? std::optional<std::filesystem::path>(*output) : std::nullopt,
        .recordings = s.list("recordings")}};
  }
  if (name == "dump") {
    const auto output = s.text("output");
    return LogsArgs{logs::DumpArgs{
        .target = s.target(), .output = output ? std::optional<std::filesystem::path>(*output) : std::nullopt}};
  }
  // Reported through `r`, not `s`: the error should carry the group's lineage, and without a
  // sub-command `s` has no level to take one from.
  name.empty() ? r.missing_sub() : r.unknown_sub(name);
  return std::nullopt;
}

std::optional<CalibArgs> calib_args(const Reader& r) {
  const Reader s = r.sub();
  const std::string_view name = r.sub_name();
  if (name == "hand-model") {
    return CalibArgs{calib::IkArgs{.target = s.target(), .timeout_s = s.required_number("timeout_s")}};
  }
  if (name == "tactile") {
    return CalibArgs{calib::CalibrateArgs{.sn = s.required_text("sn"),
                                          .seconds = s.required_real32("seconds"),
                                          .epochs = static_cast<std::uint32_t>(s.required_number("epochs")),
                                          .sensitivity = s.real("sensitivity"),
                                          .non_interactive = s.flag("non_interactive")}};
  }
  name.empty() ? r.missing_sub() : r.unknown_sub(name);
  return std::nullopt;
}

std::optional<UserArgs> user_args(const Reader& r) {
  const Reader s = r.sub();
  const std::string_view name = r.sub_name();
  if (name == "list") return UserArgs{user::ListArgs{}};
  if (name == "create") {
    return UserArgs{user::CreateArgs{
        .name = s.required_text("name"), .description = s.text("description"), .switch_to = s.flag("switch")}};
  }
  // The name may be left out here and in `delete` and `show`, and stays empty for the consumer to
  // resolve. In `create` and `rename` a missing name is a failure.
  if (name == "switch") return UserArgs{user::SwitchArgs{.name = s.text("name")}};
  if (name == "delete") return UserArgs{user::DeleteArgs{.name = s.text("name"), .yes = s.flag("yes")}};
  if (name == "rename") {
    return UserArgs{user::RenameArgs{.previous_name = s.required_text("previous_name"),
                                     .new_name = s.required_text("new_name")}};
  }
  if (name == "show") return UserArgs{user::ShowArgs{.name = s.text("name")}};
  if (name == "export") {
    return UserArgs{user::ExportArgs{.path = s.required_text("path"), .force = s.flag("force")}};
  }
  if (name == "import") {
    return UserArgs{user::ImportArgs{.path = s.required_text("path"), .yes = s.flag("yes"),
                                     .preview = s.flag("preview"), .as_user = s.text("as_user")}};
  }
  name.empty() ? r.missing_sub() : r.unknown_sub(name);
  return std::nullopt;
}

std::optional<RecordArgs> record_args(const Reader& r) {
  const Reader s = r.sub();
  const std::string_view name = r.sub_name();
  if (name == "teleop") return RecordArgs{record::TeleopArgs{.glove = s.text("glove"), .hand = s.text("hand")}};
  if (name == "list") return RecordArgs{record::ListArgs{.days = s.number32("days")}};
  name.empty() ? r.missing_sub() : r.unknown_sub(name);
  return std::nullopt;
}

// Any other name ends at `Bash`. That covers "bash" itself and the "" left by a missing argument,
// whose failure is already recorded by then.
Shell shell_named(std::string_view name) {
  if (name == "elvish") return Shell::Elvish;
  if (name == "fish") return Shell::Fish;
  if (name == "powershell") return Shell::PowerShell;
  if (name == "zsh") return Shell::Zsh;
  return Shell::Bash;
}

// Picks the record by the name found one level below the root. A new command needs a branch here
// and an alternative in `Commands`; without the branch its name is reported as not recognized.
std::optional<Commands> command(const Reader& r) {
  const Reader s = r.sub();
  const std::string_view name = r.sub_name();
  if (name == "devices") return DevicesArgs{};
  if (name == "ping") return PingArgs{.target = s.target()};
  if (name == "resources") return ResourcesArgs{.target = s.target()};
  if (name == "get") return GetArgs{.path = s.required_text("path"), .target = s.target()};
  if (name == "set") {
    return SetArgs{.path = s.required_text("path"), .value = s.required_text("value"), .target = s.target()};
  }
  if (name == "sub") return SubArgs{.topic = s.required_text("topic"), .target = s.target(), .count = s.number("count")};
  if (name == "upgrade") return upgrade_args(s);
  if (name == "viz") {
    return VizArgs{.sn = s.text("sn"), .lan = s.flag("lan"), .bind = s.text("bind"), .no_open = s.flag("no_open"),
                   .no_zero = s.flag("no_zero")};
  }
  if (name == "doctor") {
    return DoctorArgs{.item = s.text("item"), .list = s.flag("list"), .target = s.target(),
                      .verbose = s.flag("verbose"), .yes = s.flag("yes")};
  }
  if (name == "logs") return logs_args(s);
  if (name == "calib") return calib_args(s);
  if (name == "user") return user_args(s);
  if (name == "update") return UpdateArgs{.check = s.flag("check"), .skills = s.flag("skills"), .yes = s.flag("yes")};
  if (name == "completions") return Completions{.shell = shell_named(s.required_text("shell"))};
  if (name == "record") return record_args(s);
  // No name at all is accepted at this level: the result is empty and the failure slot stays
  // untouched, so root switches can stand alone.
  if (!name.empty()) r.unknown_sub(name);
  return std::nullopt;
}

}  // namespace

// The slot is declared before the reader that refers to it and checked only after all fields are
// read. Initializers run in order, so a failure inside the command is recorded before one from the
// root switches and is the one returned. No partly filled `Cli` leaves this function.
std::expected<Cli, ParseError> convert(const Matches& matches, const BuildInfo& build) {
  std::optional<ParseError> failure;
  const Reader root(matches, 0, build, failure);
  Cli cli{.command = command(root), .version = root.flag("version"), .long_version = root.flag("long"),
          .json = root.flag("json"), .jsonl = root.flag("jsonl")};
  if (failure) return std::unexpected(std::move(*failure));
  return cli;
}

}  // namespace zarn::cli::grammar
