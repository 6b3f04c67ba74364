#pragma once
// The documents compiled into the library from data/ (see cmake/embed.cmake).

#include <string_view>

namespace zarn::gauge::embedded {

extern const std::string_view skeleton;
extern const std::string_view skeleton_variant;
extern const std::string_view base_urdf_v15;
extern const std::string_view joint_limits;

}  // namespace zarn::gauge::embedded
