#pragma once
// The documents compiled into the library from data/ (see cmake/embed.cmake).

#include <string_view>

namespace zarn::gauge::embedded {

extern const std::string_view skeleton;
extern const std::string_view skeleton_variant;

}  // namespace zarn::gauge::embedded
