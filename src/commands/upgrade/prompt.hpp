#pragma once
// The confirmation before anything is written to a device: the lines, an empty line, "proceed? [y/N] ", and
// one answer line. Everything goes to standard error; the JSON modes never get here (they require --yes).

#include <expected>
#include <span>
#include <string>

#include "console/prompt.hpp"
#include "error/error.hpp"

namespace zarn::cli::upgrade {

// "y" or "yes" (blanks around it, any letter case) proceeds; any other answer and the end of input are
// "aborted". A failed read is that error.
std::expected<void, Error> confirm_proceed(std::span<const std::string> lines, const console::PromptIo& io = {});

}  // namespace zarn::cli::upgrade
