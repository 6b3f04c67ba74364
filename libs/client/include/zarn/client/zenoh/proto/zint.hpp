#pragma once
// The codec's primitives: a reader over one received batch and a writer that appends to a buffer.
//
// Integers are Zenoh's variable-length form: 7 bits a byte, low first, the high bit saying that
// another byte follows; the ninth byte carries 8 bits, so 64 bits never take more than 9 bytes.
// Fields narrower than 64 bits (16-bit key scopes, 32-bit lengths) refuse a larger value.
//
// The reader keeps its first fault: every later read returns a zero value and the decoder checks
// once at the end of a message. What it returns for byte strings are views into the batch.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zarn/client/zenoh/proto/error.hpp"

namespace zarn::client::zenoh::proto {

// Bytes of a received batch (or of a value to send), compared by content.
struct View : std::span<const std::uint8_t> {
  using std::span<const std::uint8_t>::span;
  View(std::span<const std::uint8_t> s) : std::span<const std::uint8_t>(s) {}  // NOLINT: a view is a span
  static View of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data()), size()}; }
  friend bool operator==(View a, View b) { return std::ranges::equal(a, b); }
};

using Buffer = std::vector<std::uint8_t>;

// The bytes v takes: 7 bits a byte, the ninth byte 8.
inline constexpr std::size_t zint_len(std::uint64_t v) {
  if (v < 0x80) return 1;  // most of what is written: scopes, short lengths
  const std::size_t n = (static_cast<std::size_t>(std::bit_width(v)) + 6) / 7;
  return n < 9 ? n : 9;
}

// The reader's few hot calls go inline into every decoder.
#define ZARN_ZENOH_HOT __attribute__((always_inline)) inline

class Reader {
 public:
  explicit Reader(View bytes, const char* message = "") : p_(bytes.data()), end_(bytes.data() + bytes.size()),
                                                          message_(message) {}

  bool ok() const { return !error_; }
  const std::optional<CodecError>& error() const { return error_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  bool empty() const { return p_ == end_; }
  const std::uint8_t* position() const { return p_; }
  std::uint8_t peek() const { return *p_; }  // only when !empty()
  void set_message(const char* m) { message_ = m; }
  void skip(std::size_t n) { p_ += n; }  // only n <= remaining()
  const char* message() const { return message_; }

  void fail(Fault f, const char* field) {
    if (!error_) error_ = CodecError{f, message_, field};
    p_ = end_;
  }
  // Takes the fault of a reader over part of these bytes.
  void fail(const CodecError& e) {
    if (!error_) error_ = e;
    p_ = end_;
  }

  ZARN_ZENOH_HOT std::uint8_t u8(const char* field) {
    if (p_ == end_) {
      fail(Fault::Truncated, field);
      return 0;
    }
    return *p_++;
  }

  ZARN_ZENOH_HOT std::uint64_t zint(const char* field) {
    if (p_ != end_ && *p_ < 0x80) return *p_++;
    return zint_slow(field);
  }
  // A field of `bits` bits (8, 16 or 32).
  ZARN_ZENOH_HOT std::uint64_t zint(const char* field, unsigned bits) {
    const std::uint64_t v = zint(field);
    if (bits < 64 && (v >> bits) != 0) {
      fail(Fault::PastBound, field);
      return 0;
    }
    return v;
  }

  ZARN_ZENOH_HOT View take(std::size_t n, const char* field) {
    if (n > remaining()) {
      fail(Fault::Truncated, field);
      return {};
    }
    View v(p_, n);
    p_ += n;
    return v;
  }
  // A length of `bits` bits, then that many bytes.
  ZARN_ZENOH_HOT View zbytes(const char* field, unsigned bits = 32) {
    const std::uint64_t n = zint(field, bits);
    if (n > remaining()) {
      fail(Fault::PastBatch, field);
      return {};
    }
    return take(static_cast<std::size_t>(n), field);
  }
  std::string_view ztext(const char* field, unsigned bits = 16) { return zbytes(field, bits).text(); }
  View rest() { return take(remaining(), ""); }

 private:
  std::uint64_t zint_slow(const char* field);

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  const char* message_;
  std::optional<CodecError> error_;
};

// Copies n bytes: from 16 to 64 (a sample's payload, often) in four 16-byte moves or fewer, inline,
// since a call to memcpy costs about what copying them does.
ZARN_ZENOH_HOT void copy_bytes(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
  const auto move16 = [&](std::size_t at) { std::memcpy(to + at, from + at, 16); };
  if (n >= 16 && n <= 64) {  // the moves overlap where n is not a multiple of 16
    move16(0);
    if (n > 32) {
      move16(16);
      move16(n - 32);
    }
    move16(n - 16);
    return;
  }
  if (n != 0) std::memcpy(to, from, n);
}

// Writes v at p, and gives where the next byte goes.
inline std::uint8_t* put_zint(std::uint8_t* p, std::uint64_t v) {
  for (int n = 0; v >= 0x80 && n < 8; ++n) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

// Bytes being written on a hot path (the transmit queue's batches): space reserved ahead and
// filled through a pointer, grown rarely and never zero-filled as a Buffer's resize would.
class WriteBuffer {
 public:
  WriteBuffer() = default;
  WriteBuffer(WriteBuffer&& o) noexcept { swap(o); }
  WriteBuffer& operator=(WriteBuffer&& o) noexcept {
    WriteBuffer gone(std::move(o));
    swap(gone);
    return *this;
  }
  void swap(WriteBuffer& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(end_, o.end_);
    std::swap(limit_, o.limit_);
  }

  std::size_t size() const { return static_cast<std::size_t>(end_ - data_.get()); }
  std::size_t capacity() const { return static_cast<std::size_t>(limit_ - data_.get()); }
  bool empty() const { return end_ == data_.get(); }
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  View view() const { return {data_.get(), size()}; }
  void clear() { end_ = data_.get(); }
  void truncate(std::size_t n) { end_ = data_.get() + std::min(n, size()); }
  // Room for n bytes in all, kept until the buffer goes.
  void reserve(std::size_t n);
  // n more bytes, to be filled at once: their place.
  ZARN_ZENOH_HOT std::uint8_t* extend(std::size_t n) {
    if (static_cast<std::size_t>(limit_ - end_) < n) grow_for(n);
    std::uint8_t* p = end_;
    end_ += n;
    return p;
  }
  // Opens n bytes of room at `at`, moving what follows up: the room's place.
  std::uint8_t* open_gap(std::size_t at, std::size_t n);

 private:
  void grow_for(std::size_t n);

  std::unique_ptr<std::uint8_t[]> data_;
  std::uint8_t* end_ = nullptr;    // of what was written
  std::uint8_t* limit_ = nullptr;  // of the space reserved
};

// Appends to a Buffer (which then holds exactly what was written after every call) or to a
// WriteBuffer (the fast one).
class Writer {
 public:
  explicit Writer(Buffer& out) : vec_(&out) {}
  explicit Writer(WriteBuffer& out) : raw_(&out) {}
  std::size_t size() const { return raw_ ? raw_->size() : vec_->size(); }
  // Room for n more bytes, to be filled at once (the next write may move them): their place.
  ZARN_ZENOH_HOT std::uint8_t* grow(std::size_t n) {
    if (raw_) return raw_->extend(n);
    const std::size_t at = vec_->size();
    vec_->resize(at + n);
    return vec_->data() + at;
  }
  void u8(std::uint8_t v) { *grow(1) = v; }
  void zint(std::uint64_t v) { put_zint(grow(zint_len(v)), v); }
  void bytes(View v) {
    if (!v.empty()) copy_bytes(grow(v.size()), v.data(), v.size());
  }
  void zbytes(View v) {
    zint(v.size());
    bytes(v);
  }
  void ztext(std::string_view s) { zbytes(View::of(s)); }

 private:
  Buffer* vec_ = nullptr;
  WriteBuffer* raw_ = nullptr;
};

}  // namespace zarn::client::zenoh::proto
