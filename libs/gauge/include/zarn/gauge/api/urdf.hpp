#pragma once
// The hand as URDF text. A user's hand is written by patching the built-in base description with
// the numbers of a `HandModel` in one streaming pass (`build_urdf`); everything the pass does not
// name is copied byte for byte. Descriptions come in two forms: "tx-base" (rooted at the EMF
// transmitter, as built) and "wrist-base" (rooted at the wrist), converted by moving whole blocks.
// URDF lengths are metres; the model's millimetres are divided by 1000 on the way in.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zarn/gauge/algo/hand.hpp"
#include "zarn/gauge/error.hpp"

namespace zarn::gauge {

// The built-in base description `base_urdf_v15.urdf` (tx-base form, robot "right_hand").
std::string_view base_urdf();

// The base with the model's transmitter pose, metacarpal positions, bone lengths, coil poses and
// the visuals that follow them. Failures: "XML parse error: ...", "write error: ...", "UTF-8 error: ...".
std::expected<std::string, Error> build_urdf(std::string_view tmpl, const HandModel& model);

class RerootError {
 public:
  enum class Kind : std::uint8_t { Parse, MissingJoint, BlockNotFound };

  static RerootError parse(Error source) { return {Kind::Parse, {}, {}, std::move(source)}; }
  static RerootError missing_joint(std::string joint, std::string form) {
    return {Kind::MissingJoint, std::move(joint), std::move(form), std::nullopt};
  }
  static RerootError block_not_found(std::string tag, std::string name) {
    return {Kind::BlockNotFound, std::move(tag), std::move(name), std::nullopt};
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // "URDF parse failed", "missing expected joint '{joint}' — input URDF is not in {form} form",
  // "XML block boundary not found for {tag} '{name}'".
  [[nodiscard]] std::string message() const;
  // The URDF reader's error of a Parse failure.
  [[nodiscard]] const Error* source() const { return source_ ? &*source_ : nullptr; }
  // As a generic error: the message with the source below it.
  [[nodiscard]] Error to_error() const;

 private:
  RerootError(Kind kind, std::string a, std::string b, std::optional<Error> source)
      : kind_(kind), a_(std::move(a)), b_(std::move(b)), source_(std::move(source)) {}

  Kind kind_;
  std::string a_;  // joint or tag
  std::string b_;  // form label or element name
  std::optional<Error> source_;
};

// Makes `child` the root: the fixed joint `joint` from `parent` to `child` is replaced by the fixed
// joint `new_joint` from `child` to `parent` with the inverse origin. Links may be renamed on the way.
std::expected<std::string, RerootError> reroot_fixed_joint(std::string_view text, std::string_view joint,
                                                           std::string_view parent, std::string_view child,
                                                           std::string_view new_joint, std::string_view form,
                                                           std::optional<std::string_view> new_parent,
                                                           std::optional<std::string_view> new_child);

// tx-base -> wrist-base: `emf_tx` becomes `emf_tx_base`, hanging from the wrist by `emf_tx_base_fixed`.
std::expected<std::string, RerootError> reroot_to_wrist_base(std::string_view text);
// wrist-base -> tx-base, the inverse of reroot_to_wrist_base.
std::expected<std::string, RerootError> reroot_to_tx_base(std::string_view text);

// The byte range [start, end) of the element `<tag name="name"` with its whole lines: from the
// start of its line to after the line feed that follows it.
std::optional<std::pair<std::size_t, std::size_t>> find_xml_block(std::string_view text, std::string_view tag,
                                                                  std::string_view name);

// Building blocks of build_urdf.
using Triple3 = std::array<double, 3>;
std::optional<std::string> attr_value(std::string_view start_tag, std::string_view name);
// The origin element with the given parts replaced; always both attributes, xyz first.
std::string origin_element(std::string_view old_origin, const std::optional<Triple3>& xyz,
                           const std::optional<Triple3>& rpy);
// Three numbers, each with ten decimals (a negative zero prints as zero), joined by blanks.
std::string format_triple(const Triple3& v);
// One number as format_triple writes it.
std::string format_number(double v);

}  // namespace zarn::gauge
