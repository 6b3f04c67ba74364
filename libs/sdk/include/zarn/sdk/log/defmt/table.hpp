#pragma once
// The defmt string table of one firmware build: every format string and interned literal, keyed by the 16-bit
// index that log frames carry, plus the stream encoding and the timestamp format.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::sdk::log::defmt {

enum class Encoding : std::uint8_t { Raw, Rzcobs };

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

enum class Tag : std::uint8_t {
  Trace, Debug, Info, Warn, Error, Println,
  Prim, Derived, Write, Str, Bitflags, BitflagsValue, Timestamp,
};

// "defmt_info" gives Info; a tag of another kind is custom and gives nothing.
std::optional<Tag> tag_from_name(std::string_view name);

struct Entry {
  std::uint16_t index = 0;
  Tag tag = Tag::Prim;
  std::string data;  // the format string, or for a bitflags value "NAME::IDX::FLAG"
  std::string package;
  std::string disambiguator;
  std::string crate_name;          // empty before wire version 4
  unsigned __int128 flag_value = 0;  // bitflags values only
};

class Table {
 public:
  struct Impl;

  // Entries that share an index are dropped, both of them. More than one timestamp entry is an error.
  // An entry whose format string does not parse stays, and makes every frame that reaches it malformed.
  static std::expected<Table, std::string> create(Encoding encoding, std::vector<Entry> entries);

  // Reads the table from an ELF image's symbols. Nothing when the image does not use defmt; the error text
  // names what is wrong with the ELF or its defmt data.
  static std::expected<std::optional<Table>, std::string> from_elf(std::span<const std::uint8_t> image);

  Encoding encoding() const;
  const Impl& impl() const { return *impl_; }

 private:
  explicit Table(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace zarn::sdk::log::defmt
