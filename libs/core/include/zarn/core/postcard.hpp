#pragma once
// The postcard wire format over caller-supplied bytes: fields in order, no names or padding;
// u8/i8/bool raw; u16, u32, u64 and lengths as LEB128 varints; wider signed integers zigzag first;
// floats little-endian; strings and sequences as a varint count, then the elements; an optional as
// a tag byte 0 or 1, then the value; an enumeration as the varint index of its variant.
//
// Writer and reader keep the first failure and report it as a value; nothing here throws.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zarn::core {

enum class PostcardErrorKind : std::uint8_t {
  SerializeBufferFull,
  DeserializeUnexpectedEnd,
  DeserializeBadVarint,
  DeserializeBadBool,
  DeserializeBadUtf8,
  DeserializeBadOption,
  DeserializeBadEnum,
  DeserializeTextTooLong,
};

// Fixed display text ("The serialize buffer is full", "Hit the end of buffer, expected more data", ...).
std::string_view to_string(PostcardErrorKind kind);
// Debug form: the variant name.
std::string_view debug_name(PostcardErrorKind kind);

struct PostcardError {
  PostcardErrorKind kind = PostcardErrorKind::DeserializeUnexpectedEnd;
  std::size_t offset = 0;  // byte of the input (or output) where the failure was found

  friend bool operator==(const PostcardError&, const PostcardError&) = default;
};

inline std::string_view to_string(const PostcardError& e) { return to_string(e.kind); }
// "DeserializeBadVarint { offset: 3 }": names the failing byte.
std::string debug_string(const PostcardError& e);

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

class PostcardWriter {
 public:
  // Bounded: writes from the start of `out` and fails with SerializeBufferFull when the next value does not fit.
  explicit PostcardWriter(std::span<std::uint8_t> out)
      : begin_(out.data()), cur_(out.data()), end_(out.data() + out.size()) {}
  // Growable: appends to `out`; cannot fail.
  explicit PostcardWriter(std::vector<std::uint8_t>& out) : grow_(&out), start_(out.size()) {}

  void put_u8(std::uint8_t v) { put_raw(&v, 1); }
  void put_i8(std::int8_t v) { put_u8(static_cast<std::uint8_t>(v)); }
  void put_bool(bool v) { put_u8(v ? 1 : 0); }
  void put_varint(std::uint64_t v) {
    if (static_cast<std::size_t>(end_ - cur_) >= 10) {  // fast path: room for the longest varint
      std::uint8_t* p = cur_;  // a local pointer: byte stores would otherwise alias the member
      while (v >= 0x80) {
        *p++ = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
      }
      *p++ = static_cast<std::uint8_t>(v);
      cur_ = p;
      return;
    }
    std::uint8_t buf[10];
    std::size_t n = 0;
    while (v >= 0x80) {
      buf[n++] = static_cast<std::uint8_t>(v | 0x80);
      v >>= 7;
    }
    buf[n++] = static_cast<std::uint8_t>(v);
    put_raw(buf, n);
  }
  void put_zigzag(std::int64_t v) {
    put_varint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
  }
  void put_f32(float v) { put_le(std::bit_cast<std::uint32_t>(v)); }
  void put_f64(double v) { put_le(std::bit_cast<std::uint64_t>(v)); }
  // Raw bytes, no count (fixed arrays of bytes).
  void put_bytes(std::span<const std::uint8_t> bytes) { put_raw(bytes.data(), bytes.size()); }
  // A byte string or text: the varint length, then the bytes.
  void put_str(std::string_view s) {
    put_varint(s.size());
    put_raw(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  void put_option_tag(bool present) { put_u8(present ? 1 : 0); }
  void put_enum_index(std::uint32_t index) { put_varint(index); }

  bool ok() const { return !error_; }
  const std::optional<PostcardError>& error() const { return error_; }
  // Bytes written so far (by this writer).
  std::size_t size() const { return grow_ ? grow_->size() - start_ : static_cast<std::size_t>(cur_ - begin_); }
  // The number of bytes written, or the first failure.
  std::expected<std::size_t, PostcardError> finish() const {
    if (error_) return std::unexpected(*error_);
    return size();
  }

 private:
  template <class U>
  void put_le(U bits) {
    std::uint8_t b[sizeof(U)];
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(b, &bits, sizeof(U));
    } else {
      for (std::size_t i = 0; i < sizeof(U); ++i) b[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
    if (static_cast<std::size_t>(end_ - cur_) >= sizeof(U)) {
      std::memcpy(cur_, b, sizeof(U));
      cur_ += sizeof(U);
      return;
    }
    put_raw(b, sizeof(U));
  }

  void put_raw(const std::uint8_t* p, std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) >= n) {  // fast path (never taken once failed or growable)
      if (n != 0) std::memcpy(cur_, p, n);
      cur_ += n;
      return;
    }
    if (error_) return;
    if (grow_) {
      grow_->insert(grow_->end(), p, p + n);
      return;
    }
    error_ = PostcardError{PostcardErrorKind::SerializeBufferFull, size()};
    end_ = cur_;  // nothing more fits: every later write takes the slow path and is dropped
  }

  std::uint8_t* begin_ = nullptr;
  std::uint8_t* cur_ = nullptr;
  std::uint8_t* end_ = nullptr;
  std::vector<std::uint8_t>* grow_ = nullptr;
  std::size_t start_ = 0;
  std::optional<PostcardError> error_;
};

class PostcardReader {
 public:
  explicit PostcardReader(std::span<const std::uint8_t> in) : data_(in.data()), size_(in.size()) {}

  bool get_u8(std::uint8_t& v) {
    if (pos_ >= size_) return fail(PostcardErrorKind::DeserializeUnexpectedEnd);
    v = data_[pos_++];
    return true;
  }
  bool get_i8(std::int8_t& v) {
    std::uint8_t b;
    if (!get_u8(b)) return false;
    v = static_cast<std::int8_t>(b);
    return true;
  }
  bool get_bool(bool& v) {
    if (pos_ >= size_) return fail(PostcardErrorKind::DeserializeUnexpectedEnd);
    const std::uint8_t b = data_[pos_];
    if (b > 1) return fail(PostcardErrorKind::DeserializeBadBool);
    ++pos_;
    v = b == 1;
    return true;
  }
  bool get_u16(std::uint16_t& v) { return get_varint<std::uint16_t, 3, 0x03>(v); }
  bool get_u32(std::uint32_t& v) { return get_varint<std::uint32_t, 5, 0x0F>(v); }
  bool get_u64(std::uint64_t& v) { return get_varint<std::uint64_t, 10, 0x01>(v); }
  bool get_i16(std::int16_t& v) { return get_zigzag<std::uint16_t>(v); }
  bool get_i32(std::int32_t& v) { return get_zigzag<std::uint32_t>(v); }
  bool get_i64(std::int64_t& v) { return get_zigzag<std::uint64_t>(v); }
  bool get_f32(float& v) {
    std::uint32_t bits = 0;
    if (!get_le(bits)) return false;
    v = std::bit_cast<float>(bits);
    return true;
  }
  bool get_f64(double& v) {
    std::uint64_t bits = 0;
    if (!get_le(bits)) return false;
    v = std::bit_cast<double>(bits);
    return true;
  }
  // A length or element count (a 64-bit varint).
  bool get_len(std::uint64_t& n) { return get_u64(n); }
  // `n` raw bytes, viewed in place.
  bool get_bytes(std::uint64_t n, std::span<const std::uint8_t>& out) {
    if (n > size_ - pos_) {
      pos_ = size_;
      return fail(PostcardErrorKind::DeserializeUnexpectedEnd);
    }
    out = {data_ + pos_, static_cast<std::size_t>(n)};
    pos_ += static_cast<std::size_t>(n);
    return true;
  }
  // A text: the varint length, then UTF-8 bytes, viewed in place.
  bool get_str(std::string_view& out) {
    std::uint64_t n = 0;
    std::span<const std::uint8_t> bytes;
    const std::size_t start = pos_;
    if (!get_len(n) || !get_bytes(n, bytes)) return false;
    if (!is_valid_utf8(bytes)) return fail_at(PostcardErrorKind::DeserializeBadUtf8, start);
    out = {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    return true;
  }
  bool get_string(std::string& out) {
    std::string_view view;
    if (!get_str(view)) return false;
    out.assign(view);
    return true;
  }
  bool get_option_tag(bool& present) {
    if (pos_ >= size_) return fail(PostcardErrorKind::DeserializeUnexpectedEnd);
    const std::uint8_t b = data_[pos_];
    if (b > 1) return fail(PostcardErrorKind::DeserializeBadOption);
    ++pos_;
    present = b == 1;
    return true;
  }
  // The index of an enumeration's variant; an index not below `variant_count` fails.
  bool get_enum_index(std::uint32_t& index, std::uint32_t variant_count) {
    const std::size_t start = pos_;
    if (!get_u32(index)) return false;
    if (index >= variant_count) return fail_at(PostcardErrorKind::DeserializeBadEnum, start);
    return true;
  }

  // How many elements a sequence reader may reserve ahead of the data: a count that claims more
  // elements than bytes remain gets nothing, and no reservation exceeds 1 MiB.
  std::size_t reserve_hint(std::uint64_t count, std::size_t element_size) const {
    if (count > remaining()) return 0;
    const std::size_t cap = (std::size_t{1} << 20) / (element_size == 0 ? 1 : element_size);
    return count < cap ? static_cast<std::size_t>(count) : cap;
  }

  std::size_t offset() const { return pos_; }
  std::size_t remaining() const { return size_ - pos_; }
  bool ok() const { return !error_; }
  const std::optional<PostcardError>& error() const { return error_; }

  // Records a failure at the current offset (the first failure wins); always returns false.
  bool fail(PostcardErrorKind kind) { return fail_at(kind, pos_); }
  bool fail_at(PostcardErrorKind kind, std::size_t offset) {
    if (!error_) error_ = PostcardError{kind, offset};
    return false;
  }

 private:
  template <class U, int MaxBytes, std::uint8_t MaxLast>
  bool get_varint(U& v) {
    std::uint64_t out = 0;
    std::size_t pos = pos_;
    for (int i = 0; i < MaxBytes; ++i) {
      if (pos >= size_) return fail_at(PostcardErrorKind::DeserializeUnexpectedEnd, pos_ = pos);
      const std::uint8_t b = data_[pos];
      if (i == MaxBytes - 1) {
        // The last byte a width allows may carry neither a continuation bit nor bits beyond the width.
        if (b > MaxLast) return fail_at(PostcardErrorKind::DeserializeBadVarint, pos_ = pos);
        ++pos;
        out |= static_cast<std::uint64_t>(b) << (7 * i);
        break;
      }
      ++pos;
      out |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) break;
    }
    pos_ = pos;
    v = static_cast<U>(out);
    return true;
  }
  template <class U, class S>
  bool get_zigzag(S& v) {
    U u = 0;
    bool ok_ = false;
    if constexpr (sizeof(U) == 2) ok_ = get_u16(u);
    else if constexpr (sizeof(U) == 4) ok_ = get_u32(u);
    else ok_ = get_u64(u);
    if (!ok_) return false;
    v = static_cast<S>(static_cast<S>(u >> 1) ^ -static_cast<S>(u & 1));
    return true;
  }
  template <class U>
  bool get_le(U& v) {
    if (size_ - pos_ < sizeof(U)) {
      pos_ = size_;
      return fail(PostcardErrorKind::DeserializeUnexpectedEnd);
    }
    U out = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&out, data_ + pos_, sizeof(U));
    } else {
      for (std::size_t i = 0; i < sizeof(U); ++i) out |= static_cast<U>(data_[pos_ + i]) << (8 * i);
    }
    pos_ += sizeof(U);
    v = out;
    return true;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::optional<PostcardError> error_;
};

// ---- Generic value forms -------------------------------------------------------------------
// postcard_put / postcard_get know the primitive forms, std::string, std::vector, std::array and
// std::optional. Any other type supplies `write_postcard(PostcardWriter&, const T&)` and
// `read_postcard(PostcardReader&, T&)` found by argument-dependent lookup, or a specialisation of
// PostcardTraits<T> with static `write` and `read` (how a family of types plugs in at once).

template <class T>
struct PostcardTraits {};

namespace postcard_detail {
template <class T> struct is_vector : std::false_type {};
template <class E, class A> struct is_vector<std::vector<E, A>> : std::true_type {};
template <class T> struct is_array : std::false_type {};
template <class E, std::size_t N> struct is_array<std::array<E, N>> : std::true_type {};
template <class T> struct is_optional : std::false_type {};
template <class E> struct is_optional<std::optional<E>> : std::true_type {};
}  // namespace postcard_detail

template <class T>
void postcard_put(PostcardWriter& w, const T& v) {
  using namespace postcard_detail;
  if constexpr (std::is_same_v<T, bool>) w.put_bool(v);
  else if constexpr (std::is_same_v<T, std::uint8_t>) w.put_u8(v);
  else if constexpr (std::is_same_v<T, std::int8_t>) w.put_i8(v);
  else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) w.put_varint(v);
  else if constexpr (std::is_integral_v<T>) w.put_zigzag(v);
  else if constexpr (std::is_same_v<T, float>) w.put_f32(v);
  else if constexpr (std::is_same_v<T, double>) w.put_f64(v);
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) w.put_str(v);
  else if constexpr (is_vector<T>::value) {
    if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
      w.put_varint(v.size());
      w.put_bytes(v);
    } else {
      w.put_varint(v.size());
      for (const auto& e : v) postcard_put(w, e);
    }
  } else if constexpr (is_array<T>::value) {
    for (const auto& e : v) postcard_put(w, e);
  } else if constexpr (is_optional<T>::value) {
    w.put_option_tag(v.has_value());
    if (v) postcard_put(w, *v);
  } else if constexpr (requires { PostcardTraits<T>::write(w, v); }) {
    PostcardTraits<T>::write(w, v);
  } else {
    write_postcard(w, v);
  }
}

template <class T>
bool postcard_get(PostcardReader& r, T& v) {
  using namespace postcard_detail;
  if constexpr (std::is_same_v<T, bool>) return r.get_bool(v);
  else if constexpr (std::is_same_v<T, std::uint8_t>) return r.get_u8(v);
  else if constexpr (std::is_same_v<T, std::int8_t>) return r.get_i8(v);
  else if constexpr (std::is_same_v<T, std::uint16_t>) return r.get_u16(v);
  else if constexpr (std::is_same_v<T, std::uint32_t>) return r.get_u32(v);
  else if constexpr (std::is_same_v<T, std::uint64_t>) return r.get_u64(v);
  else if constexpr (std::is_same_v<T, std::int16_t>) return r.get_i16(v);
  else if constexpr (std::is_same_v<T, std::int32_t>) return r.get_i32(v);
  else if constexpr (std::is_same_v<T, std::int64_t>) return r.get_i64(v);
  else if constexpr (std::is_same_v<T, float>) return r.get_f32(v);
  else if constexpr (std::is_same_v<T, double>) return r.get_f64(v);
  else if constexpr (std::is_same_v<T, std::string>) return r.get_string(v);
  else if constexpr (is_vector<T>::value) {
    using E = typename T::value_type;
    std::uint64_t n = 0;
    if (!r.get_len(n)) return false;
    v.clear();
    if constexpr (std::is_same_v<E, std::uint8_t>) {
      std::span<const std::uint8_t> bytes;
      if (!r.get_bytes(n, bytes)) return false;
      v.assign(bytes.begin(), bytes.end());
    } else {
      v.reserve(r.reserve_hint(n, sizeof(E)));
      for (std::uint64_t i = 0; i < n; ++i) {
        if (!postcard_get(r, v.emplace_back())) return false;
      }
    }
    return true;
  } else if constexpr (is_array<T>::value) {
    for (auto& e : v) {
      if (!postcard_get(r, e)) return false;
    }
    return true;
  } else if constexpr (is_optional<T>::value) {
    bool present = false;
    if (!r.get_option_tag(present)) return false;
    if (!present) {
      v.reset();
      return true;
    }
    return postcard_get(r, v.emplace());
  } else if constexpr (requires { PostcardTraits<T>::read(r, v); }) {
    return PostcardTraits<T>::read(r, v);
  } else {
    return read_postcard(r, v);
  }
}

// Encodes into a caller's buffer from its first byte: the number of bytes written, or the failure.
template <class T>
std::expected<std::size_t, PostcardError> serialize_postcard_into(const T& value, std::span<std::uint8_t> out) {
  PostcardWriter w(out);
  postcard_put(w, value);
  return w.finish();
}

// Appends the encoding to a growable buffer; cannot fail.
template <class T>
void serialize_postcard(const T& value, std::vector<std::uint8_t>& out) {
  PostcardWriter w(out);
  postcard_put(w, value);
}

// Decodes one value from the start of the bytes; bytes after it are ignored.
template <class T>
std::expected<T, PostcardError> deserialize_postcard(std::span<const std::uint8_t> in) {
  PostcardReader r(in);
  T value{};
  if (!postcard_get(r, value)) return std::unexpected(*r.error());
  return value;
}

}  // namespace zarn::core
