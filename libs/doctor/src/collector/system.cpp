/*
 * Reads facts about the operating system, processor, memory, uptime and machine identity from
 * small text files and uname. The file paths come from a parameter, so the same parsing can run on
 * other files. Each source is independent: one that cannot be read leaves its facts unset and no
 * error is reported. The helpers take the whole text of a file and fill in only what they find.
 */
#include "zarn/doctor/collector/system.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "diagnosis/text.hpp"

namespace zarn::doctor {
namespace {

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  // Reads to the end of the stream instead of asking for the size, which /proc files report as 0.
  // An empty file gives an empty string, because only the input stream is checked afterwards.
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// "KEY=value" of os-release, its quotes removed; none when absent or empty.
std::optional<std::string> os_release_value(const std::string& text, std::string_view key) {
  std::optional<std::string> out;
  for_each_line(text, [&](std::string_view line) {
    // The "=" must follow the key directly, so a longer key that merely begins with this one does
    // not match.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') return true;
    std::string_view v = trim(line.substr(key.size() + 1));
    // Removes one matching pair of quotes. The length check keeps a lone quote from being taken as
    // both ends; escapes inside are left as they are.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    if (!v.empty()) out = std::string(v);
    // Goes on while nothing is found, so a later line can still supply a value that an earlier one
    // left empty.
    return !out;
  });
  return out;
}

// The value of "key : value" lines of /proc files.
std::optional<std::string_view> proc_value(std::string_view line, std::string_view key) {
  const auto colon = line.find(':');
  // Splits at the first colon, so later colons stay in the value. The whole trimmed key is
  // compared, which keeps "model" apart from "model name".
  if (colon == std::string_view::npos || trim(line.substr(0, colon)) != key) return std::nullopt;
  return trim(line.substr(colon + 1));
}

// Stops at the first character that is not a digit: "16384 kB" gives 16384 and "1234.56" gives
// 1234. Leading spaces are not skipped and give none.
std::optional<std::uint64_t> leading_u64(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{}) return std::nullopt;
  return v;
}

void read_cpuinfo(const std::string& text, SystemFacts& facts) {
  // Physical cores: distinct (physical id, core id) pairs; hosts that list neither have no count.
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical;
  for_each_line(text, [&](std::string_view line) {
    if (auto v = proc_value(line, "model name"); v && !facts.cpu_model && !v->empty()) facts.cpu_model = std::string(*v);
    // Remembered for the "core id" line that follows in the same processor block. Threads of one
    // core repeat the pair, so two packages of four cores with two threads each list 16 blocks but
    // give 8 pairs.
    if (auto v = proc_value(line, "physical id")) physical = std::string(*v);
    if (auto v = proc_value(line, "core id")) cores.emplace(physical, std::string(*v));
    return true;
  });
  if (!cores.empty()) facts.physical_core_count = cores.size();
}

void read_meminfo(const std::string& text, SystemFacts& facts) {
  for_each_line(text, [&](std::string_view line) {
    // The kernel counts in units of 1024 bytes, so "16384 kB" becomes 16777216. A line whose
    // number cannot be read sets 0, while a missing line leaves the field untouched.
    if (auto v = proc_value(line, "MemTotal")) facts.total_memory_bytes = leading_u64(*v).value_or(0) * 1024;
    if (auto v = proc_value(line, "MemAvailable")) facts.available_memory_bytes = leading_u64(*v).value_or(0) * 1024;
    return true;
  });
}

std::optional<std::string> machine_id(const SystemFactFiles& files) {
  for (const auto& path : {files.dbus_machine_id, files.machine_id}) {
    if (auto text = read_whole(path)) {
      // A file that exists but is blank does not end the search; the next path is tried.
      if (const auto id = trim(*text); !id.empty()) return std::string(id);
    }
  }
  return std::nullopt;
}

std::optional<std::string> non_empty(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::string(text);
}

}  // namespace

SystemFacts collect_system_facts() { return collect_system_facts(SystemFactFiles{}); }

SystemFacts collect_system_facts(const SystemFactFiles& files) {
  SystemFacts facts;
  if (auto text = read_whole(files.os_release)) {
    facts.os_name = os_release_value(*text, "NAME");
    facts.os_version = os_release_value(*text, "VERSION_ID");
  }
  utsname u{};
  // If the call fails, kernel version, architecture and host name keep their defaults.
  if (::uname(&u) == 0) {
    facts.kernel_version = non_empty(u.release);
    facts.architecture = u.machine;
    facts.host_name = non_empty(u.nodename);
  }
  if (auto text = read_whole(files.cpuinfo)) read_cpuinfo(*text, facts);
  if (auto text = read_whole(files.meminfo)) read_meminfo(*text, facts);
  if (auto text = read_whole(files.uptime)) facts.uptime_seconds = leading_u64(*text).value_or(0);
  facts.machine_id = machine_id(files);
  return facts;
}

}  // namespace zarn::doctor
