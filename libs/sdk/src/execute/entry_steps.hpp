#pragma once
// The steps the "upgrade" and "rollback" entries share: reading a typed parameter and the end-of-connection report.
// Defined in upgrade_entry.cpp.

#include <optional>
#include <string>
#include <string_view>

#include "execute/upgrade_log.hpp"
#include "zarn/runtime/asio.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/execute/typed_value.hpp"

namespace zarn::sdk {

// An absent parameter is not given; one of another type is not given either, with a warning.
template <class T>
std::optional<T> typed_param(const TypedFields& params, std::string_view key, std::string_view type_name,
                             std::optional<T> (*read)(const TypedValue&)) {
  const TypedValue* v = typed_fields_find(params, key);
  if (!v) return std::nullopt;
  auto value = read(*v);
  if (!value) {
    rt::log::warn(detail::kUpgradeEntryTarget, "upgrade: param '{}' present but type mismatch (expected {}), ignored",
                  key, type_name);
  }
  return value;
}

// The end-of-connection report, made on every end of the run; a run destroyed mid-way reports it unawaited.
class ConnectCloseReport {
 public:
  explicit ConnectCloseReport(std::string serial) : serial_(std::move(serial)) {}
  ConnectCloseReport(const ConnectCloseReport&) = delete;
  ConnectCloseReport& operator=(const ConnectCloseReport&) = delete;
  ~ConnectCloseReport();
  asio::awaitable<void> report(bool failed);

 private:
  std::string serial_;
  bool armed_ = true;
};

}  // namespace zarn::sdk
