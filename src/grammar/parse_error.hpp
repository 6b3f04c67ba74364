#pragma once
// The parser's error value: its kind, its message and the command it concerns, rendered on demand with or
// without colour. Help requests are errors too (kind DisplayHelp), as the caller answers them the same way.

#include <string>
#include <string_view>
#include <vector>

#include "build_info.hpp"
#include "grammar/lineage.hpp"

namespace zarn::cli {

enum class ParseErrorKind : std::uint8_t {
  DisplayHelp,               // -h / --help: printed on stdout, exit 0
  DisplayHelpOnMissing,      // a command that needs input given bare: its help as an error
  UnknownArgument,
  InvalidSubcommand,
  InvalidValue,              // a value the type's reader refuses, or a missing value
  ValueValidation,           // a value the program's own check refuses
  ArgumentConflict,
  MissingRequiredArgument,
  MissingSubcommand,
};

std::string_view to_string(ParseErrorKind kind);

// A piece of an error message; invalid values, valid values and literals are coloured when colour is on.
struct MessagePart {
  enum class Tone : std::uint8_t { Plain, Invalid, Valid, Literal };
  Tone tone = Tone::Plain;
  std::string text;
};

class ParseError {
 public:
  // `lineage` is the command the error concerns (its usage is shown), with its ancestors.
  ParseError(ParseErrorKind kind, std::vector<MessagePart> message, grammar::Lineage lineage,
             const BuildInfo& build);

  static ParseError help(grammar::Lineage lineage, bool long_help, const BuildInfo& build);
  static ParseError help_on_missing(grammar::Lineage lineage, const BuildInfo& build);

  ParseErrorKind kind() const { return kind_; }
  // The message alone, without colour ("unexpected argument '--x' found").
  std::string message() const;
  // The whole text as the parser prints it: "error: " + message, the usage and a pointer to --help;
  // the help text for the help kinds. Always ends with a newline.
  std::string render(bool color) const;
  // 0 for DisplayHelp, 2 for every other kind.
  int exit_code() const { return kind_ == ParseErrorKind::DisplayHelp ? 0 : 2; }

  // Marks an argument as required in the usage line (a missing NAME of `user switch`, shown as required).
  void show_required_in_usage(std::string_view id) { usage_required_ = id; }

 private:
  ParseErrorKind kind_;
  std::vector<MessagePart> message_;
  grammar::Lineage lineage_;
  BuildInfo build_;
  bool long_help_ = false;
  std::string_view usage_required_;
};

}  // namespace zarn::cli
