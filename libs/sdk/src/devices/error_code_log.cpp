// What the glove and ZH2 error-code logs share: the texts, the diff of active codes and the emitters.
#include "devices/error_code_log.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>

#include <fmt/format.h>

namespace zarn::sdk::error_codes {
namespace {

namespace log = rt::log;
using K = ErrorEvent::Kind;

// Turns device error codes into readable labels and log lines, and works out which codes appeared
// or cleared between two reports. A CodePair holds the component first and the code second, and
// the family selects the lookup tables. emit_error_events writes a detailed line per event, while
// summarize_error_events merges events with the same state and code into one terminal line. Both
// take their wording from texts_of and leave out test codes. Nothing here keeps state between
// calls, so the caller holds the active set.
constexpr std::array<std::string_view, 5> kFingers = {"thumb", "index", "middle", "ring", "pinky"};
constexpr std::array<std::string_view, 5> kThumbJoints = {"cmc_flex", "cmc_abd", "mcp", "ip", "tip_tactile"};
constexpr std::array<std::string_view, 5> kFingerJoints = {"mcp_flex", "mcp_abd", "pip", "dip", "tip_tactile"};

// The defaults are the wording for a code without a table row. Because test defaults to false,
// unknown codes are still logged. The views own nothing, so the text they point to must outlive
// them.
struct CodeTexts {
  std::string_view name = "Unknown";
  std::string_view title = "Unknown device fault code";
  std::string_view description = "Cause information is unavailable";
  std::string_view action = "Update the SDK, or contact technical support with this code";
  std::string_view policy = "Unknown";
  bool known = false;
  bool test = false;
};

CodeTexts texts_of(Family family, std::uint16_t code) {
  CodeTexts t;
  if (const auto* info = code_info(family, code)) {
    // The values are matched to the fields of CodeTexts by position. Reordering the text fields
    // there would still compile but print texts under the wrong labels.
    t = {info->name, info->title_en, info->description_en, info->action_en, info->clear_policy, true, info->is_test};
  }
  return t;
}

bool is_test_code(Family family, std::uint16_t code) { return texts_of(family, code).test; }

std::string active_line(Family family, std::string_view sn, std::string_view state, CodePair p) {
  const auto t = texts_of(family, p.second);
  // The labels differ from the field names: desc= takes the title, cause= the description and
  // resolution= the action.
  return fmt::format("{} {} state={} error={}({}) component_id={} desc={} cause={} resolution={} clear_policy={}", sn,
                     component_label(family, p.first), state, format_error_text(family, p.first, p.second), t.name,
                     p.first, t.title, t.description, t.action, t.policy);
}

std::string history_line(Family family, std::string_view sn, const core::schemas::HmsErrorHistoryEntry& h) {
  const auto t = texts_of(family, h.code);
  return fmt::format(
      "{} {} state=history error={}({}) component_id={} active={} count={} first_active={} last_active={} "
      "last_cleared={}",
      sn, component_label(family, h.component_id), format_error_text(family, h.component_id, h.code), t.name,
      h.component_id, h.active, h.count, format_error_time(h.first_active_us), format_error_time(h.last_active_us),
      h.last_cleared_us == 0 ? std::string("none") : format_error_time(h.last_cleared_us));
}

// Takes the list by value so that it can be sorted without touching the caller's. Sorting comes
// first because std::unique drops only neighbouring duplicates: 3, 1, 3 becomes 1, 3.
std::string grouped(Family family, std::vector<std::uint8_t> components, std::uint16_t code) {
  std::ranges::sort(components);
  components.erase(std::unique(components.begin(), components.end()), components.end());
  return format_grouped_error_code(family, components, code);
}

}  // namespace

std::string format_error_text(Family family, std::uint8_t component, std::uint16_t code) {
  // The family and the code are hexadecimal but the component is decimal: component 12 with code
  // 0x1A ends in "-12-001A".
  return fmt::format("{:02X}-{:02}-{:04X}", static_cast<std::uint8_t>(family), component, code);
}

// Components are joined in the order given, so 3 and 12 become "03/12". Callers sort and remove
// duplicates beforehand.
std::string format_grouped_error_code(Family family, std::span<const std::uint8_t> components, std::uint16_t code) {
  std::string ids;
  for (std::size_t i = 0; i < components.size(); ++i) ids += fmt::format("{}{:02}", i ? "/" : "", components[i]);
  return fmt::format("E-{:02X}-{}-{:04X}", static_cast<std::uint8_t>(family), ids, code);
}

std::string format_error_time(std::uint64_t us) {
  // Values below 10^15 microseconds, about 31.7 years, are taken as time since boot, and larger
  // ones as Unix time. For example, 12345678 gives "uptime+12.345s", with the remaining
  // microseconds cut off.
  if (us < 1'000'000'000'000'000ull) return fmt::format("uptime+{}.{:03}s", us / 1'000'000, us / 1000 % 1000);
  // From 2^63 on, the cast to a signed integer below would turn negative, so the raw number is
  // printed.
  if (us >= (1ull << 63)) return fmt::format("{}us", us);
  using namespace std::chrono;
  const sys_time<milliseconds> t{duration_cast<milliseconds>(microseconds(static_cast<std::int64_t>(us)))};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  // The layout has room for a four-digit year, so later dates also fall back to raw microseconds.
  if (!ymd.ok() || static_cast<int>(ymd.year()) > 9999) return fmt::format("{}us", us);
  const hh_mm_ss hms{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

std::string glove_component_label(std::uint8_t id) {
  if (const auto* c = core::glove_hms_component_info(id)) return std::string(c->name);
  return fmt::format("MODULE_{}", id);
}

std::string glove_component_description(std::uint8_t id) {
  if (const auto* c = core::glove_hms_component_info(id)) return std::string(c->description);
  return fmt::format("Module {}", id);
}

// Nodes 1 to 25 are five fingers of five joints each. Fingers count from 0 and joints from 1, so
// node 7 gives 6 / 5 = 1 and 6 % 5 + 1 = 2, which is "F1S2".
std::string hand2_node_label(std::uint8_t node) {
  if (node == 0) return "SBOARD";
  if (node <= 25) return fmt::format("F{}S{}", (node - 1) / 5, (node - 1) % 5 + 1);
  return fmt::format("NODE_{}", node);
}

std::string hand2_node_description(std::uint8_t node) {
  // Node 0 and nodes above 25 must return before the index arithmetic: 0 would give a negative
  // remainder, and 26 would give finger 5, past the end of kFingers.
  if (node == 0) return "sboard";
  if (node > 25) return fmt::format("node_{} (NODE_{})", node, node);
  const std::size_t f = (node - 1) / 5, j = (node - 1) % 5;
  // The thumb has its own joint names. Node 7 reads "index_mcp_abd (F1S2)", while node 2, the same
  // joint position on the thumb, reads "thumb_cmc_abd (F0S2)".
  return fmt::format("{}_{} ({})", kFingers[f], (f == 0 ? kThumbJoints : kFingerJoints)[j], hand2_node_label(node));
}

std::string component_label(Family family, std::uint8_t id) {
  return family == Family::Glove ? glove_component_label(id) : hand2_node_label(id);
}

std::string component_description(Family family, std::uint8_t id) {
  return family == Family::Glove ? glove_component_description(id) : hand2_node_description(id);
}

const core::HmsCodeInfo* code_info(Family family, std::uint16_t code) {
  return family == Family::Glove ? core::glove_hms_code_info(code) : core::hand_hms_code_info(code);
}

// Only the exact severity "Warning" lowers the level. A code without a table row arrives as null
// and counts as an error.
log::Level code_level(const core::HmsCodeInfo* info) {
  return info && info->severity == "Warning" ? log::Level::Warn : log::Level::Error;
}

// Compares the previous active set with a new report. Changes list cleared codes (false) before
// new ones (true). The returned active set is meant as the input of the next comparison, since it
// also carries codes whose state the report leaves open.
ActiveDiff diff_active_codes(const ActiveSet& active, std::span<const CodePair> pairs, bool truncation,
                             std::size_t bound) {
  ActiveDiff out;
  std::optional<CodePair> last;
  // A report that reaches the bound may have been cut short, so its last pair marks where
  // knowledge ends. This relies on pairs arriving by descending code and, within a code, by
  // ascending component.
  if (truncation && !pairs.empty() && pairs.size() >= bound) last = pairs.back();
  for (const auto& p : pairs) {
    // Code 0 marks an entry without an error and never becomes active.
    if (p.second != 0) out.active.insert(p);
  }
  for (const auto& p : active) {
    if (out.active.contains(p)) continue;
    // With a bound of 2 and a report of (1, 0x30), (2, 0x20), an earlier (3, 0x20) sorts after the
    // last pair and stays active. An earlier (1, 0x40) would have been listed before it, so it
    // counts as cleared.
    if (last && (p.second < last->second || (p.second == last->second && p.first > last->first))) {
      out.active.insert(p);  // beyond the cut: not known to be cleared
      continue;
    }
    out.changes.push_back({false, p});
  }
  // Keeps a pair that is listed twice from being announced twice. out.active cannot serve for
  // this, as it already holds every nonzero pair of the report.
  ActiveSet reported;
  for (const auto& p : pairs) {
    if (p.second == 0 || active.contains(p) || !reported.insert(p).second) continue;
    out.changes.push_back({true, p});
  }
  return out;
}

std::vector<ErrorEvent> glove_history_events(const core::schemas::HmsErrorHistory& history) {
  std::vector<ErrorEvent> out;
  for (const auto& e : history.entries) {
    if (e.code == 0) continue;
    ErrorEvent ev{.kind = K::HistoryEntry, .pair = {e.component_id, e.code}};
    ev.history = e;
    out.push_back(ev);
  }
  // The overflow count has no component or code of its own, so it follows the entries as one
  // separate event.
  if (history.overflow != 0) out.push_back({.kind = K::HistoryFull, .count = history.overflow});
  return out;
}

// Writes the events in the order given. The first argument of emit_error_code_line selects the
// file-only log target for the kinds that have a code. The others, which summarize_error_events
// ignores, go to the general target.
void emit_error_events(Family family, std::string_view sn, std::span<const ErrorEvent> events) {
  for (const auto& e : events) {
    // Only these kinds are checked for test codes, because the remaining ones report times or
    // counts and their pair carries no meaning.
    if ((e.kind == K::HistoryEntry || e.kind == K::Activated || e.kind == K::Cleared || e.kind == K::BeforePowerOff) &&
        is_test_code(family, e.pair.second)) {
      continue;
    }
    const auto level_of = [&] { return code_level(code_info(family, e.pair.second)); };
    switch (e.kind) {
      case K::Attached:
        if (family == Family::Glove) {
          emit_error_code_line(false, log::Level::Info,
                               fmt::format("{} error-code stream attached power_on_s={} fault_free_sec={} last_fall_s={}",
                                           sn, e.power_on_s, e.fault_free_sec, e.last_fall_s));
        } else {
          emit_error_code_line(false, log::Level::Info,
                               fmt::format("{} error-code stream attached power_on_total_s={} power_on_s={} "
                                           "fault_free_sec={} fault_rising={} last_fall_s={}",
                                           sn, e.power_on_total_s, e.power_on_s, e.fault_free_sec, e.fault_rising,
                                           e.last_fall_s));
        }
        break;
      // History is logged at Info whatever the severity of the code, since it retells earlier
      // activations.
      case K::HistoryEntry: emit_error_code_line(true, log::Level::Info, history_line(family, sn, e.history)); break;
      case K::Activated: emit_error_code_line(true, level_of(), active_line(family, sn, "active", e.pair)); break;
      case K::BeforePowerOff:
        emit_error_code_line(true, level_of(), active_line(family, sn, "active_before_power_off", e.pair));
        break;
      case K::Cleared:
        emit_error_code_line(true, log::Level::Info,
                             fmt::format("{} {} state=cleared error={}({}) component_id={}", sn,
                                         component_label(family, e.pair.first),
                                         format_error_text(family, e.pair.first, e.pair.second),
                                         texts_of(family, e.pair.second).name, e.pair.first));
        break;
      case K::HistoryFull:
        emit_error_code_line(false, log::Level::Warn,
                             fmt::format("{} error history full, {} activations of further codes were not summarized",
                                         sn, e.count));
        break;
      case K::TableFull:
        emit_error_code_line(
            false, log::Level::Warn,
            fmt::format("{} {} error activations in the last second were not recorded, device error table full", sn,
                        e.count));
        break;
      case K::Missed:
        emit_error_code_line(false, log::Level::Warn,
                             fmt::format("{} {} more error activations in the last second were not listed", sn, e.count));
        break;
      case K::BeforePowerOffMissed:
        emit_error_code_line(
            false, log::Level::Warn,
            fmt::format("{} {} more codes were active before power-off but could not be kept", sn, e.count));
        break;
    }
  }
}

// Builds one group per state and code, in order of first appearance. A code that is active on one
// component and cleared on another therefore gives two lines.
void summarize_error_events(Family family, std::string_view sn, std::span<const ErrorEvent> events) {
  enum class State { Active, Cleared, BeforePowerOff, Earlier };
  struct Group {
    State state;
    std::uint16_t code;
    std::vector<std::uint8_t> components;
  };
  std::vector<Group> groups;
  for (const auto& e : events) {
    std::optional<State> state;
    if (e.kind == K::Activated) state = State::Active;
    if (e.kind == K::Cleared) state = State::Cleared;
    if (e.kind == K::BeforePowerOff) state = State::BeforePowerOff;
    // A history entry that is still active gets no state and is skipped. Only entries that have
    // since cleared are told as earlier ones.
    if (e.kind == K::HistoryEntry && !e.history.active) state = State::Earlier;
    if (!state || is_test_code(family, e.pair.second)) continue;
    auto it = std::ranges::find_if(groups, [&](const Group& g) { return g.state == *state && g.code == e.pair.second; });
    // Inserting may move the vector's storage, so the iterator is taken from the result of insert.
    if (it == groups.end()) it = groups.insert(groups.end(), Group{*state, e.pair.second, {}});
    it->components.push_back(e.pair.first);
  }
  for (auto& g : groups) {
    // Sorting and removing duplicates puts labels and code in the same order, and a component that
    // raised the code twice is named once.
    std::ranges::sort(g.components);
    g.components.erase(std::unique(g.components.begin(), g.components.end()), g.components.end());
    std::string labels;
    for (std::size_t i = 0; i < g.components.size(); ++i) {
      labels += (i ? ", " : "") + component_description(family, g.components[i]);
    }
    const auto t = texts_of(family, g.code);
    // The fallback action lacks a closing full stop, so one is added. Table texts are used
    // unchanged.
    const std::string action = t.known ? std::string(t.action) : std::string(t.action) + ".";
    const std::string code = format_grouped_error_code(family, g.components, g.code);
    const auto level = code_level(code_info(family, g.code));
    switch (g.state) {
      case State::Active:
        // The tripled braces print literal braces around the labels, as in "{index_mcp_abd
        // (F1S2)}".
        log::log(level, kTerminalOnlyTarget, "{} {{{}}} {} ({}). {}", sn, labels, t.title, code, action);
        break;
      case State::Cleared:
        log::info(kTerminalOnlyTarget, "{} {{{}}} {} cleared ({}).", sn, labels, t.title, code);
        break;
      case State::BeforePowerOff:
        log::log(level, kTerminalOnlyTarget, "{} {{{}}} {} was active before the last power-off ({}). {}", sn, labels,
                 t.title, code, action);
        break;
      case State::Earlier:
        log::info(kTerminalOnlyTarget, "{} {{{}}} {}, earlier this power cycle and since cleared ({}).", sn, labels,
                  t.title, code);
        break;
    }
  }
}

// Logs all remaining codes on a single line, grouped by code with the highest first. If only test
// codes or zeros remain, nothing is logged.
void log_still_active(Family family, std::string_view sn, const ActiveSet& active) {
  std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> groups;
  for (const auto& [component, code] : active) {
    if (code == 0 || is_test_code(family, code)) continue;
    auto it = std::ranges::find_if(groups, [code](const auto& g) { return g.first == code; });
    if (it == groups.end()) it = groups.insert(groups.end(), {code, {}});
    it->second.push_back(component);
  }
  if (groups.empty()) return;
  std::ranges::stable_sort(groups, [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string text;
  bool error = false;
  for (const auto& [code, components] : groups) {
    if (!text.empty()) text += ", ";
    text += grouped(family, components, code) + " " + std::string(texts_of(family, code).name);
    // One code of level Error, which includes unknown codes, raises the whole line to Error.
    // Otherwise it is a warning.
    error = error || code_level(code_info(family, code)) == log::Level::Error;
  }
  log::log(error ? log::Level::Error : log::Level::Warn, kTarget, "{} still active: {}", sn, text);
}

// The result matches the input one for one, with order and duplicates kept. Unknown ids get a
// generic name and are not dropped.
std::vector<std::string> bytes_to_glove_component_names(std::span<const std::uint8_t> components) {
  std::vector<std::string> out;
  for (auto c : components) out.push_back(glove_component_description(c));
  return out;
}

std::vector<std::string> bytes_to_hand_component_names(std::span<const std::uint8_t> components) {
  std::vector<std::string> out;
  for (auto c : components) out.push_back(hand2_node_description(c));
  return out;
}

}  // namespace zarn::sdk::error_codes
