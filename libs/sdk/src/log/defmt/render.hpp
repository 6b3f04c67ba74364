#pragma once

#include <string>
#include <vector>

#include "log/defmt/table_impl.hpp"
#include "log/defmt/value.hpp"

namespace zarn::sdk::log::defmt {

// Shows a format with its arguments; parameters without a hint of their own take the inherited one.
std::string render(const Table::Impl& table, const Format& format, const std::vector<Value>& args,
                   const Hint* inherited = nullptr);

}  // namespace zarn::sdk::log::defmt
