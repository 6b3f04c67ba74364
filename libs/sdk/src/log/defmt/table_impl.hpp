#pragma once

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "log/defmt/format.hpp"
#include "zarn/sdk/log/defmt/table.hpp"

namespace zarn::sdk::log::defmt {

struct ParsedEntry {
  Tag tag = Tag::Prim;
  std::string data;
  std::optional<Format> whole;
  // When reached as a nested Format value and the text holds '|': one per enum variant, chosen by a discriminant.
  std::vector<std::optional<Format>> variants;
};

struct Flag {
  std::uint64_t order = 0;
  std::string name;
  unsigned __int128 value = 0;
};

struct Table::Impl {
  Encoding encoding = Encoding::Rzcobs;
  std::unordered_map<std::uint16_t, ParsedEntry> entries;
  std::optional<Format> timestamp;  // parsed; an unparsable one makes every frame malformed
  bool has_timestamp = false;
  std::map<std::string, std::vector<Flag>, std::less<>> bitflags;  // by "NAME@PACKAGE@DISAMBIGUATOR[@CRATE]"

  const ParsedEntry* find(std::uint16_t index) const {
    const auto it = entries.find(index);
    return it == entries.end() ? nullptr : &it->second;
  }
};

std::optional<Level> level_of(Tag tag);

}  // namespace zarn::sdk::log::defmt
