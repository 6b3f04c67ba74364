#pragma once
// A growable byte buffer with the format's little-endian primitives. Unlike std::vector it does not
// zero what it grows into, which matters on the message path.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace zarn::recording::mcap {

// Stores v little-endian at p (unaligned).
template <class T>
inline void store_le(std::uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof(T));
  } else {
    for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

class ByteBuffer {
 public:
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* data() const { return data_.get(); }
  std::uint8_t* data() { return data_.get(); }
  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
  void clear() { size_ = 0; }

  void reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
  }

  // Room for at least n more bytes at the end; advance() then keeps what was written there.
  std::span<std::uint8_t> spare(std::size_t n) {
    if (capacity_ - size_ < n) reserve(std::max(size_ + n, capacity_ * 2));
    return {data_.get() + size_, capacity_ - size_};
  }
  void advance(std::size_t n) { size_ += n; }

  void append(const void* p, std::size_t n) {
    if (n == 0) return;
    if (capacity_ - size_ < n) reserve(std::max(size_ + n, capacity_ * 2));
    std::memcpy(data_.get() + size_, p, n);
    size_ += n;
  }
  void append(std::span<const std::uint8_t> b) { append(b.data(), b.size()); }

  void u8(std::uint8_t v) { append(&v, 1); }
  void u16(std::uint16_t v) { put_le(v); }
  void u32(std::uint32_t v) { put_le(v); }
  void u64(std::uint64_t v) { put_le(v); }
  // String: u32 byte count, then the bytes.
  void str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    append(s.data(), s.size());
  }

  void set_u32(std::size_t at, std::uint32_t v) { set_le(at, v); }
  void set_u64(std::size_t at, std::uint64_t v) { set_le(at, v); }

 private:
  template <class T>
  void put_le(T v) {
    if (capacity_ - size_ < sizeof(T)) reserve(std::max(size_ + sizeof(T), capacity_ * 2));
    set_le(size_, v);
    size_ += sizeof(T);
  }
  template <class T>
  void set_le(std::size_t at, T v) { store_le(data_.get() + at, v); }

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace zarn::recording::mcap
