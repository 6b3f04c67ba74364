/*
 * Filters log records by target and level, then hands them to one lazily built spdlog logger and
 * to every active capture. All state sits in a single registry behind a shared mutex, with an
 * atomic floor that lets enabled refuse most records before locking. write does not call enabled:
 * it lowers the level by the demotions, gives the result to the captures, and only then tests it
 * against the level rules for output. Whatever changes rules, the default level or captures must
 * refresh the floor under the same exclusive lock, or enabled would answer from a stale one.
 */
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/log_demotion.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace zarn::rt::log {

// Shared by the Capture and by each write that copied the pointer, so a write still under way can
// append after the Capture is destroyed.
struct Capture::State {
  mutable std::mutex m;
  std::vector<Record> records;
};

namespace {

struct Registry {
  std::shared_mutex m;
  Level default_level = Level::Info;
  std::vector<std::pair<std::string, Level>> rules;
  std::vector<std::shared_ptr<Capture::State>> captures;
  struct Demoted {
    std::uint64_t id;
    std::vector<std::string> targets;
    Level level;
  };
  // Kept out of the floor: enabled judges a record by its original level, and write lowers it
  // afterwards.
  std::vector<Demoted> demotions;
  std::uint64_t next_demotion = 0;
  std::shared_ptr<spdlog::logger> logger;
  // The lowest level any target admits (Trace while a capture is active): most disabled records
  // are refused here without a lock.
  std::atomic<std::uint8_t> floor{static_cast<std::uint8_t>(Level::Info)};

  void refresh_floor_locked() {
    Level f = default_level;
    for (auto& [t, l] : rules) f = std::min(f, l);
    if (!captures.empty()) f = Level::Trace;
    floor.store(static_cast<std::uint8_t>(f), std::memory_order_relaxed);
  }

  // Whole segments must match: rule "net" covers "net" and "net::tcp" but not "network".
  static bool covers(std::string_view rule, std::string_view target) {
    return target.starts_with(rule) && (target.size() == rule.size() || target.substr(rule.size(), 2) == "::");
  }

  // The level a record is written at: the lowest demotion that covers its target, when below its own.
  Level written_level_locked(std::string_view target, Level level) const {
    for (const auto& d : demotions) {
      // Each match can only lower the level, so the order of demotions is irrelevant: an Error
      // record under demotions to Warn and Debug ends at Debug.
      if (level > d.level && std::ranges::any_of(d.targets, [&](const std::string& t) { return covers(t, target); })) {
        level = d.level;
      }
    }
    return level;
  }

  // The rule of the longest target prefix ending at a "::" boundary.
  Level level_for_locked(std::string_view target) const {
    Level best = default_level;
    std::size_t best_len = 0;
    for (auto& [t, l] : rules) {
      if (t.size() < best_len || !target.starts_with(t)) continue;
      if (target.size() != t.size() && target.substr(t.size(), 2) != "::") continue;
      best = l;
      // One more than the length, so a later rule must be strictly longer to win: after "a::b"
      // (length 4, best_len 5), "a" is skipped and "a::b::c" (length 7) is taken.
      best_len = t.size() + 1;
    }
    return best;
  }

  spdlog::logger& out_locked() {
    if (!logger) {
      logger = std::make_shared<spdlog::logger>("zarn", std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
      logger->set_pattern(std::string(kLinePattern), spdlog::pattern_time_type::utc);
      logger->set_level(spdlog::level::trace);
    }
    return *logger;
  }
};

Registry& registry() {
  static auto* r = new Registry;  // used until the very end of the process
  return *r;
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
  }
  return spdlog::level::off;
}

}  // namespace

std::string_view to_string(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  return "OFF";
}

bool enabled(std::string_view target, Level level) {
  auto& r = registry();
  if (level == Level::Off || static_cast<std::uint8_t>(level) < r.floor.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(r.m);
  // A capture takes records of every level but Off, even ones the rules would refuse.
  return !r.captures.empty() || level >= r.level_for_locked(target);
}

void write(std::string_view target, Level level, std::string_view message) {
  auto& r = registry();
  bool out;
  std::vector<std::shared_ptr<Capture::State>> captures;
  {
    std::shared_lock lock(r.m);
    level = r.written_level_locked(target, level);
    // Tested with the lowered level, so a demoted record can fall below its target's rule and
    // reach just the captures.
    out = level >= r.level_for_locked(target) && level != Level::Off;
    captures = r.captures;
  }
  for (auto& c : captures) {
    std::lock_guard lock(c->m);
    c->records.push_back(Record{level, std::string(target), std::string(message)});
  }
  if (!out) return;
  std::unique_lock lock(r.m);
  auto& logger = r.out_locked();
  lock.unlock();
  logger.log(to_spdlog(level), "{}: {}", target, message);
}

void set_default_level(Level level) {
  auto& r = registry();
  std::unique_lock lock(r.m);
  r.default_level = level;
  r.refresh_floor_locked();
}

// Serves code that logs through spdlog's own default logger; set_level and set_sink have no effect
// on it, since it is not in the registry.
void adopt_default_logger(Level level) {
  auto logger = std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
  logger->set_level(to_spdlog(level));
  spdlog::set_default_logger(std::move(logger));
}

void set_level(std::string_view target, Level level) {
  auto& r = registry();
  std::unique_lock lock(r.m);
  auto it = std::find_if(r.rules.begin(), r.rules.end(), [&](auto& p) { return p.first == target; });
  if (it != r.rules.end()) {
    it->second = level;
  } else {
    r.rules.emplace_back(std::string(target), level);
  }
  r.refresh_floor_locked();
}

void reset_levels() {
  auto& r = registry();
  std::unique_lock lock(r.m);
  r.rules.clear();
  r.default_level = Level::Info;
  r.refresh_floor_locked();
}

void set_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto& r = registry();
  std::unique_lock lock(r.m);
  auto& logger = r.out_locked();
  logger.sinks().clear();
  logger.sinks().push_back(sink ? std::move(sink) : std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
}

void flush() {
  auto& r = registry();
  std::unique_lock lock(r.m);
  if (r.logger) r.logger->flush();
}

Capture::Capture() : st_(std::make_shared<State>()) {
  auto& r = registry();
  std::unique_lock lock(r.m);
  r.captures.push_back(st_);
  r.refresh_floor_locked();
}

Capture::~Capture() {
  auto& r = registry();
  std::unique_lock lock(r.m);
  // Compared by pointer, so only this capture goes; the floor stays at Trace while another is
  // left.
  std::erase(r.captures, st_);
  r.refresh_floor_locked();
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(st_->m);
  return st_->records;
}

// Level and target must be equal, with no prefix matching, and an empty text matches every
// message. The level is the one after demotion.
std::size_t Capture::count(Level level, std::string_view target, std::string_view text) const {
  std::lock_guard lock(st_->m);
  return static_cast<std::size_t>(std::count_if(st_->records.begin(), st_->records.end(), [&](const Record& r) {
    return r.level == level && r.target == target && r.message.find(text) != std::string::npos;
  }));
}

bool Capture::contains(Level level, std::string_view target, std::string_view text) const {
  return count(level, target, text) > 0;
}

Demotion::Demotion(std::vector<std::string> targets, Level level) {
  auto& r = registry();
  std::unique_lock lock(r.m);
  id_ = r.next_demotion++;
  r.demotions.push_back({id_, std::move(targets), level});
}

Demotion::~Demotion() {
  auto& r = registry();
  std::unique_lock lock(r.m);
  // By id, as two demotions may have the same targets and level, and ending one must leave the
  // other.
  std::erase_if(r.demotions, [this](const Registry::Demoted& d) { return d.id == id_; });
}

void Capture::clear() {
  std::lock_guard lock(st_->m);
  st_->records.clear();
}

}  // namespace zarn::rt::log
