#pragma once
// A component: one named column of values logged at an entity. Numbers are kept as little-endian
// bytes (the form they travel in); texts are kept as texts.
//
//   Component c = column("Points3D.positions", std::span<const float>(xyz), {n, 3});
//   std::vector<float> back = c.values<float>();  // empty when the element type differs

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zarn::velna {

enum class ElementType : std::uint8_t { U8, U16, U32, U64, I64, F32, F64, Bool, Text };

// The name of an element type in the message head ("u8", "f32", "text", ...).
std::string_view to_string(ElementType t);
std::optional<ElementType> element_type_from(std::string_view name);
// Bytes per element; 0 for texts.
std::size_t element_size(ElementType t);

template <class T>
constexpr std::optional<ElementType> element_type_of() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return ElementType::U8;
  else if constexpr (std::is_same_v<T, std::uint16_t>) return ElementType::U16;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return ElementType::U32;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return ElementType::U64;
  else if constexpr (std::is_same_v<T, std::int64_t>) return ElementType::I64;
  else if constexpr (std::is_same_v<T, float>) return ElementType::F32;
  else if constexpr (std::is_same_v<T, double>) return ElementType::F64;
  else return std::nullopt;
}

using Vec3 = std::array<float, 3>;
using Quat = std::array<float, 4>;  // x, y, z, w

// 32-bit RGBA, stored and sent in the byte order R, G, B, A.
struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Color&, const Color&) = default;
};

struct Component {
  std::string name;                // "{Record}.{field}", e.g. "Points3D.positions"
  ElementType type = ElementType::U8;
  std::vector<std::uint64_t> shape;  // its product is the element count
  std::vector<std::uint8_t> bytes;   // numbers (and bools as 0/1 bytes), little-endian
  std::vector<std::string> texts;    // texts, when type is Text

  std::uint64_t element_count() const;

  // The values read back, or empty when T is not the element type.
  template <class T>
  std::vector<T> values() const {
    std::vector<T> out;
    if (element_type_of<T>() != type || bytes.size() % sizeof(T) != 0) return out;
    if (bytes.empty()) return out;  // memcpy must not see the null data of an empty vector
    out.resize(bytes.size() / sizeof(T));
    std::memcpy(out.data(), bytes.data(), bytes.size());
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
      for (auto& v : out) v = std::bit_cast<T>(std::byteswap(std::bit_cast<unsigned_of<T>>(v)));
    }
    return out;
  }
  std::vector<bool> bools() const;
  std::vector<Color> colors() const;  // a u8 column of shape [n, 4]

  friend bool operator==(const Component&, const Component&) = default;

 private:
  template <class T>
  using unsigned_of = std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                         std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;
};

namespace detail {
void append_le(std::vector<std::uint8_t>& out, const void* data, std::size_t count, std::size_t width);
}

// A numeric column; an empty shape means one dimension of values.size().
template <class T>
Component column(std::string name, std::span<const T> values, std::vector<std::uint64_t> shape = {}) {
  static_assert(element_type_of<T>().has_value(), "not a column element type");
  Component c{std::move(name), *element_type_of<T>(), std::move(shape), {}, {}};
  if (c.shape.empty()) c.shape = {values.size()};
  detail::append_le(c.bytes, values.data(), values.size(), sizeof(T));
  return c;
}
// Rows of N floats (positions, quaternions) as a [rows, N] column.
template <std::size_t N>
Component column(std::string name, std::span<const std::array<float, N>> rows) {
  return column<float>(std::move(name), std::span<const float>(rows.empty() ? nullptr : rows.front().data(), rows.size() * N),
                       {rows.size(), N});
}
Component color_column(std::string name, std::span<const Color> colors);
Component bool_column(std::string name, std::span<const bool> values);
Component bool_value(std::string name, bool value);
Component text_column(std::string name, std::vector<std::string> texts);
Component text_value(std::string name, std::string text);
template <class T>
Component value(std::string name, T v) {
  return column<T>(std::move(name), std::span<const T>(&v, 1));
}

}  // namespace zarn::velna
