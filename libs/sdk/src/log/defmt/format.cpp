/*
 * Parses defmt format strings and their display hints into the form that decoding and rendering
 * walk. parse_format scans the text once, collecting literal pieces and parameters, and hands
 * types to parse_type and hints to parse_hint. After the scan it gives named parameters their
 * indexes, then merges the parameters into one slot per argument index. That order matters,
 * because names are numbered after the highest positional index and the slots need final indexes.
 * A bad type, index or brace rejects the whole string, whereas an unknown hint does not.
 */
#include "log/defmt/format.hpp"

#include <algorithm>
#include <charconv>
#include <map>

namespace zarn::sdk::log::defmt {
namespace {

struct Named {
  std::string_view name;
  Type type;
};

// Names that match as a whole. [u8] and [?] are here because they have no length; the forms with a
// length are taken apart in parse_type.
constexpr Named kScalarTypes[] = {
    {"u8", Type::U8},       {"u16", Type::U16},     {"u32", Type::U32},
    {"u64", Type::U64},     {"u128", Type::U128},   {"usize", Type::Usize},
    {"i8", Type::I8},       {"i16", Type::I16},     {"i32", Type::I32},
    {"i64", Type::I64},     {"i128", Type::I128},   {"isize", Type::Isize},
    {"f32", Type::F32},     {"f64", Type::F64},     {"bool", Type::Bool},
    {"char", Type::Char},   {"str", Type::Str},     {"istr", Type::Istr},
    {"?", Type::Format},    {"[u8]", Type::U8Slice}, {"[?]", Type::FormatSlice},
    {"__internal_Debug", Type::Debug}, {"__internal_Display", Type::Display},
    {"__internal_FormatSequence", Type::FormatSequence},
};

// Accepts decimal digits and nothing else: empty text, trailing characters and values too large
// for size_t all give nothing.
std::optional<std::size_t> parse_number(std::string_view text) {
  std::size_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// Sets just the fields that the type needs and leaves the others in p at their defaults. same_slot
// relies on this when it compares lengths.
bool parse_type(std::string_view text, Param& p) {
  for (const auto& t : kScalarTypes) {
    if (t.name == text) {
      p.type = t.type;
      return true;
    }
  }
  // [u8; N] and [?; N], spaces allowed after the ';'.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    // For [u8; 4] the inner text is "u8; 4", which splits into the element "u8" and the count 4.
    const auto inner = text.substr(1, text.size() - 2);
    const auto semi = inner.find(';');
    if (semi == std::string_view::npos) return false;
    const auto elem = inner.substr(0, semi);
    auto count = inner.substr(semi + 1);
    while (!count.empty() && count.front() == ' ') count.remove_prefix(1);
    const auto n = parse_number(count);
    if (!n) return false;
    if (elem == "u8") p.type = Type::U8Array;
    else if (elem == "?") p.type = Type::FormatArray;
    else return false;
    p.length = *n;
    return true;
  }
  // M..N bitfield, end exclusive, M < N <= 128.
  if (const auto dots = text.find(".."); dots != std::string_view::npos) {
    const auto m = parse_number(text.substr(0, dots));
    const auto n = parse_number(text.substr(dots + 2));
    if (!m || !n || *m >= *n || *n > 128) return false;
    p.type = Type::Bitfield;
    p.bit_start = static_cast<unsigned>(*m);
    p.bit_end = static_cast<unsigned>(*n);
    return true;
  }
  return false;
}

bool is_name(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Decides whether two parameters may share an argument index. Bitfields may differ in range, since
// parse_format widens the slot to cover them all; other types must agree in length too.
bool same_slot(const Param& a, const Param& b) {
  if (a.type == Type::Bitfield || b.type == Type::Bitfield) return a.type == b.type;
  return a.type == b.type && a.length == b.length;
}

}  // namespace

Hint parse_hint(std::string_view text) {
  Hint h;
  if (text == "a") {
    h.kind = Hint::Kind::Ascii;
  } else if (text == "?" || text == "#?") {
    h.kind = Hint::Kind::Debug;
  } else if (text == "us" || text == "ms") {
    h.kind = Hint::Kind::Seconds;
    h.decimals = text == "us" ? 6 : 3;
  } else if (text.starts_with("__internal_bitflags_")) {
    h.kind = Hint::Kind::Bitflags;
    h.bitflags_key = text.substr(std::string_view("__internal_bitflags_").size());
  } else {
    // [#][0][width][x|X|b|o]; anything else is accepted and shown plain.
    auto rest = text;
    // Example: #010x sets alternate and zero_pad, reads the digits 010 as width 10 and ends as
    // Hex.
    if (!rest.empty() && rest.front() == '#') {
      h.alternate = true;
      rest.remove_prefix(1);
    }
    // The zero is not removed here; it is read again as the first digit of the width, where it
    // changes nothing.
    if (!rest.empty() && rest.front() == '0') h.zero_pad = true;
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // The cap of 256 keeps a format string from asking for huge padding.
    if (digits > 0) h.width = static_cast<unsigned>(std::min<std::size_t>(parse_number(rest.substr(0, digits)).value_or(0), 256));
    rest.remove_prefix(digits);
    if (rest == "x") h.kind = Hint::Kind::Hex;
    else if (rest == "X") h.kind = Hint::Kind::Hex, h.upper = true;
    else if (rest == "b") h.kind = Hint::Kind::Binary;
    else if (rest == "o") h.kind = Hint::Kind::Octal;
    else if (!rest.empty()) return Hint{};
  }
  return h;
}

std::optional<Format> parse_format(std::string_view text) {
  Format f;
  std::string literal;
  unsigned next_auto = 0;
  std::vector<std::pair<std::size_t, std::string_view>> named;  // param position, name
  // Ends the current run of literal text. Called before a parameter is added and once at the end,
  // so the pieces stay in text order; the clear is needed because a moved-from string has no
  // specified content.
  auto flush = [&] {
    if (!literal.empty()) f.pieces.push_back(Piece{std::move(literal), -1});
    literal.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '}') {
      if (i + 1 < text.size() && text[i + 1] == '}') {
        literal.push_back('}');
        ++i;
        continue;
      }
      return std::nullopt;
    }
    if (c != '{') {
      literal.push_back(c);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '{') {
      literal.push_back('{');
      ++i;
      continue;
    }
    // The first closing brace ends the parameter, so neither a type nor a hint can contain one.
    const auto close = text.find('}', i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    auto body = text.substr(i + 1, close - i - 1);
    i = close;

    Param p;
    // Splits off the index or name in front. What remains in body starts with '=' or ':' or is
    // empty, and the two checks below rely on that.
    const auto head_end = body.find_first_of("=:");
    const auto head = body.substr(0, head_end);
    body = head_end == std::string_view::npos ? std::string_view{} : body.substr(head_end);
    if (head.empty()) {
      // Automatic numbering ignores explicit indexes: in "{1} {}" the second parameter gets 0.
      p.index = next_auto++;
    } else if (const auto n = parse_number(head)) {
      // Bounds the slot vector, whose size follows from the highest index.
      if (*n > 0xFFFF) return std::nullopt;
      p.index = static_cast<unsigned>(*n);
    } else if (is_name(head)) {
      named.emplace_back(f.params.size(), head);
    } else {
      return std::nullopt;
    }
    if (body.starts_with('=')) {
      const auto colon = body.find(':');
      // For "=u8:x" the colon is at 3, and since the type starts at 1 its length is colon - 1,
      // here 2. Without a type the parameter keeps the default, Format.
      if (!parse_type(body.substr(1, colon == std::string_view::npos ? std::string_view::npos : colon - 1), p)) {
        return std::nullopt;
      }
      body = colon == std::string_view::npos ? std::string_view{} : body.substr(colon);
    }
    if (body.starts_with(':')) p.hint = parse_hint(body.substr(1));

    flush();
    // The piece stores the position that the parameter is about to take, so it must be added
    // before the push_back below.
    f.pieces.push_back(Piece{{}, static_cast<int>(f.params.size())});
    f.params.push_back(std::move(p));
  }
  flush();

  // Named parameters are numbered after the positional ones, in order of first appearance.
  unsigned positional = 0;
  for (std::size_t k = 0; k < f.params.size(); ++k) {
    const bool is_named = std::any_of(named.begin(), named.end(), [&](const auto& e) { return e.first == k; });
    if (!is_named) positional = std::max(positional, f.params[k].index + 1);
  }
  std::map<std::string_view, unsigned> name_index;
  for (const auto& [pos, name] : named) {
    // A repeated name keeps its first number, because try_emplace doesn't overwrite. In "{b} {}
    // {a} {b}" the positional one is 0, b is 1 both times and a is 2.
    const auto [it, added] = name_index.try_emplace(name, positional + static_cast<unsigned>(name_index.size()));
    f.params[pos].index = it->second;
  }

  // Every index from 0 to the highest is used, each with one type (several bitfields may share one).
  unsigned count = 0;
  for (const auto& p : f.params) count = std::max(count, p.index + 1);
  std::vector<std::optional<Slot>> slots(count);
  for (const auto& p : f.params) {
    auto& slot = slots[p.index];
    if (!slot) {
      slot = Slot{p.type, p.length, p.bit_start, p.bit_end};
      continue;
    }
    // Two uses of one index with different types can't be decoded from the same bytes, so the
    // string is rejected.
    if (!same_slot(Param{0, slot->type, slot->length, 0, 0, {}}, p)) return std::nullopt;
    // "{0=0..4}{0=4..12}" ends as one slot covering 0..12, while both parameters keep their own
    // ranges. For types other than bitfields these bounds are 0 and stay so.
    slot->bit_start = std::min(slot->bit_start, p.bit_start);
    slot->bit_end = std::max(slot->bit_end, p.bit_end);
  }
  for (auto& slot : slots) {
    // A gap means an argument whose type is unknown, so the decoder could not step over it. "{1}"
    // alone is rejected because nothing uses index 0.
    if (!slot) return std::nullopt;
    f.slots.push_back(*slot);
  }
  return f;
}

}  // namespace zarn::sdk::log::defmt
