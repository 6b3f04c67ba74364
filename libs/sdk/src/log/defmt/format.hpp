#pragma once
// defmt format strings: "{" [index] ["=" type] [":" hint] "}", with "{{" and "}}" for literal braces.
// Parsed once when the table is loaded; decoding and display walk the parsed form.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::sdk::log::defmt {

enum class Type : std::uint8_t {
  U8, U16, U32, U64, U128, Usize,
  I8, I16, I32, I64, I128, Isize,
  F32, F64, Bool, Char, Str, Istr,
  U8Slice, U8Array,
  Format, FormatSlice, FormatArray,
  Bitfield,
  Debug, Display, FormatSequence,
};

struct Hint {
  enum class Kind : std::uint8_t { Plain, Hex, Binary, Octal, Ascii, Debug, Seconds, Bitflags };
  Kind kind = Kind::Plain;
  bool upper = false;      // X
  bool alternate = false;  // #: 0x / 0b / 0o prefix
  bool zero_pad = false;
  unsigned width = 0;
  unsigned decimals = 0;     // Seconds: 6 for us, 3 for ms
  std::string bitflags_key;  // Bitflags: "NAME@PACKAGE@DISAMBIGUATOR[@CRATE]"
};

struct Param {
  unsigned index = 0;
  Type type = Type::Format;
  std::size_t length = 0;  // [u8; N], [?; N]
  unsigned bit_start = 0;  // M..N bitfield, end exclusive
  unsigned bit_end = 0;
  std::optional<Hint> hint;
};

// What is read from the wire for one argument index: every parameter of that index shares it.
struct Slot {
  Type type = Type::Format;
  std::size_t length = 0;
  unsigned bit_start = 0;  // bitfields: the union of the index's ranges
  unsigned bit_end = 0;
};

struct Piece {
  std::string literal;
  int param = -1;  // index into Format::params, or -1 for a literal
};

struct Format {
  std::vector<Piece> pieces;
  std::vector<Param> params;
  std::vector<Slot> slots;  // by argument index, 0..max
};

// Nothing when the text is not a valid format string.
std::optional<Format> parse_format(std::string_view text);
// An unknown hint is accepted and shown as plain.
Hint parse_hint(std::string_view text);

}  // namespace zarn::sdk::log::defmt
