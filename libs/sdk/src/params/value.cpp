/*
 * Reads, writes and removes values in nested tables by dotted key, and defines number access and
 * equality for a single value. Each path function splits the key, walks to the table that holds
 * the last part, and acts there. Only setting a value creates missing tables on the way.
 */
#include "zarn/sdk/params/value.hpp"

#include <cmath>

namespace zarn::sdk {
namespace {

// Yields at least one part, so callers may use back() unchecked: an empty key gives one empty
// part, and a..b gives a, an empty part and b. The parts are views into key, which must outlive
// them.
std::vector<std::string_view> split_key(std::string_view key) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = key.find('.', start);
    parts.push_back(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// The table that holds the key's last part, walking existing tables only. Table is ParamTable or const ParamTable.
template <class Table>
Table* parent_table(Table& root, const std::vector<std::string_view>& parts) {
  Table* t = &root;
  // Written as i + 1 < size so that the last part, which names the value itself, is left out of
  // the walk.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto it = t->find(parts[i]);
    if (it == t->end()) return nullptr;
    t = it->second.template get_if<ParamTable>();
    if (t == nullptr) return nullptr;
  }
  return t;
}

}  // namespace

std::optional<double> ParamValue::as_number() const {
  if (const auto* i = get_if<std::int64_t>()) return static_cast<double>(*i);
  if (const auto* d = get_if<double>()) return *d;
  return std::nullopt;
}

// The stored types must match, so integer 1 differs from float 1.0. NaN equals NaN here, unlike
// plain float comparison, so a value holding it still equals its own copy.
bool operator==(const ParamValue& a, const ParamValue& b) {
  if (a.v_.index() != b.v_.index()) return false;
  if (const auto* x = a.get_if<double>()) {
    const double y = *b.get_if<double>();
    return *x == y || (std::isnan(*x) && std::isnan(y));
  }
  return a.v_ == b.v_;
}

std::optional<ParamValue> param_table_get_path(const ParamTable& table, std::string_view key) {
  const auto parts = split_key(key);
  const ParamTable* t = parent_table(table, parts);
  if (t == nullptr) return std::nullopt;
  const auto it = t->find(parts.back());
  if (it == t->end()) return std::nullopt;
  return it->second;
}

std::expected<void, SdkError> param_table_set_path(ParamTable& table, std::string_view key, ParamValue value) {
  const auto parts = split_key(key);
  // Check the whole way first, so a refused write creates no table.
  const ParamTable* probe = &table;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto it = probe->find(parts[i]);
    // Nothing exists from here on, so nothing can conflict; the second walk creates the rest.
    if (it == probe->end()) break;
    probe = it->second.get_if<ParamTable>();
    if (probe == nullptr)
      return std::unexpected(SdkError::invalid_data("path conflict: expected table but found value"));
  }
  ParamTable* t = &table;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = t->find(parts[i]);
    if (it == t->end()) it = t->emplace(std::string(parts[i]), ParamTable{}).first;
    // Not null: the first walk has proved each existing step to be a table, and new ones are made
    // as tables.
    t = it->second.get_if<ParamTable>();
  }
  // Replaces whatever the last part held, even a whole sub-table.
  t->insert_or_assign(std::string(parts.back()), std::move(value));
  return {};
}

// Parent tables stay behind even when this leaves them empty; prune_empty_tables is what clears
// those.
std::optional<ParamValue> param_table_remove_path(ParamTable& table, std::string_view key) {
  const auto parts = split_key(key);
  ParamTable* t = parent_table(table, parts);
  if (t == nullptr) return std::nullopt;
  const auto it = t->find(parts.back());
  if (it == t->end()) return std::nullopt;
  ParamValue removed = std::move(it->second);
  t->erase(it);
  return removed;
}

void prune_empty_tables(ParamTable& table) {
  for (auto it = table.begin(); it != table.end();) {
    auto* sub = it->second.get_if<ParamTable>();
    if (sub != nullptr) {
      // Children go first, so a table left empty by its own pruning is removed too: a holding only
      // an empty b disappears entirely. The outermost table itself stays, and tables inside arrays
      // are not visited.
      prune_empty_tables(*sub);
      if (sub->empty()) {
        it = table.erase(it);
        continue;
      }
    }
    ++it;
  }
}

}  // namespace zarn::sdk
