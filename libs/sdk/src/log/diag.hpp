#pragma once
// Diagnostic records with a module target, sent to the process's installed logger.
// The target travels as the record's logger name, so the installed filter and pattern decide what is shown.

#include <string_view>

namespace zarn::sdk::log::diag {

enum class Level { Debug, Info, Warn };

void emit(Level level, std::string_view target, std::string_view text);

// Makes sure the logging registry exists before a long-lived object that logs from its destructor.
void touch_registry();

}  // namespace zarn::sdk::log::diag
