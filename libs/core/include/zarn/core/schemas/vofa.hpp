#pragma once
// Per-joint channel frames in three widths (10, 16 and 20 channels). Each width is a pair of types
// with ids of their own; on the wire the widths differ only in the length of `ch`, so only the
// schema id tells them apart.

#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>

#include "zarn/core/schemas/codec.hpp"
#include "zarn/core/schemas/joints_frame.hpp"
#include "zarn/core/schemas/schema.hpp"

namespace zarn::core::schemas {

template <std::size_t N>
struct VofaEntry {
  std::uint8_t nid = 0;
  std::uint32_t status_word = 0;
  std::array<float, N> ch{};

  friend bool operator==(const VofaEntry&, const VofaEntry&) = default;
};

// The names and ids of each width's entry and frame.
template <std::size_t N>
struct VofaWidth;

template <>
struct VofaWidth<10> {
  static constexpr TypeInfo entry{.name = "VofaEntry10", .module = "vofa_entry10", .id = 0x0134};
  static constexpr TypeInfo frame{.name = "VofaFrame10", .module = "vofa_frame10", .id = 0x0135};
};
template <>
struct VofaWidth<16> {
  static constexpr TypeInfo entry{.name = "VofaEntry16", .module = "vofa_entry16", .id = 0x0136};
  static constexpr TypeInfo frame{.name = "VofaFrame16", .module = "vofa_frame16", .id = 0x0137};
};
template <>
struct VofaWidth<20> {
  static constexpr TypeInfo entry{.name = "VofaEntry20", .module = "vofa_entry20", .id = 0x0138};
  static constexpr TypeInfo frame{.name = "VofaFrame20", .module = "vofa_frame20", .id = 0x0139};
};

template <std::size_t N>
struct Schema<VofaEntry<N>> {
  static constexpr TypeInfo info = VofaWidth<N>::entry;
  static constexpr auto fields = FieldList{
      field("nid", &VofaEntry<N>::nid),
      field("status_word", &VofaEntry<N>::status_word),
      field("ch", &VofaEntry<N>::ch),
  };
};

template <std::size_t N>
struct JointsFrameInfo<VofaEntry<N>> {
  static constexpr TypeInfo info = VofaWidth<N>::frame;
};

using VofaEntry10 = VofaEntry<10>;
using VofaEntry16 = VofaEntry<16>;
using VofaEntry20 = VofaEntry<20>;
using VofaFrame10 = JointsFrame<VofaEntry10>;
using VofaFrame16 = JointsFrame<VofaEntry16>;
using VofaFrame20 = JointsFrame<VofaEntry20>;

}  // namespace zarn::core::schemas

ZARN_SCHEMA_EXTERN(zarn::core::schemas::VofaEntry10)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::VofaFrame10)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::VofaEntry16)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::VofaFrame16)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::VofaEntry20)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::VofaFrame20)
