#pragma once
// The decoded arguments of a frame, kept until display because one argument may be shown by several parameters.

#include <cstdint>
#include <string>
#include <vector>

#include "log/defmt/format.hpp"

namespace zarn::sdk::log::defmt {

struct Value {
  enum class Kind : std::uint8_t { Unsigned, Signed, F32, F64, Bool, Char, Text, Bytes, Formatted, List, Sequence };
  Kind kind = Kind::Unsigned;
  unsigned bits = 0;               // integer width, for two's complement in hex, binary and octal
  unsigned __int128 raw = 0;       // integers: the bits as sent (sign-extended for Signed)
  double real = 0;                 // F32, F64
  char32_t ch = 0;                 // Char
  bool quoted_when_debug = false;  // Text: str and istr are quoted by '?', Debug/Display text is not
  std::string text;
  std::vector<std::uint8_t> bytes;
  const Format* format = nullptr;  // Formatted: the format (variant) the items fill, by argument index
  std::vector<Value> items;        // Formatted arguments, List elements, Sequence parts
};


}  // namespace zarn::sdk::log::defmt
