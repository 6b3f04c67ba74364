// CLI11 matches the words (options, values, sub-commands, "--"); the rules of the grammar (value checks,
// defaults, repetition, conflicts, required arguments) are applied afterwards from the description, so that
// every error has a kind and a message of ours.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>
#include <optional>

#include "grammar/grammar.hpp"
#include "grammar/matches.hpp"
#include "grammar/values.hpp"

namespace zarn::cli::grammar {
namespace {

using Tone = MessagePart::Tone;

std::vector<std::string_view> words(std::string_view list) {
  std::vector<std::string_view> out;
  while (!list.empty()) {
    const auto blank = list.find(' ');
    if (blank != 0) out.push_back(list.substr(0, blank));
    if (blank == std::string_view::npos) break;
    list.remove_prefix(blank + 1);
  }
  return out;
}

std::string cli11_names(const Arg& a) {
  if (a.positional()) return std::string(a.id);
  std::string names;
  if (a.short_name != 0) names = std::string("-") + a.short_name;
  if (!a.long_name.empty()) names += (names.empty() ? "--" : ",--") + std::string(a.long_name);
  return names;
}

// One command of the tree as registered with CLI11.
struct Level {
  Lineage lineage;
  CLI::App* app = nullptr;
  std::vector<std::pair<const Arg*, CLI::Option*>> options;  // the command's effective arguments
  CLI::Option* help_short = nullptr;
  CLI::Option* help_long = nullptr;
  bool registered = false;  // options and children known; otherwise only the command's name
  std::vector<std::unique_ptr<Level>> children;
};

// The sub-command words that `args` name, found the way CLI11 finds them (an option's value is skipped). Only
// the commands on this path get their options registered: registering every option of the tree costs more
// than all the rest of start-up. A wrong guess is caught after parsing and answered by a full registration.
std::vector<std::string_view> predicted_path(std::span<const std::string> args) {
  std::vector<std::string_view> path;
  Lineage lineage{&root_command()};
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view word = args[i];
    if (word == "--") break;
    if (word.size() > 1 && word[0] == '-') {
      if (word.find('=') != std::string_view::npos) continue;
      for (const Arg* a : effective_args(lineage)) {
        const bool named = word[1] == '-' ? word.substr(2) == a->long_name
                                          : (a->short_name != 0 && word.back() == a->short_name);
        if (named && a->takes_value()) ++i;
      }
      continue;
    }
    if (const Command* sub = find_subcommand(*lineage.back(), word)) {
      lineage.push_back(sub);
      path.push_back(word);
    }
  }
  return path;
}

// `path`: the predicted sub-command words below this level; `full`: register everything whatever the path.
void register_level(Level& level, std::span<const std::string_view> path, bool full) {
  CLI::App& app = *level.app;
  app.allow_extras();  // unknown words are reported by us, with the command they were given to
  app.require_subcommand(0, 1);
  level.registered = true;
  for (const Arg* a : effective_args(level.lineage)) {
    CLI::Option* opt = nullptr;
    if (a->takes_value()) {
      opt = app.add_option(cli11_names(*a))->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      if (a->delimiter != 0) opt->delimiter(a->delimiter);
    } else {
      opt = app.add_flag(cli11_names(*a))->disable_flag_override();
    }
    level.options.emplace_back(a, opt);
  }
  level.help_short = app.add_flag("-h");
  level.help_long = app.add_flag("--help");
  for (const Command& sub : level.lineage.back()->subcommands) {
    auto child = std::make_unique<Level>();
    child->lineage = level.lineage;
    child->lineage.push_back(&sub);
    child->app = app.add_subcommand(std::string(sub.name));
    const bool on_path = !path.empty() && path.front() == sub.name;
    if (full || on_path) register_level(*child, on_path ? path.subspan(1) : path.subspan(0, 0), full);
    level.children.push_back(std::move(child));
  }
}

// The chain of commands that the words selected, root first.
std::vector<const Level*> selected_chain(const Level& root) {
  std::vector<const Level*> chain{&root};
  while (true) {
    const Level* next = nullptr;
    for (const auto& child : chain.back()->children) {
      if (child->app->parsed()) next = child.get();
    }
    if (next == nullptr) return chain;
    chain.push_back(next);
  }
}

bool nothing_given(const Level& level) {
  if (level.app->remaining_size(false) != 0) return false;
  if (level.help_short->count() + level.help_long->count() != 0) return false;
  return std::all_of(level.options.begin(), level.options.end(), [](const auto& p) { return p.second->count() == 0; });
}

class Matcher {
 public:
  Matcher(std::vector<const Level*> chain, const BuildInfo& build) : chain_(std::move(chain)), build_(build) {}

  std::expected<Matches, ParseError> run() {
    Matches out;
    for (std::size_t depth = 0; depth < chain_.size(); ++depth) {
      auto level = check_level(depth);
      if (!level) return std::unexpected(std::move(level).error());
      out.push_back(std::move(*level));
    }
    return out;
  }

 private:
  ParseError error(ParseErrorKind kind, std::vector<MessagePart> message, std::size_t depth) const {
    return ParseError(kind, std::move(message), chain_[depth]->lineage, build_);
  }

  // Every occurrence of `arg`, declared at `depth`: at that command, and below it for a global argument.
  std::pair<std::size_t, std::vector<std::string>> occurrences(const Arg& arg, std::size_t depth) const {
    std::size_t count = 0;
    std::vector<std::string> values;
    for (std::size_t d = depth; d < chain_.size(); ++d) {
      if (d > depth && !arg.global) break;
      for (const auto& [a, opt] : chain_[d]->options) {
        if (a != &arg) continue;
        count += opt->count();
        for (const std::string& v : opt->results()) values.push_back(v);
      }
    }
    return {count, std::move(values)};
  }

  std::optional<ParseError> check_value(const Arg& a, const std::string& v, std::size_t depth) const {
    std::optional<std::string> reason;
    ParseErrorKind kind = ParseErrorKind::InvalidValue;
    switch (a.kind) {
      case ValueKind::Flag:
      case ValueKind::Text:
      case ValueKind::Path: break;
      case ValueKind::U32:
      case ValueKind::U64: {
        const std::uint64_t type_max = a.kind == ValueKind::U32 ? 0xFFFFFFFFull : ~std::uint64_t{0};
        const std::uint64_t max = a.max == 0 ? type_max : a.max;
        const auto n = parse_u64(v);
        if (!n) {
          reason = n.error();
        } else if (*n > type_max) {
          reason = "number too large to fit in target type";
        } else if (*n < a.min || *n > max) {
          reason = v + " is not in " + std::to_string(a.min) + ".." + (max == type_max ? "" : "=" + std::to_string(max));
        }
        break;
      }
      case ValueKind::F32:
      case ValueKind::F64:
        if (a.check != nullptr) {
          reason = a.check(v);
          kind = ParseErrorKind::ValueValidation;
        } else if (a.kind == ValueKind::F32 ? !parse_f32(v).has_value() : !parse_f64(v).has_value()) {
          reason = "invalid float literal";
        }
        break;
      case ValueKind::IpAddr:
        if (auto ip = parse_ip(v); !ip) reason = ip.error();
        break;
      case ValueKind::Choice: {
        const auto choices = words(a.choices);
        if (std::find(choices.begin(), choices.end(), v) != choices.end()) break;
        std::vector<MessagePart> msg{{Tone::Plain, "invalid value '"}, {Tone::Invalid, v},
                                     {Tone::Plain, "' for '"}, {Tone::Literal, arg_display(a)},
                                     {Tone::Plain, "'\n  [possible values: "}};
        for (std::size_t i = 0; i < choices.size(); ++i) {
          if (i > 0) msg.push_back({Tone::Plain, ", "});
          msg.push_back({Tone::Valid, std::string(choices[i])});
        }
        msg.push_back({Tone::Plain, "]"});
        return error(ParseErrorKind::InvalidValue, std::move(msg), depth);
      }
    }
    if (!reason) return std::nullopt;
    return error(kind,
                 {{Tone::Plain, "invalid value '"}, {Tone::Invalid, v}, {Tone::Plain, "' for '"},
                  {Tone::Literal, arg_display(a)}, {Tone::Plain, "': " + *reason}},
                 depth);
  }

  std::expected<LevelMatches, ParseError> check_level(std::size_t depth) const {
    const Level& level = *chain_[depth];
    const Command& cmd = *level.lineage.back();
    LevelMatches out{.lineage = level.lineage, .values = {}};
    std::vector<std::string_view> given;

    for (const Arg& a : cmd.args) {
      auto [count, values] = occurrences(a, depth);
      if (count == 0) {
        if (!a.default_value.empty()) values.emplace_back(a.default_value);
      } else {
        given.push_back(a.id);
        if (count > 1 && a.takes_value() && !a.multiple) {
          return std::unexpected(error(ParseErrorKind::ArgumentConflict,
                                       {{Tone::Plain, "the argument '"}, {Tone::Literal, arg_display(a)},
                                        {Tone::Plain, "' cannot be used multiple times"}},
                                       depth));
        }
        if (!a.takes_value()) values = {"true"};
      }
      for (const std::string& v : values) {
        if (auto e = check_value(a, v, depth)) return std::unexpected(std::move(*e));
      }
      if (!values.empty()) out.values.emplace(std::string(a.id), std::move(values));
    }

    const auto is_given = [&](std::string_view id) { return std::find(given.begin(), given.end(), id) != given.end(); };
    const auto arg_by_id = [&](std::string_view id) -> const Arg* {
      for (const Arg& a : cmd.args) {
        if (a.id == id) return &a;
      }
      return nullptr;
    };

    for (const Arg& a : cmd.args) {
      if (!is_given(a.id)) continue;
      for (std::string_view other : words(a.conflicts)) {
        if (!is_given(other)) continue;
        return std::unexpected(error(ParseErrorKind::ArgumentConflict,
                                     {{Tone::Plain, "the argument '"}, {Tone::Literal, arg_display(a)},
                                      {Tone::Plain, "' cannot be used with '"},
                                      {Tone::Literal, arg_display(*arg_by_id(other))}, {Tone::Plain, "'"}},
                                     depth));
      }
    }

    std::vector<const Arg*> missing;
    for (const Arg& a : cmd.args) {
      if (a.required && !is_given(a.id)) missing.push_back(&a);
    }
    for (const Arg& a : cmd.args) {
      if (!is_given(a.id)) continue;
      for (std::string_view need : words(a.needs)) {
        const Arg* n = arg_by_id(need);
        if (!is_given(need) && std::find(missing.begin(), missing.end(), n) == missing.end()) missing.push_back(n);
      }
    }
    if (!missing.empty()) {
      std::vector<MessagePart> msg{{Tone::Plain, "the following required arguments were not provided:"}};
      for (const Arg* a : missing) {
        Arg shown = *a;
        shown.required = true;  // a needed optional positional is shown as <NAME>
        msg.push_back({Tone::Plain, "\n  "});
        msg.push_back({Tone::Valid, arg_display(shown)});
      }
      return std::unexpected(error(ParseErrorKind::MissingRequiredArgument, std::move(msg), depth));
    }

    if (cmd.subcommand_required && depth + 1 == chain_.size()) {
      return std::unexpected(error(ParseErrorKind::MissingSubcommand,
                                   {{Tone::Plain, "a subcommand is required but one was not provided"}}, depth));
    }
    return out;
  }

  std::vector<const Level*> chain_;
  const BuildInfo& build_;
};

// The argument of `chain` that CLI11 names in a message of its own ("--sn: 1 required ..."), for our message.
const Arg* arg_named_in(const std::vector<const Level*>& chain, std::string_view message) {
  const std::string_view name = message.substr(0, message.find_first_of(": "));
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    for (const auto& [a, opt] : (*it)->options) {
      if (opt->get_name() == name) return a;
    }
  }
  return nullptr;
}

// Registers the grammar with CLI11 (in full, or only along `path`) and lets it match the words.
struct Registration {
  CLI::App app{"", std::string(root_command().name)};
  Level root;
  std::optional<std::string> failure;  // CLI11's own message, for the few errors it raises itself

  Registration(std::span<const std::string> args, std::span<const std::string_view> path, bool full) {
    app.set_help_flag();
    root.lineage = {&root_command()};
    root.app = &app;
    register_level(root, path, full);
    // CLI11 wants the arguments in reverse, without the program path.
    std::vector<std::string> reversed;
    for (std::size_t i = args.size(); i > 1; --i) reversed.push_back(args[i - 1]);
    try {
      app.parse(reversed);
    } catch (const CLI::ParseError& e) {
      failure = e.what();
    }
  }
  bool guessed_right() const {
    const auto chain = selected_chain(root);
    return std::all_of(chain.begin(), chain.end(), [](const Level* l) { return l->registered; });
  }
};

}  // namespace

std::expected<Matches, ParseError> match(std::span<const std::string> args, const BuildInfo& build) {
  const auto path = predicted_path(args);
  auto reg = std::make_unique<Registration>(args, path, false);
  if (!reg->guessed_right()) reg = std::make_unique<Registration>(args, path, true);
  const Level& root = reg->root;

  if (reg->failure) {
    // Only a value option without its value (or a value given to a flag) gets here; CLI11 names the option.
    const auto chain = selected_chain(root);
    const std::string& what = *reg->failure;
    const Arg* a = arg_named_in(chain, what);
    std::vector<MessagePart> msg;
    if (a == nullptr) {
      msg = {{Tone::Plain, what}};
    } else if (what.find("flag override") != std::string::npos) {
      msg = {{Tone::Plain, "unexpected value for '"}, {Tone::Literal, arg_display(*a)},
             {Tone::Plain, "': it takes no value"}};
    } else {
      msg = {{Tone::Plain, "a value is required for '"}, {Tone::Literal, arg_display(*a)},
             {Tone::Plain, "' but none was supplied"}};
    }
    return std::unexpected(ParseError(ParseErrorKind::InvalidValue, std::move(msg), chain.back()->lineage, build));
  }

  const auto chain = selected_chain(root);
  for (const Level* level : chain) {
    if (level->help_short->count() + level->help_long->count() > 0) {
      return std::unexpected(ParseError::help(level->lineage, level->help_long->count() > 0, build));
    }
  }
  const Level& last = *chain.back();
  if (last.lineage.back()->bare == Bare::Help && nothing_given(last)) {
    return std::unexpected(ParseError::help_on_missing(last.lineage, build));
  }
  for (const Level* level : chain) {
    if (level->app->remaining_size(false) == 0) continue;
    const std::string word = level->app->remaining(false).front();
    const bool option_like = word.size() > 1 && word[0] == '-';
    if (!option_like && !level->lineage.back()->subcommands.empty()) {
      return std::unexpected(ParseError(ParseErrorKind::InvalidSubcommand,
                                        {{Tone::Plain, "unrecognized subcommand '"}, {Tone::Invalid, word},
                                         {Tone::Plain, "'"}},
                                        level->lineage, build));
    }
    return std::unexpected(ParseError(ParseErrorKind::UnknownArgument,
                                      {{Tone::Plain, "unexpected argument '"}, {Tone::Invalid, word},
                                       {Tone::Plain, "' found"}},
                                      level->lineage, build));
  }
  return Matcher(chain, build).run();
}

}  // namespace zarn::cli::grammar
