#include "device/resource_paths.hpp"

#include <algorithm>
#include <vector>

namespace zarn::cli {
namespace {

bool names(std::span<const ResourceRow> rows, std::string_view path) {
  return std::ranges::any_of(rows, [&](const ResourceRow& r) { return r.name == path; });
}

}  // namespace

std::string_view to_string(PathOperation op) {
  switch (op) {
    case PathOperation::Get: return "get";
    case PathOperation::Set: return "set";
    case PathOperation::Sub: return "sub";
  }
  return "get";
}

std::string strip_leading_slash(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  return std::string(path);
}

std::string normalise_param_path(std::string_view path) {
  std::string out(path);
  std::ranges::replace(out, '.', '/');
  return strip_leading_slash(out);
}

std::expected<void, PathNotFound> check_resource_known(const ResourceLists& lists, std::string_view path) {
  const bool known =
      std::ranges::any_of(lists.virtual_table, [&](const VirtualRow& v) { return v.enabled && v.name == path; }) ||
      names(lists.all, path);
  if (known && !names(lists.current, path)) return std::unexpected(PathNotFound{std::string(path)});
  return {};
}

std::expected<void, UnsupportedOperation> check_operation_allowed(const ResourceLists& lists,
                                                                  std::span<const std::string> candidates,
                                                                  std::string_view typed_path, PathOperation op) {
  for (const std::string& candidate : candidates) {
    // Every entry of that name counts: a path listed twice offers what either entry offers.
    ResourceRow flags;
    bool found = false;
    for (const ResourceRow& r : lists.current) {
      if (r.name != candidate) continue;
      found = true;
      flags.can_get |= r.can_get;
      flags.can_set |= r.can_set;
      flags.can_sub |= r.can_sub;
      flags.can_pub |= r.can_pub;
      flags.can_exec |= r.can_exec;
    }
    if (!found) continue;
    const bool allowed = op == PathOperation::Get   ? flags.can_get
                         : op == PathOperation::Sub ? flags.can_sub
                                                    : flags.can_set || flags.can_exec;
    if (allowed) return {};
    std::vector<std::string> capabilities;
    const std::pair<bool, const char*> named[] = {{flags.can_get, "get"},
                                                  {flags.can_set, "set"},
                                                  {flags.can_sub, "sub"},
                                                  {flags.can_pub, "pub"},
                                                  {flags.can_exec, "exec"}};
    for (const auto& [on, name] : named) {
      if (on) capabilities.emplace_back(name);
    }
    return std::unexpected(
        UnsupportedOperation{std::string(typed_path), std::string(to_string(op)), lists.sn, std::move(capabilities)});
  }
  return {};
}

std::optional<std::uint16_t> resource_schema_id(const ResourceLists& lists, std::string_view path) {
  for (auto rows : {lists.all, lists.current}) {
    for (const ResourceRow& r : rows) {
      if (r.name == path) return r.schema_id;
    }
  }
  return std::nullopt;
}

}  // namespace zarn::cli
