/*
 * Plain data records that carry their own JSON description: fields() pairs each key with a pointer
 * to the member and, where needed, a rule for a missing or empty value. Records nest, so a view
 * such as ListView or ShowView relies on the fields() of the rows inside it. ComponentView is
 * shared by the export, preview and import views, and a change to its keys shows in all three. The
 * compiler does not check that a member is listed, so a new one needs its own entry.
 */
#pragma once
// The view records of the `user` command. Their human text is the user command's own; these are their JSON
// forms, written with report::emit(mode, view, human).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "format/format.hpp"
#include "report/fields.hpp"

namespace zarn::cli::report {

// Per-hand hand-model calibration state of a user.
struct Calibrated {
  // Both sides start as false and there is no third state here; ListRow can leave out the whole
  // record instead.
  bool left = false;
  bool right = false;

  static constexpr auto fields() {
    return core::FieldList{field("left", &Calibrated::left), field("right", &Calibrated::right)};
  }
};

// One registered user.
struct ListRow {
  std::string name = {};
  bool is_current = false;
  // Absent and false are different answers. In a condition the bare optional tests presence, so an
  // optional holding false still counts as true; read the value with * or value_or.
  std::optional<bool> is_default = {};
  std::optional<bool> calibratable = {};
  std::optional<Calibrated> calibrated = {};
  std::optional<std::string> created_at = {};

  // The strings are the keys a script reads: renaming a member leaves the output alone, renaming
  // its key changes it.
  static constexpr auto fields() {
    using enum Rule;
    return core::FieldList{field("name", &ListRow::name),
                           field("is_current", &ListRow::is_current),
                           field("is_default", &ListRow::is_default, OmitWhenAbsent),
                           field("calibratable", &ListRow::calibratable, OmitWhenAbsent),
                           field("calibrated", &ListRow::calibrated, OmitWhenAbsent),
                           field("created_at", &ListRow::created_at, OmitWhenAbsent)};
  }
};

// Printed by `user list`.
struct ListView {
  // No omit rule is given for this list, so its key stays when there are no users.
  std::vector<ListRow> users = {};

  static constexpr auto fields() { return core::FieldList{field("users", &ListView::users)}; }
};

// Printed by `user create`, `switch`, `delete` and `rename`.
struct ActionView {
  std::string action = {};  // "created", "switched", "deleted" or "renamed"
  std::string name = {};  // the new name after a rename
  // Holds the old name after a rename; the key is dropped when this is unset.
  std::optional<std::string> previous_name = {};
  std::string current_user = {};

  static constexpr auto fields() {
    using enum Rule;
    return core::FieldList{field("action", &ActionView::action), field("name", &ActionView::name),
                           field("previous_name", &ActionView::previous_name, OmitWhenAbsent),
                           field("current_user", &ActionView::current_user)};
  }
};

// One calibration component of a bundle.
struct ComponentView {
  std::string name = {};  // for example "hand_model.left", "tactile.model"
  std::optional<std::string> device_sn = {};
  // Free text as far as this type goes: a misspelt state compiles and reaches the output.
  std::string state = {};
  std::optional<std::string> reason = {};
  std::optional<std::string> detail = {};

  static constexpr auto fields() {
    using enum Rule;
    return core::FieldList{
        field("name", &ComponentView::name), field("device_sn", &ComponentView::device_sn, OmitWhenAbsent),
        field("state", &ComponentView::state), field("reason", &ComponentView::reason, OmitWhenAbsent),
        field("detail", &ComponentView::detail, OmitWhenAbsent)};
  }
};

// Printed by `user export`.
struct ExportView {
  std::string path = {};
  std::string name = {};
  // Optional so that an unknown size can be told from a file of 0 bytes.
  std::optional<std::uint64_t> size_bytes = {};
  std::vector<ComponentView> components = {};

  static constexpr auto fields() {
    using enum Rule;
    return core::FieldList{field("path", &ExportView::path), field("name", &ExportView::name),
                           field("size_bytes", &ExportView::size_bytes, OmitWhenAbsent),
                           field("components", &ExportView::components)};
  }
};

// Printed when an import bundle is previewed.
struct PreviewView {
  std::string source_user = {};
  std::string created_at = {};
  // Unlike the other optionals in these records, an absent version is written as null, so the key
  // is there either way.
  std::optional<std::uint32_t> bundle_version = {};
  std::vector<std::string> device_sns = {};
  std::vector<ComponentView> components = {};
  std::vector<std::string> conflicts = {};

  static constexpr auto fields() {
    using enum Rule;
    // conflicts is dropped when empty while device_sns and components are not, so a preview with
    // all three lists empty still has the latter two keys.
    return core::FieldList{field("source_user", &PreviewView::source_user),
                           field("created_at", &PreviewView::created_at),
                           field("bundle_version", &PreviewView::bundle_version, NullWhenAbsent),
                           field("device_sns", &PreviewView::device_sns),
                           field("components", &PreviewView::components),
                           field("conflicts", &PreviewView::conflicts, OmitWhenEmpty)};
  }
};

// Printed by `user import` after the import.
struct ImportView {
  std::string name = {};
  std::vector<ComponentView> components = {};
  std::optional<std::string> backup_path = {};

  static constexpr auto fields() {
    using enum Rule;
    return core::FieldList{field("name", &ImportView::name), field("components", &ImportView::components),
                           field("backup_path", &ImportView::backup_path, OmitWhenAbsent)};
  }
};

// The state of one hand-model artifact of a user.
struct HandArtifactView {
  // Nothing here ties this flag to the optionals below, so whoever fills the record must keep them
  // in agreement.
  bool calibrated = false;
  std::optional<std::string> file_name = {};
  std::optional<std::uint64_t> size_bytes = {};
  std::optional<format::Timestamp> calibrated_at = {};  // written as RFC 3339

  static constexpr auto fields() {
    using enum Rule;
    return core::FieldList{field("calibrated", &HandArtifactView::calibrated),
                           field("file_name", &HandArtifactView::file_name, OmitWhenAbsent),
                           field("size_bytes", &HandArtifactView::size_bytes, OmitWhenAbsent),
                           field("calibrated_at", &HandArtifactView::calibrated_at, OmitWhenAbsent)};
  }
};

// One glove with tactile data.
struct TactileEntryView {
  std::string sn = {};
  bool calibrated = false;
  std::optional<format::Timestamp> calibrated_at = {};  // written as RFC 3339
  // An empty list drops the key, so a reader must take its absence as no missing files.
  std::vector<std::string> missing_model_files = {};

  static constexpr auto fields() {
    using enum Rule;
    return core::FieldList{field("sn", &TactileEntryView::sn), field("calibrated", &TactileEntryView::calibrated),
                           field("calibrated_at", &TactileEntryView::calibrated_at, OmitWhenAbsent),
                           field("missing_model_files", &TactileEntryView::missing_model_files, OmitWhenEmpty)};
  }
};

// Printed by `user show`.
struct ShowView {
  std::string name = {};
  bool is_current = false;
  std::optional<std::string> description = {};
  // Neither hand is optional, so both keys are written for each user. A default record comes out
  // as calibrated false alone, since its other three members are absent and omitted.
  HandArtifactView left_hand = {};
  HandArtifactView right_hand = {};
  std::vector<TactileEntryView> tactile = {};

  static constexpr auto fields() {
    using enum Rule;
    return core::FieldList{field("name", &ShowView::name),
                           field("is_current", &ShowView::is_current),
                           field("description", &ShowView::description, OmitWhenAbsent),
                           field("left_hand", &ShowView::left_hand),
                           field("right_hand", &ShowView::right_hand),
                           field("tactile", &ShowView::tactile)};
  }
};

}  // namespace zarn::cli::report
