/*
 * Builds component columns and reads them back. Fixed-width values go into a flat little-endian
 * byte buffer and text into a separate list of strings; the builders here fill one or the other.
 * The typed readers return an empty vector, not an error, when the element type doesn't match.
 */
#include "zarn/velna/component.hpp"

#include <algorithm>

namespace zarn::velna {

namespace {
// Both tables are indexed by the enumerator's value, so their order must follow ElementType. Text
// has size 0 because its strings vary in length.
constexpr std::array<std::string_view, 9> kTypeNames = {"u8", "u16", "u32", "u64", "i64", "f32", "f64", "bool", "text"};
constexpr std::array<std::size_t, 9> kTypeSizes = {1, 2, 4, 8, 8, 4, 8, 1, 0};
}  // namespace

std::string_view to_string(ElementType t) { return kTypeNames[static_cast<std::size_t>(t)]; }

std::optional<ElementType> element_type_from(std::string_view name) {
  for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
    if (kTypeNames[i] == name) return static_cast<ElementType>(i);
  }
  return std::nullopt;
}

std::size_t element_size(ElementType t) { return kTypeSizes[static_cast<std::size_t>(t)]; }

// Counts scalars, not rows: three colours are 12 u8 elements.
std::uint64_t Component::element_count() const {
  if (type == ElementType::Text) return texts.size();
  const std::size_t w = element_size(type);
  return w == 0 ? 0 : bytes.size() / w;
}

std::vector<bool> Component::bools() const {
  std::vector<bool> out;
  if (type != ElementType::Bool) return out;
  for (auto b : bytes) out.push_back(b != 0);
  return out;
}

std::vector<Color> Component::colors() const {
  std::vector<Color> out;
  if (type != ElementType::U8 || bytes.size() % 4 != 0) return out;
  for (std::size_t i = 0; i < bytes.size(); i += 4) out.push_back({bytes[i], bytes[i + 1], bytes[i + 2], bytes[i + 3]});
  return out;
}

void detail::append_le(std::vector<std::uint8_t>& out, const void* data, std::size_t count, std::size_t width) {
  const std::size_t n = count * width;
  // Empty input may come with a null pointer, which memcpy must not get even for zero bytes.
  if (n == 0) return;
  const std::size_t at = out.size();
  out.resize(at + n);
  std::memcpy(out.data() + at, data, n);
  // Reverses each appended element in place, leaving earlier bytes alone: a u32 of 1 goes from 00
  // 00 00 01 to 01 00 00 00.
  if constexpr (std::endian::native == std::endian::big) {
    for (std::size_t i = at; width > 1 && i < out.size(); i += width) std::reverse(out.begin() + i, out.begin() + i + width);
  }
}

Component color_column(std::string name, std::span<const Color> colors) {
  static_assert(sizeof(Color) == 4, "a colour is its four bytes");
  Component c{std::move(name), ElementType::U8, {colors.size(), 4}, {}, {}};
  c.bytes.resize(colors.size() * 4);
  if (!colors.empty()) std::memcpy(c.bytes.data(), colors.data(), c.bytes.size());
  return c;
}

Component bool_column(std::string name, std::span<const bool> values) {
  Component c{std::move(name), ElementType::Bool, {values.size()}, {}, {}};
  for (bool v : values) c.bytes.push_back(v ? 1 : 0);
  return c;
}

// The span points at the parameter, which is enough because bool_column copies the value before
// returning.
Component bool_value(std::string name, bool value) { return bool_column(std::move(name), std::span<const bool>(&value, 1)); }

Component text_column(std::string name, std::vector<std::string> texts) {
  Component c{std::move(name), ElementType::Text, {texts.size()}, {}, std::move(texts)};
  return c;
}

Component text_value(std::string name, std::string text) {
  // Filled by push_back because an initializer list would copy the string.
  std::vector<std::string> one;
  one.push_back(std::move(text));
  return text_column(std::move(name), std::move(one));
}

}  // namespace zarn::velna
