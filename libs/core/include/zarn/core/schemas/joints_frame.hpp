#pragma once
// The frame shape that the joint feedback, diagnostic, calibration and channel frames share: a
// sequence number, the joint count as sent, and one entry per joint. Each entry type has its own
// frame type (its own name and id), declared by specialising JointsFrameInfo beside the entry.

#include <cstdint>
#include <tuple>
#include <vector>

#include "zarn/core/schemas/schema.hpp"

namespace zarn::core::schemas {

template <class Entry>
struct JointsFrame {
  std::uint32_t seq = 0;
  std::uint8_t num_joints = 0;  // carried as sent, independent of the length of `joints`
  std::vector<Entry> joints;

  friend bool operator==(const JointsFrame&, const JointsFrame&) = default;
};

// The name, module and id of the frame of `Entry`.
template <class Entry>
struct JointsFrameInfo;

template <class Entry>
struct Schema<JointsFrame<Entry>> {
  static constexpr TypeInfo info = JointsFrameInfo<Entry>::info;
  static constexpr auto fields = FieldList{
      field("seq", &JointsFrame<Entry>::seq),
      field("num_joints", &JointsFrame<Entry>::num_joints),
      field("joints", &JointsFrame<Entry>::joints),
  };
};

}  // namespace zarn::core::schemas
