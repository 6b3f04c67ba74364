/*
 * Supplies the wire codec with its fault texts, the byte-by-byte decoding of variable-length
 * integers and the growth of the output buffer. Reader and WriteBuffer both work through raw
 * pointers, so the reader checks for the end before each byte, and the buffer rebuilds its
 * pointers whenever it takes new storage.
 */
#include "zarn/client/zenoh/proto/zint.hpp"

namespace zarn::client::zenoh::proto {

std::string_view to_string(Fault f) {
  switch (f) {
    case Fault::Truncated: return "truncated";
    case Fault::PastBound: return "integer past its bound";
    case Fault::PastBatch: return "length past the batch";
    case Fault::UnknownMandatoryExtension: return "unknown mandatory extension";
    case Fault::BadValue: return "invalid value";
    case Fault::FragmentWithoutStart: return "fragment without start";
    case Fault::ReliableGap: return "gap in the reliable sequence";
    case Fault::PastReassemblyCap: return "message past the reassembly cap";
    case Fault::Unexpected: return "unexpected message";
  }
  return "fault";
}

std::string CodecError::to_string() const {
  std::string out(message);
  // An empty field name also drops the dot, leaving "message: fault".
  if (*field != '\0') {
    out += '.';
    out += field;
  }
  out += ": ";
  out += proto::to_string(fault);
  return out;
}

// The first eight bytes carry seven bits each, lowest first, and a clear high bit ends the number:
// 0xAC 0x02 gives 44 + (2 << 7) = 300.
std::uint64_t Reader::zint_slow(const char* field) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < 8; ++i) {
    if (p_ == end_) {
      fail(Fault::Truncated, field);
      return 0;
    }
    const std::uint8_t b = *p_++;
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  // The ninth byte holds the last 8 bits whole.
  if (p_ == end_) {
    fail(Fault::Truncated, field);
    return 0;
  }
  return v | (static_cast<std::uint64_t>(*p_++) << 56);
}

void WriteBuffer::reserve(std::size_t n) {
  if (n <= capacity()) return;
  const std::size_t size = this->size();
  auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(n);
  if (size != 0) std::memcpy(bigger.get(), data_.get(), size);
  data_ = std::move(bigger);
  // Both pointers led into the block just released, so they are rebuilt from the new one.
  end_ = data_.get() + size;
  limit_ = data_.get() + n;
}

// Doubling, so that a queue's steady state reserves nothing.
void WriteBuffer::grow_for(std::size_t n) { reserve(std::max({size() + n, 2 * capacity(), std::size_t{256}})); }

std::uint8_t* WriteBuffer::open_gap(std::size_t at, std::size_t n) {
  const std::size_t tail = size() - at;
  extend(n);
  // Taken only after extend, since growing replaces the storage and would leave an earlier pointer
  // dangling.
  std::uint8_t* gap = data_.get() + at;
  if (tail != 0) std::memmove(gap + n, gap, tail);
  return gap;
}

}  // namespace zarn::client::zenoh::proto
