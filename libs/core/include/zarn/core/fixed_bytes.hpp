#pragma once
// A byte vector with its capacity fixed at compile time: frames live on the stack, never on the heap.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zarn::core {

template <std::size_t Capacity>
class FixedBytes {
 public:
  static constexpr std::size_t capacity() { return Capacity; }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t* data() { return bytes_.data(); }
  std::span<const std::uint8_t> view() const { return {bytes_.data(), size_}; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

  void clear() { size_ = 0; }

  // Appends when the bytes fit; returns false and changes nothing otherwise.
  bool append(std::span<const std::uint8_t> more) {
    if (more.size() > Capacity - size_) return false;
    std::copy(more.begin(), more.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(size_));
    size_ += more.size();
    return true;
  }

  friend bool operator==(const FixedBytes& a, const FixedBytes& b) {
    return std::ranges::equal(a.view(), b.view());
  }

 private:
  std::array<std::uint8_t, Capacity> bytes_{};
  std::size_t size_ = 0;
};

}  // namespace zarn::core
