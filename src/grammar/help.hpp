#pragma once
// Help and usage text, made from the grammar description.

#include <string>
#include <string_view>

#include "build_info.hpp"
#include "grammar/lineage.hpp"

namespace zarn::cli::grammar {

// The help of the last command of `lineage`. `long_help` is --help (the long texts, one option per paragraph,
// when the command has any); otherwise -h. With `color` the parts are styled (section headers, literals,
// placeholders); the after-help of `zarn` carries its forced styles either way. Ends with a newline.
std::string render_help(const Lineage& lineage, bool long_help, bool color, const BuildInfo& build);

// "zarn get [OPTIONS] <PATH>", without the "Usage: " heading. `required_id` names an argument to show as
// required although the grammar does not mark it so.
std::string render_usage(const Lineage& lineage, bool color, std::string_view required_id = {});

}  // namespace zarn::cli::grammar
