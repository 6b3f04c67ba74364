#pragma once
// The redaction rules, in the order they apply.

#include <memory>
#include <vector>

#include "log/rule_stage.hpp"
#include "zarn/doctor/log/redaction.hpp"

namespace zarn::doctor::detail {

// The secret rules (always), then with hashing on the identifier rules and the rules made from the options'
// login names, host name and home directory. Fixed rules are compiled once per process.
std::vector<std::shared_ptr<const CompiledRule>> redaction_rules(const RedactionOptions& options);

}  // namespace zarn::doctor::detail
