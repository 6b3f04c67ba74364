#pragma once
// The skeleton JSON document a `HandModel` starts from, and the two documents built into the library.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zarn/gauge/algo/hand.hpp"
#include "zarn/gauge/error.hpp"

namespace zarn::gauge {

using Triple = std::array<double, 3>;

struct JsonMetacarpal {
  Triple pos{};
  Triple rpy{};  // checked, then unused
};

struct JsonBones {
  double proximal = 0.0;
  double middle = 0.0;
  double distal = 0.0;
};

struct JsonFinger {
  JsonMetacarpal metacarpal;
  JsonBones bones;
  Triple coil_offset{};
  std::optional<Triple> coil_rpy;  // "coilRPY" or "coilRpy"
};

struct JsonCouplingK {
  double k_flex = 0.0;
  double k_abd = 0.0;
  double k_cross = 0.0;
};

struct JsonThumbFinger : JsonFinger {
  std::optional<double> cmc_rot_offset;       // checked, then unused
  std::optional<JsonCouplingK> coupling_k;    // checked, then unused
};

struct JsonFingerSet {
  JsonThumbFinger thumb;
  JsonFinger index, middle, ring, pinky;
};

struct JsonEmfBase {
  Triple pos{};
  Triple rpy{};
};

struct JsonOverrides {
  JsonEmfBase emf_base;
  JsonFingerSet fingers;
};

struct JsonMeta {
  std::string hand;
  std::optional<std::string> data_dir;
};

struct JsonSkeleton {
  JsonOverrides overrides;
  std::optional<JsonMeta> meta;  // "metadata" is checked to be JSON and dropped
};

// Reads the document. A failure has the text "failed to parse skeleton JSON string" and the JSON
// reader's error (naming the key, with line and column) as its cause.
std::expected<JsonSkeleton, Error> read_skeleton_json(std::string_view text);
// read_skeleton_json, then HandModel::from_skeleton.
std::expected<HandModel, Error> parse_skeleton_json(std::string_view text);

// The built-in skeleton documents: the first, or the second when `variant` is set.
std::string_view builtin_skeleton(bool variant);

}  // namespace zarn::gauge
