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
#include <cstddef>
#include <cstdint>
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

inline constexpr std::size_t zint_len(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80 && n < 9) {
    v >>= 7;
    ++n;
  }
  return n;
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

// Writes v at p, and gives where the next byte goes.
inline std::uint8_t* put_zint(std::uint8_t* p, std::uint64_t v) {
  for (int n = 0; v >= 0x80 && n < 8; ++n) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

class Writer {
 public:
  explicit Writer(Buffer& out) : out_(out) {}
  std::size_t size() const { return out_.size(); }
  Buffer& buffer() { return out_; }
  // Room for n more bytes, to be filled at once: their place.
  std::uint8_t* grow(std::size_t n) {
    const std::size_t at = out_.size();
    out_.resize(at + n);
    return out_.data() + at;
  }
  void u8(std::uint8_t v) { out_.push_back(v); }
  void zint(std::uint64_t v) {
    if (v < 0x80) {
      out_.push_back(static_cast<std::uint8_t>(v));
      return;
    }
    for (int n = 0; v >= 0x80 && n < 8; ++n) {
      out_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void bytes(View v) { out_.insert(out_.end(), v.begin(), v.end()); }
  void zbytes(View v) {
    zint(v.size());
    bytes(v);
  }
  void ztext(std::string_view s) { zbytes(View::of(s)); }

 private:
  Buffer& out_;
};

}  // namespace zarn::client::zenoh::proto
