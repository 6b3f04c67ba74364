/*
 * Turns a Message into a length-prefixed frame and a frame's body back into a Message.
 * append_frame writes the fields in a fixed order and decode_body reads them in that same order
 * through a Reader, so a change to one needs the same change to the other. The first read that
 * fails ends decoding with no message.
 */
#include "wire.hpp"

#include <cstring>

namespace zarn::client::zenoh::detail {
namespace {

// Seven bits per byte, low bits first, with the top bit set on each byte but the last: 300 goes
// out as 0xAC 0x02.
void put_varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_text(Bytes& out, std::span<const std::uint8_t> t) {
  put_varint(out, t.size());
  out.insert(out.end(), t.begin(), t.end());
}
void put_text(Bytes& out, const std::string& s) {
  put_text(out, std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  bool byte(std::uint8_t& v) {
    if (pos_ >= b_.size()) return false;
    v = b_[pos_++];
    return true;
  }
  bool varint(std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      std::uint8_t c;
      if (!byte(c)) return false;
      v |= static_cast<std::uint64_t>(c & 0x7f) << shift;
      if ((c & 0x80) == 0) return true;
    }
    return false;
  }
  bool bytes(Bytes& out) {
    std::uint64_t n;
    // pos_ never passes the end, so this subtraction cannot wrap, while pos_ + n could with a huge
    // n.
    if (!varint(n) || n > b_.size() - pos_) return false;
    out.assign(b_.begin() + static_cast<std::ptrdiff_t>(pos_), b_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return true;
  }
  bool text(std::string& out) {
    Bytes b;
    if (!bytes(b)) return false;
    out.assign(b.begin(), b.end());
    return true;
  }
  bool raw(std::uint8_t* out, std::size_t n) {
    if (n > b_.size() - pos_) return false;
    std::memcpy(out, b_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  bool done() const { return pos_ == b_.size(); }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

}  // namespace

void append_frame(Bytes& out, const Message& m) {
  // out may hold earlier frames, so the length is filled in at start once the body's size is
  // known; it leaves out its own 4 bytes.
  const std::size_t start = out.size();
  out.resize(start + 4);
  out.push_back(static_cast<std::uint8_t>(m.type));
  out.insert(out.end(), m.origin.begin(), m.origin.end());
  put_varint(out, m.id);
  put_varint(out, m.hop);
  put_text(out, m.key);
  put_text(out, m.parameters);
  // The flag keeps an absent payload apart from an empty one.
  out.push_back(m.payload ? 1 : 0);
  if (m.payload) put_text(out, *m.payload);
  auto n = static_cast<std::uint32_t>(out.size() - start - 4);
  for (std::size_t i = 0; i < 4; ++i) out[start + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

Bytes encode_frame(const Message& m) {
  Bytes out;
  append_frame(out, m);
  return out;
}

std::optional<Message> decode_body(std::span<const std::uint8_t> body) {
  Reader r(body);
  Message m;
  std::uint8_t type;
  std::uint8_t has_payload;
  if (!r.byte(type) || type < 1 || type > static_cast<std::uint8_t>(Message::Type::Hello)) return std::nullopt;
  m.type = static_cast<Message::Type>(type);
  if (!r.raw(m.origin.data(), m.origin.size()) || !r.varint(m.id) || !r.varint(m.hop) || !r.text(m.key) ||
      !r.text(m.parameters) || !r.byte(has_payload) || has_payload > 1)
    return std::nullopt;
  if (has_payload) {
    m.payload.emplace();
    if (!r.bytes(*m.payload)) return std::nullopt;
  }
  // Bytes left over after the last field make the body malformed.
  if (!r.done()) return std::nullopt;
  return m;
}

}  // namespace zarn::client::zenoh::detail
