#include "grammar/parse_error.hpp"

#include "console/style.hpp"
#include "grammar/help.hpp"

namespace zarn::cli {
namespace {

using console::BasicColor;
using console::Color;
using console::Force;
using console::Style;

constexpr Style kErrorWord{.fg = Color::basic(BasicColor::Red, true), .attributes = console::kBold,
                           .force = Force::Always};
constexpr Style kValid{.fg = Color::basic(BasicColor::Green, true), .force = Force::Always};
constexpr Style kInvalid{.fg = Color::basic(BasicColor::Yellow, true), .force = Force::Always};
constexpr Style kLiteral{.fg = Color::basic(BasicColor::Cyan, true), .attributes = console::kBold,
                         .force = Force::Always};

}  // namespace

std::string_view to_string(ParseErrorKind kind) {
  switch (kind) {
    case ParseErrorKind::DisplayHelp: return "display help";
    case ParseErrorKind::DisplayHelpOnMissing: return "display help on missing argument or subcommand";
    case ParseErrorKind::UnknownArgument: return "unknown argument";
    case ParseErrorKind::InvalidSubcommand: return "invalid subcommand";
    case ParseErrorKind::InvalidValue: return "invalid value";
    case ParseErrorKind::ValueValidation: return "value validation";
    case ParseErrorKind::ArgumentConflict: return "argument conflict";
    case ParseErrorKind::MissingRequiredArgument: return "missing required argument";
    case ParseErrorKind::MissingSubcommand: return "missing subcommand";
  }
  return "unknown";
}

ParseError::ParseError(ParseErrorKind kind, std::vector<MessagePart> message, grammar::Lineage lineage,
                       const BuildInfo& build)
    : kind_(kind), message_(std::move(message)), lineage_(std::move(lineage)), build_(build) {}

ParseError ParseError::help(grammar::Lineage lineage, bool long_help, const BuildInfo& build) {
  ParseError e(ParseErrorKind::DisplayHelp, {}, std::move(lineage), build);
  e.long_help_ = long_help;
  return e;
}

ParseError ParseError::help_on_missing(grammar::Lineage lineage, const BuildInfo& build) {
  return ParseError(ParseErrorKind::DisplayHelpOnMissing, {}, std::move(lineage), build);
}

std::string ParseError::message() const {
  std::string out;
  for (const MessagePart& p : message_) out += p.text;
  return out;
}

std::string ParseError::render(bool color) const {
  if (kind_ == ParseErrorKind::DisplayHelp || kind_ == ParseErrorKind::DisplayHelpOnMissing) {
    return grammar::render_help(lineage_, long_help_, color, build_);
  }
  const auto paint = [&](const Style& s, std::string_view t) { return color ? console::paint(s, t) : std::string(t); };
  std::string out = paint(kErrorWord, "error") + ": ";
  for (const MessagePart& p : message_) {
    switch (p.tone) {
      case MessagePart::Tone::Plain: out += p.text; break;
      case MessagePart::Tone::Invalid: out += paint(kInvalid, p.text); break;
      case MessagePart::Tone::Valid: out += paint(kValid, p.text); break;
      case MessagePart::Tone::Literal: out += paint(kLiteral, p.text); break;
    }
  }
  const Style header{.fg = Color::basic(BasicColor::Green, true), .attributes = console::kBold,
                     .force = Force::Always};
  out += "\n\n" + paint(header, "Usage:") + " " + grammar::render_usage(lineage_, color, usage_required_) + "\n";
  out += "\nFor more information, try '" + paint(kLiteral, "--help") + "'.\n";
  return out;
}

}  // namespace zarn::cli
