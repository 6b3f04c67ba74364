#pragma once
// The task joints of a target finger: the thumb's 0 to 3, then the finger's 4f to 4f + 3 (task columns 0 to 7).

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace zarn::doctor::opposition {

inline std::array<std::size_t, 8> task_joints(std::size_t finger) {
  return {0, 1, 2, 3, 4 * finger, 4 * finger + 1, 4 * finger + 2, 4 * finger + 3};
}

// The log's finger names, thumb first.
inline std::string_view finger_name(std::size_t finger) {
  static constexpr std::string_view names[] = {"拇指", "食指", "中指", "无名指", "小指"};
  return names[finger];
}

inline bool is_task_joint(const std::optional<std::size_t>& finger, std::size_t joint) {
  return finger && (joint < 4 || joint / 4 == *finger);
}

}  // namespace zarn::doctor::opposition
