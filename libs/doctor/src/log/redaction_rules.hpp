#pragma once
// The redaction rules, in the order they apply.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "log/rule_stage.hpp"
#include "zarn/doctor/log/redaction.hpp"

namespace zarn::doctor::detail {

// The secret rules (always), then with hashing on the identifier rules and the rules made from the options'
// login names, host name and home directory. Fixed rules are compiled once per process.
std::vector<std::shared_ptr<const CompiledRule>> redaction_rules(const RedactionOptions& options);

// The placeholder of a value stored under this key (a JSON member's name) when the key names a secret.
std::optional<std::string_view> secret_key_placeholder(std::string_view key);

}  // namespace zarn::doctor::detail
