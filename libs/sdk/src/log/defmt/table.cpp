#include <algorithm>
#include <charconv>
#include <map>

#include "log/defmt/table_impl.hpp"

namespace zarn::sdk::log::defmt {
namespace {

struct TagName {
  std::string_view name;
  Tag tag;
};

constexpr TagName kTags[] = {
    {"defmt_trace", Tag::Trace},   {"defmt_debug", Tag::Debug},       {"defmt_info", Tag::Info},
    {"defmt_warn", Tag::Warn},     {"defmt_error", Tag::Error},       {"defmt_println", Tag::Println},
    {"defmt_prim", Tag::Prim},     {"defmt_derived", Tag::Derived},   {"defmt_write", Tag::Write},
    {"defmt_str", Tag::Str},       {"defmt_bitflags", Tag::Bitflags}, {"defmt_bitflags_value", Tag::BitflagsValue},
    {"defmt_timestamp", Tag::Timestamp},
};

std::vector<std::optional<Format>> parse_variants(std::string_view data) {
  std::vector<std::optional<Format>> variants;
  if (data.find('|') == std::string_view::npos) return variants;
  std::size_t start = 0;
  for (;;) {
    const auto bar = data.find('|', start);
    variants.push_back(parse_format(data.substr(start, bar == std::string_view::npos ? bar : bar - start)));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return variants;
}

// "NAME::IDX::FLAG" (older: "NAME::FLAG") of one bitflags value.
bool add_flag(Table::Impl& impl, const Entry& e) {
  const auto first = e.data.find("::");
  if (first == std::string::npos) return false;
  const std::string name = e.data.substr(0, first);
  std::string rest = e.data.substr(first + 2);
  std::string key = name + "@" + e.package + "@" + e.disambiguator;
  if (!e.crate_name.empty()) key += "@" + e.crate_name;
  auto& flags = impl.bitflags[key];
  Flag flag;
  flag.value = e.flag_value;
  if (const auto second = rest.find("::"); second != std::string::npos) {
    std::uint64_t order = 0;
    const auto* begin = rest.data();
    const auto [ptr, ec] = std::from_chars(begin, begin + second, order);
    if (ec != std::errc{} || ptr != begin + second) return false;
    flag.order = order;
    flag.name = rest.substr(second + 2);
  } else {
    flag.order = flags.size();
    flag.name = rest;
  }
  flags.push_back(std::move(flag));
  return true;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::optional<Tag> tag_from_name(std::string_view name) {
  for (const auto& t : kTags) {
    if (t.name == name) return t.tag;
  }
  return std::nullopt;
}

std::optional<Level> level_of(Tag tag) {
  switch (tag) {
    case Tag::Trace: return Level::Trace;
    case Tag::Debug: return Level::Debug;
    case Tag::Info: return Level::Info;
    case Tag::Warn: return Level::Warn;
    case Tag::Error: return Level::Error;
    default: return std::nullopt;
  }
}

std::expected<Table, std::string> Table::create(Encoding encoding, std::vector<Entry> entries) {
  auto impl = std::make_shared<Impl>();
  impl->encoding = encoding;
  std::map<std::uint16_t, int> uses;
  for (const auto& e : entries) {
    if (e.tag != Tag::BitflagsValue) ++uses[e.index];
  }
  for (auto& e : entries) {
    if (e.tag == Tag::BitflagsValue) {
      if (!add_flag(*impl, e)) return std::unexpected("malformed bitflags value \"" + e.data + "\"");
      continue;
    }
    if (e.tag == Tag::Timestamp) {
      if (impl->has_timestamp) return std::unexpected(std::string("more than one defmt timestamp entry"));
      impl->has_timestamp = true;
      impl->timestamp = parse_format(e.data);
    }
    // Two strings claiming one index cannot be told apart on the wire: neither is trusted.
    if (uses[e.index] > 1) continue;
    ParsedEntry parsed;
    parsed.tag = e.tag;
    parsed.whole = parse_format(e.data);
    parsed.variants = parse_variants(e.data);
    parsed.data = std::move(e.data);
    impl->entries.emplace(e.index, std::move(parsed));
  }
  for (auto& [key, flags] : impl->bitflags) {
    std::stable_sort(flags.begin(), flags.end(), [](const Flag& a, const Flag& b) { return a.order < b.order; });
  }
  return Table(std::move(impl));
}

Encoding Table::encoding() const { return impl_->encoding; }

}  // namespace zarn::sdk::log::defmt
