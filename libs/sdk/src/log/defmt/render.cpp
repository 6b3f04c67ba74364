// How decoded arguments are shown: integers in decimal unless a hint asks for another radix, floats in their
// shortest exact form without exponent, and "?" quoting strings and characters.
#include "log/defmt/render.hpp"

#include <charconv>
#include <cmath>

#include "zarn/core/debug_text.hpp"

namespace zarn::sdk::log::defmt {
namespace {

using u128 = unsigned __int128;

u128 mask(unsigned bits) { return bits >= 128 ? ~static_cast<u128>(0) : ((static_cast<u128>(1) << bits) - 1); }

std::string to_base(u128 v, unsigned base, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[static_cast<unsigned>(v % base)]);
    v /= base;
  } while (v != 0);
  return out;
}

std::string pad(std::string sign_and_prefix, std::string digits, const Hint* h) {
  const std::size_t len = sign_and_prefix.size() + digits.size();
  if (h == nullptr || h->width <= len) return sign_and_prefix + digits;
  const std::size_t fill = h->width - len;
  if (h->zero_pad) return sign_and_prefix + std::string(fill, '0') + digits;
  return std::string(fill, ' ') + sign_and_prefix + digits;
}

std::string integer(u128 raw, bool is_signed, unsigned bits, const Hint* h) {
  const bool negative = is_signed && (raw >> 127) != 0;
  const u128 magnitude = negative ? ~raw + 1 : raw;
  const Hint::Kind kind = h != nullptr ? h->kind : Hint::Kind::Plain;
  if (kind == Hint::Kind::Hex || kind == Hint::Kind::Binary || kind == Hint::Kind::Octal) {
    const unsigned base = kind == Hint::Kind::Hex ? 16 : (kind == Hint::Kind::Binary ? 2 : 8);
    const char* prefix = kind == Hint::Kind::Hex ? "0x" : (kind == Hint::Kind::Binary ? "0b" : "0o");
    // Negative values show their two's complement at the type's width.
    return pad(h->alternate ? prefix : "", to_base(raw & mask(bits), base, h->upper), h);
  }
  if (kind == Hint::Kind::Seconds) {
    u128 scale = 1;
    for (unsigned i = 0; i < h->decimals; ++i) scale *= 10;
    std::string frac = to_base(magnitude % scale, 10, false);
    frac.insert(frac.begin(), h->decimals - frac.size(), '0');
    return pad(negative ? "-" : "", to_base(magnitude / scale, 10, false) + "." + frac, h);
  }
  return pad(negative ? "-" : "", to_base(magnitude, 10, false), h);
}

std::string real(const Value& v, const Hint* h) {
  if (std::isnan(v.real)) return "NaN";
  if (std::isinf(v.real)) return v.real < 0 ? "-inf" : "inf";
  char buf[512];
  const auto res = v.kind == Value::Kind::F32
                       ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v.real), std::chars_format::fixed)
                       : std::to_chars(buf, buf + sizeof buf, v.real, std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (h != nullptr && h->kind == Hint::Kind::Debug && out.find('.') == std::string::npos) out += ".0";
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string ascii_bytes(const std::vector<std::uint8_t>& bytes) {
  std::string out = "b\"";
  for (const std::uint8_t c : bytes) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out.push_back(static_cast<char>(c));
        } else {
          out += "\\x";
          if (c < 0x10) out.push_back('0');
          out += to_base(c, 16, false);
        }
    }
  }
  return out + "\"";
}

std::string bitflags(const Table::Impl& table, u128 value, const Hint& h) {
  const auto it = table.bitflags.find(h.bitflags_key);
  std::string out;
  if (it != table.bitflags.end()) {
    for (const auto& flag : it->second) {
      const bool set = flag.value == 0 ? value == 0 : (value & flag.value) == flag.value;
      if (!set) continue;
      if (!out.empty()) out += " | ";
      out += flag.name;
    }
  }
  return out.empty() ? "(empty)" : out;
}

std::string value_text(const Table::Impl& table, const Value& v, const Param& p, const Hint* h) {
  const bool debug = h != nullptr && h->kind == Hint::Kind::Debug;
  switch (v.kind) {
    case Value::Kind::Unsigned:
    case Value::Kind::Signed: {
      u128 raw = v.raw;
      unsigned bits = v.bits;
      bool is_signed = v.kind == Value::Kind::Signed;
      if (p.type == Type::Bitfield) {
        bits = p.bit_end - p.bit_start;
        raw = (raw >> p.bit_start) & mask(bits);
        is_signed = false;
      }
      if (h != nullptr && h->kind == Hint::Kind::Bitflags) return bitflags(table, raw & mask(bits), *h);
      return integer(raw, is_signed, bits, h);
    }
    case Value::Kind::F32:
    case Value::Kind::F64: return real(v, h);
    case Value::Kind::Bool: return v.raw != 0 ? "true" : "false";
    case Value::Kind::Char: {
      std::string text;
      append_utf8(text, v.ch);
      return debug ? core::debug_quoted(text, '\'') : text;
    }
    case Value::Kind::Text: return debug && v.quoted_when_debug ? core::debug_quoted(v.text) : v.text;
    case Value::Kind::Bytes: {
      if (h != nullptr && h->kind == Hint::Kind::Ascii) return ascii_bytes(v.bytes);
      std::string out = "[";
      for (std::size_t i = 0; i < v.bytes.size(); ++i) {
        if (i > 0) out += ", ";
        out += integer(v.bytes[i], false, 8, h);
      }
      return out + "]";
    }
    case Value::Kind::Formatted: return render(table, *v.format, v.items, h);
    case Value::Kind::List: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ", ";
        out += render(table, *v.items[i].format, v.items[i].items, h);
      }
      return out + "]";
    }
    case Value::Kind::Sequence: {
      std::string out;
      for (const auto& part : v.items) out += render(table, *part.format, part.items, h);
      return out;
    }
  }
  return {};
}

}  // namespace

std::string render(const Table::Impl& table, const Format& format, const std::vector<Value>& args,
                   const Hint* inherited) {
  std::string out;
  for (const auto& piece : format.pieces) {
    if (piece.param < 0) {
      out += piece.literal;
      continue;
    }
    const Param& p = format.params[static_cast<std::size_t>(piece.param)];
    const Hint* h = p.hint ? &*p.hint : inherited;
    out += value_text(table, args[p.index], p, h);
  }
  return out;
}

}  // namespace zarn::sdk::log::defmt
