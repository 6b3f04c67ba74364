/*
 * Turns the bytes of one defmt frame into rendered text, using a table of parsed formats to know
 * what to read. decode_frame reads a two-byte index, looks up its entry, reads the arguments of
 * the table's timestamp format if it has one, and then those of the entry's own format. One
 * Decoder carries the read position through these steps, so they must run in wire order. Inside
 * it, args walks a format's slots and calls value, which for nested formats goes through formatted
 * back into args. Errors travel up as std::expected, and the first one ends the frame.
 */
#include "zarn/sdk/log/defmt/decode.hpp"

#include <bit>
#include <cstring>

#include "log/defmt/render.hpp"
#include "log/defmt/table_impl.hpp"
#include "log/defmt/value.hpp"

namespace zarn::sdk::log::defmt {
namespace {

// Bounds against hostile frames: nested formats cost stack, and zero-sized elements cost no input.
constexpr int kMaxDepth = 32;
// A slice takes six bytes for its count and entry index, yet the 32-bit count can ask for about
// four billion elements, so the input size alone does not bound the work.
constexpr std::size_t kMaxValues = 1 << 18;

using Result = std::expected<Value, DecodeError>;
constexpr auto kEof = DecodeError::UnexpectedEof;
constexpr auto kMalformed = DecodeError::Malformed;

// Strict check: besides the bit patterns it refuses overlong forms, surrogates and anything above
// 0x10FFFF. Here n is the number of continuation bytes after the lead byte. For E2 82 AC, n is 2
// and cp grows 0x2, 0x82, 0x20AC.
bool valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    std::size_t n;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the position of the last continuation byte, so a sequence cut off by the end of the
    // input fails before it is read.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Smallest code point that needs this many bytes. C0 80 would give 0, below 0x80, and is
    // refused as overlong.
    const char32_t min = n == 1 ? 0x80 : (n == 2 ? 0x800 : 0x10000);
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Reads forward through one frame. pos_ never passes in_.size(), which keeps the subtractions in
// uint and take from wrapping, so a new kind of read must check the remaining size before it moves
// pos_. Table and bytes are both borrowed and must outlive the decoder.
class Decoder {
 public:
  Decoder(const Table::Impl& table, std::span<const std::uint8_t> bytes) : table_(table), in_(bytes) {}

  std::size_t consumed() const { return pos_; }

  // Little-endian read of n bytes, with n at most 8 because of the shift: 34 12 gives 0x1234. On a
  // short input the position does not move.
  std::expected<std::uint64_t, DecodeError> uint(std::size_t n) {
    if (in_.size() - pos_ < n) return std::unexpected(kEof);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(in_[pos_ + i]) << (8 * i);
    pos_ += n;
    return v;
  }

  // Reads up to 16 bytes as two little-endian halves, the low one first. If the high half is
  // missing, the low one has already been consumed, which is harmless because an error ends the
  // frame.
  std::expected<unsigned __int128, DecodeError> wide(std::size_t n) {
    if (n <= 8) {
      auto v = uint(n);
      if (!v) return std::unexpected(v.error());
      return static_cast<unsigned __int128>(*v);
    }
    auto lo = uint(8);
    if (!lo) return std::unexpected(lo.error());
    auto hi = uint(n - 8);
    if (!hi) return std::unexpected(hi.error());
    return (static_cast<unsigned __int128>(*hi) << 64) | *lo;
  }

  // The length stays 64-bit until it has been compared with what is left, so a huge value can't be
  // narrowed into a small one. The span returned points into the input.
  std::expected<std::span<const std::uint8_t>, DecodeError> take(std::uint64_t n) {
    if (in_.size() - pos_ < n) return std::unexpected(kEof);
    auto s = in_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return s;
  }

  // The arguments of a format, one per argument index, in index order.
  std::expected<std::vector<Value>, DecodeError> args(const Format& format, int depth) {
    // Top-level formats start at depth 0 and formatted adds one per level, so depth 32 still
    // decodes and 33 is malformed.
    if (depth > kMaxDepth) return std::unexpected(kMalformed);
    std::vector<Value> values;
    values.reserve(format.slots.size());
    for (const auto& slot : format.slots) {
      auto v = value(slot, depth);
      if (!v) return std::unexpected(v.error());
      values.push_back(std::move(*v));
    }
    return values;
  }

  // The frame's own format: never an enum, so no discriminant.
  std::expected<const ParsedEntry*, DecodeError> entry(std::uint16_t index) const {
    const ParsedEntry* e = table_.find(index);
    if (e == nullptr || !e->whole) return std::unexpected(kMalformed);
    return e;
  }

 private:
  Result integer(std::size_t bytes, bool is_signed) {
    auto raw = wide(bytes);
    if (!raw) return std::unexpected(raw.error());
    Value v;
    v.kind = is_signed ? Value::Kind::Signed : Value::Kind::Unsigned;
    v.bits = static_cast<unsigned>(bytes * 8);
    v.raw = *raw;
    // Sign-extends to the full 128 bits, so raw reads as two's complement whatever the width: an
    // i8 byte of FE becomes -2. Sixteen-byte values are left out because they already fill raw,
    // and a shift by 128 would be undefined.
    if (is_signed && bytes < 16 && ((*raw >> (bytes * 8 - 1)) & 1)) {
      v.raw |= ~static_cast<unsigned __int128>(0) << (bytes * 8);
    }
    return v;
  }

  std::expected<const ParsedEntry*, DecodeError> nested_entry() {
    auto index = uint(2);
    if (!index) return std::unexpected(index.error());
    const ParsedEntry* e = table_.find(static_cast<std::uint16_t>(*index));
    // A nested string may not be a log statement.
    if (e == nullptr || level_of(e->tag)) return std::unexpected(kMalformed);
    return e;
  }

  // One Format value of a known entry: a discriminant first when the entry is an enum.
  Result formatted(const ParsedEntry& e, int depth) {
    const Format* format = nullptr;
    if (e.variants.empty()) {
      if (e.whole) format = &*e.whole;
    } else {
      const std::size_t last = e.variants.size() - 1;
      // The discriminant is as wide as the highest variant number needs: 256 variants have 255 as
      // the last and use one byte, 257 variants use two.
      const std::size_t width = last <= 0xFF ? 1 : (last <= 0xFFFF ? 2 : (last <= 0xFFFFFFFFu ? 4 : 8));
      auto disc = uint(width);
      if (!disc) return std::unexpected(disc.error());
      if (*disc > last) return std::unexpected(kMalformed);
      const auto& variant = e.variants[static_cast<std::size_t>(*disc)];
      if (variant) format = &*variant;
    }
    // Reached when the entry, or the chosen variant, has no parsed format. Without one the size of
    // the arguments is unknown, so nothing after this point could be read.
    if (format == nullptr) return std::unexpected(kMalformed);
    auto items = args(*format, depth + 1);
    if (!items) return std::unexpected(items.error());
    Value v;
    v.kind = Value::Kind::Formatted;
    // Points into the table entry, so the table must stay alive as long as this value is in use.
    v.format = format;
    v.items = std::move(*items);
    return v;
  }

  // The elements share one entry, whose index the caller has already read. Enum discriminants are
  // read per element, inside formatted, so elements of one list can be different variants.
  Result list(const ParsedEntry& e, std::uint64_t count, int depth) {
    Value v;
    v.kind = Value::Kind::List;
    for (std::uint64_t i = 0; i < count; ++i) {
      // Charged before the element is decoded, since an element without arguments would otherwise
      // cost nothing. A list of three elements with one u8 each adds 7 to the count: the list's
      // slot, three elements and three integers.
      if (++values_ > kMaxValues) return std::unexpected(kMalformed);
      auto item = formatted(e, depth);
      if (!item) return std::unexpected(item.error());
      v.items.push_back(std::move(*item));
    }
    return v;
  }

  Result text(bool quoted_when_debug, std::span<const std::uint8_t> bytes) {
    if (!valid_utf8(bytes)) return std::unexpected(kMalformed);
    Value v;
    v.kind = Value::Kind::Text;
    v.quoted_when_debug = quoted_when_debug;
    v.text.assign(bytes.begin(), bytes.end());
    return v;
  }

  // Reads one argument according to its slot. Each case must consume exactly the bytes that its
  // type occupies, because the next slot starts wherever this one stops. Usize and Isize take four
  // bytes, whatever the size is on the host.
  Result value(const Slot& slot, int depth) {
    if (++values_ > kMaxValues) return std::unexpected(kMalformed);
    switch (slot.type) {
      case Type::U8: return integer(1, false);
      case Type::U16: return integer(2, false);
      case Type::U32: case Type::Usize: return integer(4, false);
      case Type::U64: return integer(8, false);
      case Type::U128: return integer(16, false);
      case Type::I8: return integer(1, true);
      case Type::I16: return integer(2, true);
      case Type::I32: case Type::Isize: return integer(4, true);
      case Type::I64: return integer(8, true);
      case Type::I128: return integer(16, true);
      case Type::F32: {
        auto raw = uint(4);
        if (!raw) return std::unexpected(raw.error());
        Value v;
        v.kind = Value::Kind::F32;
        v.real = std::bit_cast<float>(static_cast<std::uint32_t>(*raw));
        return v;
      }
      case Type::F64: {
        auto raw = uint(8);
        if (!raw) return std::unexpected(raw.error());
        Value v;
        v.kind = Value::Kind::F64;
        v.real = std::bit_cast<double>(*raw);
        return v;
      }
      case Type::Bool: {
        auto raw = uint(1);
        if (!raw) return std::unexpected(raw.error());
        // A byte other than 0 or 1 is refused rather than taken as true.
        if (*raw > 1) return std::unexpected(kMalformed);
        Value v;
        v.kind = Value::Kind::Bool;
        v.raw = *raw;
        return v;
      }
      case Type::Char: {
        auto raw = uint(4);
        if (!raw) return std::unexpected(raw.error());
        // Surrogates and values above 0x10FFFF are not Unicode scalar values, so they are refused
        // before the cast.
        if (*raw > 0x10FFFF || (*raw >= 0xD800 && *raw <= 0xDFFF)) return std::unexpected(kMalformed);
        Value v;
        v.kind = Value::Kind::Char;
        v.ch = static_cast<char32_t>(*raw);
        return v;
      }
      case Type::Str: {
        auto len = uint(4);
        if (!len) return std::unexpected(len.error());
        auto bytes = take(*len);
        if (!bytes) return std::unexpected(bytes.error());
        return text(true, *bytes);
      }
      case Type::Istr: {
        auto index = uint(2);
        if (!index) return std::unexpected(index.error());
        const ParsedEntry* e = table_.find(static_cast<std::uint16_t>(*index));
        // An interned string sends just a table index, and the text comes from the entry. The tag
        // check keeps a log statement's format from being shown as a string argument.
        if (e == nullptr || e->tag != Tag::Str) return std::unexpected(kMalformed);
        Value v;
        v.kind = Value::Kind::Text;
        v.quoted_when_debug = true;
        v.text = e->data;
        return v;
      }
      case Type::U8Slice: case Type::U8Array: {
        // An array's length comes from the format string and is not in the frame. A slice sends
        // its own 32-bit length first.
        std::uint64_t n = slot.length;
        if (slot.type == Type::U8Slice) {
          auto len = uint(4);
          if (!len) return std::unexpected(len.error());
          n = *len;
        }
        auto bytes = take(n);
        if (!bytes) return std::unexpected(bytes.error());
        Value v;
        v.kind = Value::Kind::Bytes;
        v.bytes.assign(bytes->begin(), bytes->end());
        return v;
      }
      case Type::Format: {
        auto e = nested_entry();
        if (!e) return std::unexpected(e.error());
        return formatted(**e, depth);
      }
      case Type::FormatSlice: {
        // The count comes before the element's entry index, and that index is present even when
        // the count is 0.
        auto count = uint(4);
        if (!count) return std::unexpected(count.error());
        auto e = nested_entry();
        if (!e) return std::unexpected(e.error());
        return list(**e, *count, depth);
      }
      case Type::FormatArray: {
        auto e = nested_entry();
        if (!e) return std::unexpected(e.error());
        return list(**e, slot.length, depth);
      }
      case Type::Bitfield: {
        // All bitfields of one index share one read of the bytes their union spans.
        const unsigned first = slot.bit_start / 8;
        // bit_end is exclusive, so the last bit is bit_end - 1. For 10..20, first is 1, last is 2
        // and two bytes are read; for 4..20 the span is three bytes, which rounds up to a read of
        // four.
        const unsigned last = (slot.bit_end - 1) / 8;
        const unsigned count = last - first + 1;
        const std::size_t width = count == 1 ? 1 : (count == 2 ? 2 : (count <= 4 ? 4 : (count <= 8 ? 8 : 16)));
        auto raw = wide(width);
        if (!raw) return std::unexpected(raw.error());
        Value v;
        v.kind = Value::Kind::Unsigned;
        v.bits = 128;
        // Shifts the bytes back to their place, so bit k of raw is bit k of the original integer
        // and a parameter's own range can be applied directly. For 10..20 the two bytes land at
        // bits 8 to 23.
        v.raw = first >= 16 ? 0 : *raw << (8 * first);
        return v;
      }
      case Type::Debug: case Type::Display: {
        const auto rest = in_.subspan(pos_);
        // This text has no length prefix and ends at 0xFF, a byte that can't occur in valid UTF-8.
        // The terminator is consumed but is not part of the text.
        const auto* end = static_cast<const std::uint8_t*>(std::memchr(rest.data(), 0xFF, rest.size()));
        if (end == nullptr) return std::unexpected(kEof);
        const auto n = static_cast<std::size_t>(end - rest.data());
        pos_ += n + 1;
        return text(false, rest.first(n));
      }
      case Type::FormatSequence: {
        Value v;
        v.kind = Value::Kind::Sequence;
        for (;;) {
          auto index = uint(2);
          if (!index) return std::unexpected(index.error());
          // Index 0 ends the sequence, so it can't name a part.
          if (*index == 0) break;
          if (++values_ > kMaxValues || depth + 1 > kMaxDepth) return std::unexpected(kMalformed);
          const ParsedEntry* e = table_.find(static_cast<std::uint16_t>(*index));
          // Parts carry no discriminant here, so an entry that has variants but no single format
          // is refused.
          if (e == nullptr || level_of(e->tag) || !e->whole) return std::unexpected(kMalformed);
          auto items = args(*e->whole, depth + 1);
          if (!items) return std::unexpected(items.error());
          Value part;
          part.kind = Value::Kind::Formatted;
          part.format = &*e->whole;
          part.items = std::move(*items);
          v.items.push_back(std::move(part));
        }
        return v;
      }
    }
    return std::unexpected(kMalformed);
  }

  const Table::Impl& table_;
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  // Spans the timestamp and the message together, since both are decoded by the same Decoder.
  std::size_t values_ = 0;
};

}  // namespace

std::string_view to_string(DecodeError e) {
  switch (e) {
    case DecodeError::UnexpectedEof: return "UnexpectedEof";
    case DecodeError::Malformed: return "Malformed";
  }
  return "Malformed";
}

std::expected<DecodedFrame, DecodeError> decode_frame(const Table& table, std::span<const std::uint8_t> bytes) {
  const auto& impl = table.impl();
  Decoder d(impl, bytes);
  auto index = d.uint(2);
  if (!index) return std::unexpected(index.error());
  auto e = d.entry(static_cast<std::uint16_t>(*index));
  if (!e) return std::unexpected(e.error());

  DecodedFrame out;
  out.frame.index = static_cast<std::uint16_t>(*index);
  out.frame.level = level_of((*e)->tag);
  if (impl.has_timestamp) {
    // The table says that frames carry a timestamp but has no format for it. Its size is then
    // unknown, so the message arguments behind it can't be found either.
    if (!impl.timestamp) return std::unexpected(kMalformed);
    auto ts = d.args(*impl.timestamp, 0);
    if (!ts) return std::unexpected(ts.error());
    // The numeric timestamp is taken from the first argument and only if that is an integer; its
    // low 64 bits are kept. Other timestamps appear just as rendered text.
    if (!ts->empty() && ((*ts)[0].kind == Value::Kind::Unsigned || (*ts)[0].kind == Value::Kind::Signed)) {
      out.frame.timestamp_value = static_cast<std::uint64_t>((*ts)[0].raw);
    }
    out.frame.timestamp = render(impl, *impl.timestamp, *ts);
  }
  // entry has already refused an entry without a whole format, so this dereference has a value.
  auto args = d.args(*(*e)->whole, 0);
  if (!args) return std::unexpected(args.error());
  out.frame.message = render(impl, *(*e)->whole, *args);
  // Bytes left after the last argument are not an error; the caller learns from this count where
  // the frame's data ended.
  out.consumed = d.consumed();
  return out;
}

}  // namespace zarn::sdk::log::defmt
