/*
 * Renders the usage line and the help page from the grammar's records. render_help writes the
 * about text, usage, visible subcommands, argument sections and closing text in that order;
 * arg_sections turns the effective arguments into rows, and one of two row writers lays them out.
 * Rows are kept both plain and painted, since widths are measured on the first and the second is
 * printed. Both entry points read lineage.back(), so the lineage must hold at least one command,
 * the last being the one described.
 */
#include "grammar/help.hpp"

#include <algorithm>
#include <vector>

#include "console/style.hpp"
#include "console/text_width.hpp"
#include "grammar/grammar.hpp"

namespace zarn::cli::grammar {
namespace {

using console::BasicColor;
using console::Color;
using console::Force;
using console::Style;

// The three styles are forced on because Painter settles the question itself: with color false it
// does not call paint at all.
constexpr Style kHeader{.fg = Color::basic(BasicColor::Green, true), .attributes = console::kBold,
                        .force = Force::Always};
constexpr Style kLiteral{.fg = Color::basic(BasicColor::Cyan, true), .attributes = console::kBold,
                         .force = Force::Always};
constexpr Style kPlaceholder{.fg = Color::basic(BasicColor::Cyan), .force = Force::Always};

constexpr std::string_view kLongIndent = "          ";

struct Painter {
  bool color;
  std::string header(std::string_view t) const { return color ? console::paint(kHeader, t) : std::string(t); }
  std::string literal(std::string_view t) const { return color ? console::paint(kLiteral, t) : std::string(t); }
  std::string placeholder(std::string_view t) const {
    return color ? console::paint(kPlaceholder, t) : std::string(t);
  }
};

// One row of an argument section: the option column (plain and painted) and the help paragraphs.
struct Row {
  // Must hold the same visible text as painted; a difference would shift the help column.
  std::string plain;
  std::string painted;
  // Borrowed, not owned, so the argument must outlive the row.
  const Arg* arg;
};

Row arg_row(const Arg& a, const Painter& p) {
  Row r{.plain = "", .painted = "", .arg = &a};
  if (a.positional()) {
    r.plain = arg_display(a);
    r.painted = p.placeholder(r.plain);
    return r;
  }
  if (a.short_name != 0) {
    const std::string s = std::string("-") + a.short_name;
    r.plain = s;
    r.painted = p.literal(s);
    if (!a.long_name.empty()) {
      r.plain += ", ";
      r.painted += ", ";
    }
  } else {
    // Four spaces are as wide as `-o, `, so long names line up with or without a short name.
    r.plain = "    ";
    r.painted = "    ";
  }
  if (!a.long_name.empty()) {
    const std::string l = "--" + std::string(a.long_name);
    r.plain += l;
    r.painted += p.literal(l);
  }
  if (a.takes_value()) {
    const std::string v = "<" + std::string(a.value_name) + ">";
    r.plain += " " + v;
    r.painted += " " + p.placeholder(v);
  }
  return r;
}

std::string choices_text(std::string_view choices) {
  std::string out;
  for (char c : choices) {
    if (c == ' ') out += ", ";
    else out += c;
  }
  return out;
}

// " [default: 900]", " [possible values: ...]"
std::vector<std::string> suffixes(const Arg& a) {
  std::vector<std::string> out;
  if (!a.default_value.empty()) out.push_back("[default: " + std::string(a.default_value) + "]");
  if (!a.choices.empty()) out.push_back("[possible values: " + choices_text(a.choices) + "]");
  return out;
}

struct Section {
  std::string_view heading;
  std::vector<Row> rows;
};

std::vector<Section> arg_sections(const Lineage& lineage, const Painter& p) {
  std::vector<Section> sections{{"Arguments", {}}, {"Options", {}}};
  // The returned reference points into the vector, and a later push_back can move the elements, so
  // callers use it at once and do not keep it.
  auto section = [&](std::string_view heading) -> Section& {
    for (Section& s : sections) {
      if (s.heading == heading) return s;
    }
    sections.push_back({heading, {}});
    return sections.back();
  };
  const auto args = effective_args(lineage);
  for (const Arg* a : args) {
    if (!a->hidden && a->positional()) section("Arguments").rows.push_back(arg_row(*a, p));
  }
  // Unheaded options first, then the help pair, then the headed sections in order of first use.
  for (const Arg* a : args) {
    if (!a->hidden && !a->positional() && a->heading.empty()) section("Options").rows.push_back(arg_row(*a, p));
  }
  section("Options").rows.push_back(arg_row(kHelpArg, p));
  for (const Arg* a : args) {
    if (!a->hidden && !a->positional() && !a->heading.empty()) section(a->heading).rows.push_back(arg_row(*a, p));
  }
  // Options has the help row and headed sections start with a row, so what goes here is Arguments
  // when there are no visible positionals.
  std::erase_if(sections, [](const Section& s) { return s.rows.empty(); });
  return sections;
}

void append_short_row(std::string& out, const Row& r, std::size_t width) {
  out += "  " + r.painted;
  std::string help(r.arg->help);
  for (const std::string& s : suffixes(*r.arg)) help += (help.empty() ? "" : " ") + s;
  // width must be at least the row's own width, or the unsigned subtraction wraps round. With
  // width 20, `    --sn <SN>` (13 columns) gets 20 - 13 + 2 = 9 spaces.
  if (!help.empty()) out += std::string(width - console::display_width(r.plain) + 2, ' ') + help;
  out += '\n';
}

void append_long_row(std::string& out, const Row& r) {
  out += "  " + r.painted + '\n';
  std::string_view help = r.arg->long_help.empty() ? r.arg->help : r.arg->long_help;
  std::vector<std::string> paragraphs;
  if (!help.empty()) paragraphs.emplace_back(help);
  for (const std::string& s : suffixes(*r.arg)) paragraphs.push_back(s);
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    if (i > 0) out += '\n';
    std::string_view text = paragraphs[i];
    // Emits one line per pass. An empty line gets no indent, so it leaves no trailing spaces. On
    // the last line find gives npos, and substr then takes the rest.
    while (true) {
      const auto nl = text.find('\n');
      const std::string_view line = text.substr(0, nl);
      if (!line.empty()) out += std::string(kLongIndent) + std::string(line);
      out += '\n';
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
  }
}

bool has_long_help(const Lineage& lineage) {
  const auto args = effective_args(lineage);
  return std::any_of(args.begin(), args.end(), [](const Arg* a) { return !a->hidden && !a->long_help.empty(); });
}

}  // namespace

// required_id shows one optional argument as required: for `user delete`, `name` turns `[NAME]`
// into `<NAME>`. An empty id changes nothing, and hidden arguments stay out even when they match.
std::string render_usage(const Lineage& lineage, bool color, std::string_view required_id) {
  const Painter p{color};
  std::string out = p.literal(command_path(lineage));
  out += " " + p.placeholder("[OPTIONS]");
  const auto args = effective_args(lineage);
  const auto shown_required = [&](const Arg* a) { return a->required || (!required_id.empty() && a->id == required_id); };
  // Options go first and positionals second, whatever their order in the tables.
  for (const Arg* a : args) {
    if (a->hidden || a->positional() || !shown_required(a)) continue;
    out += " " + p.literal("--" + std::string(a->long_name));
    if (a->takes_value()) out += " " + p.placeholder("<" + std::string(a->value_name) + ">");
  }
  for (const Arg* a : args) {
    if (a->hidden || !a->positional()) continue;
    const std::string name(a->value_name);
    out += " " + p.placeholder(shown_required(a) ? "<" + name + ">" : "[" + name + "]");
  }
  const Command& cmd = *lineage.back();
  // A command whose subcommands are all hidden shows no COMMAND part.
  const bool any_visible = std::any_of(cmd.subcommands.begin(), cmd.subcommands.end(),
                                       [](const Command& c) { return !c.hidden; });
  if (any_visible) out += " " + p.placeholder(cmd.subcommand_required ? "<COMMAND>" : "[COMMAND]");
  return out;
}

std::string render_help(const Lineage& lineage, bool long_help, bool color, const BuildInfo& build) {
  const Painter p{color};
  const Command& cmd = *lineage.back();
  const bool is_root = lineage.size() == 1;
  std::string out;

  const std::string about = is_root ? root_about(build) : std::string(cmd.about);
  if (!about.empty()) out += about + "\n\n";
  out += p.header("Usage:") + " " + render_usage(lineage, color) + "\n";

  std::vector<const Command*> visible;
  for (const Command& c : cmd.subcommands) {
    if (!c.hidden) visible.push_back(&c);
  }
  if (!visible.empty()) {
    std::size_t width = 0;
    // Counts bytes, which equals columns only while command names are ASCII.
    for (const Command* c : visible) width = std::max(width, c->name.size());
    out += "\n" + p.header("Commands:") + "\n";
    for (const Command* c : visible) {
      out += "  " + p.literal(c->name) + std::string(width - c->name.size() + 2, ' ') + std::string(c->about) + "\n";
    }
  }

  const auto sections = arg_sections(lineage, p);
  // If no visible argument has long help, a request for long help still gets the compact layout.
  const bool long_layout = long_help && has_long_help(lineage);
  // One width over all sections keeps the help texts in a single column down the page.
  std::size_t width = 0;
  for (const Section& s : sections) {
    for (const Row& r : s.rows) width = std::max(width, console::display_width(r.plain));
  }
  for (const Section& s : sections) {
    out += "\n" + p.header(std::string(s.heading) + ":") + "\n";
    for (std::size_t i = 0; i < s.rows.size(); ++i) {
      if (long_layout) {
        if (i > 0) out += '\n';
        append_long_row(out, s.rows[i]);
      } else {
        append_short_row(out, s.rows[i], width);
      }
    }
  }

  const std::string after = is_root ? root_after_help(build) : std::string(cmd.after_help);
  if (!after.empty()) out += "\n" + after + "\n";
  return out;
}

}  // namespace zarn::cli::grammar
