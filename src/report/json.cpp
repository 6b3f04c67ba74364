// The JSON form of every report record, made from the records' field lists: the one place where records meet
// nlohmann, and where each record's writer is instantiated (the list at the end).
#include <algorithm>
#include <limits>
#include <map>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/version_report.hpp"
#include "console/lines.hpp"
#include "format/format.hpp"
#include "report/device.hpp"
#include "report/doctor.hpp"
#include "report/emit.hpp"
#include "report/hand_model.hpp"
#include "report/logs.hpp"
#include "report/recording.hpp"
#include "report/tactile.hpp"
#include "report/update.hpp"
#include "report/upgrade.hpp"
#include "report/user.hpp"
#include "report/viz.hpp"
#include "commands/record/manifest.hpp"

namespace zarn::cli::report {
namespace {

using Json = nlohmann::ordered_json;

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
inline constexpr bool kIsList = false;
template <class T>
inline constexpr bool kIsList<std::vector<T>> = true;
template <class V>
inline constexpr bool kIsList<std::map<std::string, V>> = true;
// What OmitWhenEmpty applies to: lists and text.
template <class T>
inline constexpr bool kCanBeEmpty = kIsList<T> || std::is_same_v<T, std::string>;

template <class T>
concept Record = requires { T::fields(); };
// Records declared for the schema engine (the catalog's): every field written, in declaration order.
template <class T>
concept SchemaRecord = core::schemas::RecordType<T>;
template <class T>
concept Word = std::is_enum_v<T> && requires(T v) {
  { to_string(v) } -> std::convertible_to<std::string_view>;
};

// The walk below is instantiated for every field of every record. It writes each value in place through these
// few out-of-line functions, so that a field costs a call or two and no copy of nlohmann's inline code (the
// temporaries, their destruction) that made this file slow to compile.
[[gnu::noinline]] Json& add(Json& object, std::string_view key) { return object[std::string(key)]; }
[[gnu::noinline]] Json& append(Json& array) { return array.emplace_back(); }
[[gnu::noinline]] void make_object(Json& slot) { slot = Json::object(); }
[[gnu::noinline]] void make_array(Json& slot) { slot = Json::array(); }

// ---- the value of one field ----
// Each overload serves whichever record fields have its type today; one without such a field stays, unused.

[[gnu::noinline]] void write(Json& slot, const std::string& v) { slot = v; }
[[gnu::noinline]] void write(Json& slot, std::string_view v) { slot = std::string(v); }
[[gnu::noinline]] void write(Json& slot, bool v) { slot = v; }
[[gnu::noinline]] void write(Json& slot, std::uint64_t v) { slot = v; }
[[gnu::noinline, maybe_unused]] void write(Json& slot, std::int64_t v) { slot = v; }
// Non-finite numbers stay null.
[[gnu::noinline]] void write(Json& slot, double v) {
  if (const auto n = format::json_number(v)) slot = *n;
}
[[gnu::noinline]] void write(Json& slot, float v) {
  if (const auto n = format::json_number(v)) slot = *n;
}
[[gnu::noinline]] void write(Json& slot, const JsonValue& v) { slot = v.get(); }
[[gnu::noinline]] void write(Json& slot, const core::json::Value& v) {
  if (v.is_bool()) {
    slot = v.as_bool();
  } else if (v.is_number()) {
    slot = Json::parse(v.as_number().text);  // its digits, as nlohmann holds a number
  } else if (v.is_string()) {
    slot = v.as_string();
  } else if (v.is_array()) {
    make_array(slot);
    for (const auto& e : v.as_array()) write(append(slot), e);
  } else if (v.is_object()) {
    make_object(slot);
    for (const auto& [k, e] : v.as_object()) write(add(slot, k), e);
  }
}
[[gnu::noinline]] void write(Json& slot, format::Timestamp v) { slot = format::rfc3339_utc(v); }
template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, std::uint64_t> && !std::same_as<I, std::int64_t>)
void write(Json& slot, I v) {
  // Every width as a number, never as a character (u8 included).
  if constexpr (std::is_signed_v<I>) {
    write(slot, static_cast<std::int64_t>(v));
  } else {
    write(slot, static_cast<std::uint64_t>(v));
  }
}
template <Word E>
void write(Json& slot, E v) {
  write(slot, to_string(v));
}
template <class T>
void write(Json& slot, const std::vector<T>& list);
template <class V>
void write(Json& slot, const std::map<std::string, V>& map);
template <Record R>
void write(Json& slot, const R& record);
template <SchemaRecord R>
void write(Json& slot, const R& record);

template <class T>
void write(Json& slot, const std::vector<T>& list) {
  make_array(slot);
  for (const T& v : list) write(append(slot), v);
}

template <class V>
void write(Json& slot, const std::map<std::string, V>& map) {
  make_object(slot);
  for (const auto& [k, v] : map) write(add(slot, k), v);
}

// ---- a record: its fields in order ----

// A rule must suit its member: the absent rules an optional, the empty rule a list or text, and any other
// member Always.
template <class R, class M>
constexpr bool rule_fits(const Field<R, M>& f) {
  if constexpr (kIsOptional<M>) return f.rule == Rule::OmitWhenAbsent || f.rule == Rule::NullWhenAbsent;
  if constexpr (kCanBeEmpty<M>) return f.rule == Rule::Always || f.rule == Rule::OmitWhenEmpty;
  return f.rule == Rule::Always || f.rule == Rule::DefaultWhenMissing;
}
template <class V>
constexpr bool rule_fits(const Constant<V>&) {
  return true;
}

template <class R>
consteval bool fields_fit() {
  return core::apply_fields(
      [](const auto&... f) {
        const std::string_view keys[] = {f.key...};
        for (std::size_t i = 0; i < std::size(keys); ++i) {
          for (std::size_t j = i + 1; j < std::size(keys); ++j) {
            if (keys[i] == keys[j]) return false;  // a key written twice
          }
        }
        return (rule_fits(f) && ...);
      },
      R::fields());
}

template <class R, class M>
void put(Json& out, const R& record, const Field<R, M>& f) {
  const M& v = record.*(f.member);
  if constexpr (kIsOptional<M>) {
    if (v) {
      write(add(out, f.key), *v);
    } else if (f.rule == Rule::NullWhenAbsent) {
      add(out, f.key);  // null
    }
  } else if constexpr (kCanBeEmpty<M>) {
    if (f.rule != Rule::OmitWhenEmpty || !v.empty()) write(add(out, f.key), v);
  } else {
    write(add(out, f.key), v);
  }
}

template <class R, class V>
void put(Json& out, const R&, const Constant<V>& c) {
  write(add(out, c.key), c.value);
}

template <Record R>
void write(Json& slot, const R& record) {
  static_assert(fields_fit<R>(), "a key is declared twice, or a rule does not suit its member");
  make_object(slot);
  core::apply_fields([&](const auto&... f) { (put(slot, record, f), ...); }, R::fields());
}

template <SchemaRecord R>
void write(Json& slot, const R& record) {
  make_object(slot);
  core::schemas::for_each_field<R>([&](const auto& f) {
    const auto& v = record.*(f.member);
    if constexpr (core::schemas::is_std_optional<std::remove_cvref_t<decltype(v)>>::value) {
      if (v) write(add(slot, f.key), *v);
      else add(slot, f.key);  // null, as the engine writes none
    } else {
      write(add(slot, f.key), v);
    }
  });
}

template <Record R>
Json json_of(const R& record) {
  Json out;
  write(out, record);
  return out;
}

// ---- reading a record back by its keys ----

bool read(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
bool read(const Json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}
bool read(const Json& v, double& out) {
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}
// Whole non-negative numbers in range only: 1.5, -1 and 2^32 for a u32 are refused, never truncated.
template <std::unsigned_integral U>
  requires(!std::same_as<U, bool>)
bool read(const Json& v, U& out) {
  std::uint64_t n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(v.get<std::int64_t>());
  } else {
    return false;
  }
  if (n > std::numeric_limits<U>::max()) return false;
  out = static_cast<U>(n);
  return true;
}
template <class V>
bool read(const Json& v, std::map<std::string, V>& out) {
  if (!v.is_object()) return false;
  for (const auto& [k, member] : v.items()) {
    if (!read(member, out[k])) return false;
  }
  return true;
}
template <class T>
bool read(const Json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  return read(v, out.emplace());
}

// Fills the members of `record` named by its keys, except those in `skip`; a missing optional stays absent.
template <Record R>
std::expected<void, Error> read_fields(const Json& object, R& record, std::string_view what,
                                       std::initializer_list<std::string_view> skip) {
  if (!object.is_object()) return std::unexpected(Error(std::string(what) + " is not a JSON object"));
  std::optional<Error> failure;
  const auto one = [&](const auto& f) {
    if constexpr (requires { f.member; }) {
      if (failure || std::find(skip.begin(), skip.end(), f.key) != skip.end()) return;
      using M = std::remove_cvref_t<decltype(record.*(f.member))>;
      const auto it = object.find(std::string(f.key));
      if (it == object.end()) {
        if (!kIsOptional<M>) failure = Error(std::string(what) + " has no \"" + std::string(f.key) + "\"");
        return;
      }
      if (!read(*it, record.*(f.member))) {
        failure = Error(std::string(what) + " has an invalid \"" + std::string(f.key) + "\"");
      }
    }
  };
  core::apply_fields([&](const auto&... f) { (one(f), ...); }, R::fields());
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

std::expected<std::string, Error> dump(const Json& value, OutputMode mode) {
  try {
    return mode == OutputMode::Json ? value.dump(2) : value.dump();
  } catch (const Json::exception& e) {
    return std::unexpected(Error(std::string("failed to serialize the report: ") + e.what()));
  }
}

}  // namespace

// ---- JsonValue ----

JsonValue::JsonValue() : value_(std::make_shared<const Json>()) {}
JsonValue::JsonValue(const Json& value) : value_(std::make_shared<const Json>(value)) {}

std::optional<std::string> JsonValue::compact() const {
  try {
    return value_->dump();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> JsonValue::string_at(std::initializer_list<std::string_view> keys) const {
  const Json* v = value_.get();
  for (std::string_view k : keys) {
    if (!v->is_object()) return std::nullopt;
    const auto it = v->find(std::string(k));
    if (it == v->end()) return std::nullopt;
    v = &*it;
  }
  if (!v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// ---- the records ----

std::expected<CalibrationReport, Error> calibration_report_from(std::string sn, const JsonValue& result) {
  CalibrationReport report;
  report.sn = std::move(sn);
  if (auto r = read_fields(result.get(), report, "tactile calibration result", {"success", "sn"}); !r) {
    return std::unexpected(std::move(r).error());
  }
  return report;
}

std::expected<CalibrationReport, Error> tactile_calibration_report_from_result(std::string sn,
                                                                              const std::optional<std::string>& data) {
  if (!data) return std::unexpected(Error("SDK tactile calibration completed without result data"));
  const auto invalid = [](Error cause) {
    return std::unexpected(Error::caused_by("SDK returned invalid tactile calibration data", std::move(cause)));
  };
  Json parsed;
  try {
    parsed = Json::parse(*data);  // only white space may follow the value
  } catch (const Json::exception& e) {
    return invalid(Error(e.what()));
  }
  auto report = calibration_report_from(std::move(sn), JsonValue(parsed));
  if (!report) return invalid(std::move(report).error());
  return report;
}

template <class R>
std::expected<std::string, Error> json_text(const R& record, OutputMode mode) {
  return dump(json_of(record), mode);
}

template <class R>
JsonValue json_value(const R& record) {
  return JsonValue(json_of(record));
}

namespace {

// The event's JSON in the mode's layout and a newline, flushed at once.
template <class Event>
std::expected<void, Error> print_event(OutputMode mode, const Event& event) {
  auto text = json_text(event, mode);
  if (!text) return std::unexpected(std::move(text).error());
  return console::write_report(*text + "\n");
}

}  // namespace

namespace calibration {

template <class Event>
std::expected<void, Error> emit_event(OutputMode mode, const Event& event) {
  constexpr bool kFinal = !std::is_same_v<Event, ProgressEvent>;
  if (mode == OutputMode::Human || (mode == OutputMode::Json && !kFinal)) return {};
  return print_event(mode, event);
}

}  // namespace calibration

std::expected<void, Error> emit_progress(OutputMode mode, const ProgressEvent& event) {
  if (mode != OutputMode::Jsonl) return {};
  return print_event(mode, event);
}

// Every record that is emitted, or converted to a JSON value, on its own.
#define ZARN_REPORT_RECORD(R)                                                          \
  template std::expected<std::string, Error> json_text<R>(const R&, OutputMode mode); \
  template JsonValue json_value<R>(const R&);

ZARN_REPORT_RECORD(VersionReport)
ZARN_REPORT_RECORD(UpdateReport)
ZARN_REPORT_RECORD(SkillsOnlyReport)
ZARN_REPORT_RECORD(DeviceListReport)
ZARN_REPORT_RECORD(PingReport)
ZARN_REPORT_RECORD(GetReport)
ZARN_REPORT_RECORD(ResourceListReport)
ZARN_REPORT_RECORD(LogDirReport)
ZARN_REPORT_RECORD(CalibrationReport)
ZARN_REPORT_RECORD(UpgradeListReport)
ZARN_REPORT_RECORD(UpgradeCheckReport)
ZARN_REPORT_RECORD(UpgradeReport)
ZARN_REPORT_RECORD(RollbackReport)
ZARN_REPORT_RECORD(LogListReport)
ZARN_REPORT_RECORD(DumpReport)
ZARN_REPORT_RECORD(ExportRenderReport)
ZARN_REPORT_RECORD(HistoryReport)
ZARN_REPORT_RECORD(record::RecordingManifest)
ZARN_REPORT_RECORD(RecordingReport)
ZARN_REPORT_RECORD(ProgressEvent)
ZARN_REPORT_RECORD(ItemListReport)
ZARN_REPORT_RECORD(ItemListRow)
ZARN_REPORT_RECORD(ItemReport)
ZARN_REPORT_RECORD(CheckNode)
ZARN_REPORT_RECORD(ListView)
ZARN_REPORT_RECORD(ActionView)
ZARN_REPORT_RECORD(ExportView)
ZARN_REPORT_RECORD(PreviewView)
ZARN_REPORT_RECORD(ImportView)
ZARN_REPORT_RECORD(ShowView)
ZARN_REPORT_RECORD(calibration::ProgressEvent)
ZARN_REPORT_RECORD(calibration::ResultEvent)
ZARN_REPORT_RECORD(calibration::ErrorEvent)
ZARN_REPORT_RECORD(calibration::CancelledEvent)
ZARN_REPORT_RECORD(VizStartupReport)

#undef ZARN_REPORT_RECORD

template std::expected<void, Error> calibration::emit_event(OutputMode, const calibration::ProgressEvent&);
template std::expected<void, Error> calibration::emit_event(OutputMode, const calibration::ResultEvent&);
template std::expected<void, Error> calibration::emit_event(OutputMode, const calibration::ErrorEvent&);
template std::expected<void, Error> calibration::emit_event(OutputMode, const calibration::CancelledEvent&);

}  // namespace zarn::cli::report
