/*
 * Turns the hand_side value into frame names, finds the URDF text of the hand model and classifies
 * tactile lengths. Each side query goes through read_side, which logs the problem and leaves the
 * fallback to its caller. The online path tries the user's model, then the built-in one, and puts
 * the text in the store's session key and, through hand_urdf_for_side, in a cache slot for that
 * side; the offline path may be given an explicit file and writes neither. Both tactile checks
 * share a table of last seen classes, so a lasting mismatch is not logged again for each frame.
 */
#include "devices/zarn_glove/handlers/shared.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <map>
#include <mutex>

#include <fmt/ranges.h>

#include "algorithms/hand_ik_solver.hpp"
#include "devices/zarn_glove/builtin_hand_urdf.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/params/definitions.hpp"
#include "zarn/sdk/user/paths.hpp"

namespace zarn::sdk::glove {
namespace {

namespace log = rt::log;

// The decoded side text, or the WARN text of why there is none ({} stands for the error or the text).
struct SideTexts {
  // Logged as plain text. The two below are runtime format strings that get one argument, so they
  // can hold one {} at most, and a literal brace in them has to be doubled.
  std::string_view missing;
  std::string_view undecodable;
  std::string_view unknown;
};

enum class Side { Left, Right, Unknown };

// Decodes the value; every fallback logs its one WARN.
Side read_side(HandSideValue value, const SideTexts& texts, bool right_first) {
  if (!value) {
    log::warn(kSharedTarget, "{}", texts.missing);
    return Side::Unknown;
  }
  auto text = core::deserialize_postcard<std::string>(*value);
  if (!text) {
    log::warn(kSharedTarget, fmt::runtime(texts.undecodable), core::to_string(text.error()));
    return Side::Unknown;
  }
  const std::pair<std::string_view, Side> order[2] = {
      right_first ? std::pair{std::string_view("right"), Side::Right} : std::pair{std::string_view("left"), Side::Left},
      right_first ? std::pair{std::string_view("left"), Side::Left} : std::pair{std::string_view("right"), Side::Right}};
  for (const auto& [word, side] : order) {
    // The match is exact, case included: "Right" ends in the unknown warning.
    if (*text == word) return side;
  }
  log::warn(kSharedTarget, fmt::runtime(texts.unknown), *text);
  return Side::Unknown;
}

std::string frame_for_side(HandSideValue value, const SideTexts& texts, std::string_view right, std::string_view left,
                           std::string_view fallback) {
  // read_side has already logged why a side is Unknown, so the fallback is returned without
  // another message.
  switch (read_side(value, texts, true)) {
    case Side::Right: return std::string(right);
    case Side::Left: return std::string(left);
    case Side::Unknown: break;
  }
  return std::string(fallback);
}

std::string_view side_word(bool is_right) { return is_right ? "Right" : "Left"; }

// Changes A to Z only, whatever the locale, so the other bytes of a UTF-8 path stay as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The whole file; the error is the system's text (a directory fails on its first read).
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  // The deleter closes the file on every return below.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return std::unexpected(std::string(std::strerror(errno)));
  std::string out;
  char buf[8192];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    out.append(buf, n);
    // A short read means the end of the file or an error, which ferror tells apart after the loop.
    // A file of exactly 8192 bytes takes a second read, which returns 0.
    if (n < sizeof buf) break;
  }
  if (std::ferror(f.get())) return std::unexpected(std::string(std::strerror(errno)));
  return out;
}

// Brings different spellings of one path to the same form so that they can be compared.
// weakly_canonical also resolves links in the part that exists; if it fails, the lexical form
// still removes "." and ".." without asking the file system.
std::filesystem::path normal(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

// The user's models directory, where a calibration stores the hand models (the user layout's one rule).
std::filesystem::path models_dir(const std::filesystem::path& user_dir) { return user_dir / "models"; }

// A file directly in the user's models directory whose name ends in "_hand.urdf" (left_hand.urdf and
// right_hand.urdf among them): the user's own model files, which the side's own file stands for.
bool is_user_hand_model_file(const std::filesystem::path& path, const std::filesystem::path& user_dir) {
  const std::filesystem::path p = normal(path);
  // The parent must be the models directory itself, so a file in a subdirectory does not count. A
  // link is judged by its target: one that leads out of the directory does not count either.
  return p.parent_path() == normal(models_dir(user_dir)) && p.filename().string().ends_with("_hand.urdf");
}

struct Candidate {
  std::filesystem::path path;
  std::string label;
};

std::optional<Candidate> hand_model_candidate(const SdkParamStore& store, const std::filesystem::path& user_dir,
                                              bool is_right) {
  if (auto v = store.get(kHandModelPathKey)) {
    // A stored path to one of the user's own model files is passed over, so that the hand side
    // picks between left_hand.urdf and right_hand.urdf below and not an earlier setting.
    if (const auto* s = v->get_if<std::string>(); s != nullptr && !s->empty() && !is_user_hand_model_file(*s, user_dir)) {
      // Whether the file exists is not checked here. A missing custom file fails when it is read,
      // and the caller then goes on without a user model; the side's own file is not tried in its
      // place.
      return Candidate{*s, "custom hand_model_path"};
    }
  }
  auto own = models_dir(user_dir) / (is_right ? "right_hand.urdf" : "left_hand.urdf");
  std::error_code ec;
  // This overload reports errors through `ec` instead of throwing, and returns false for them, so
  // a path that cannot be examined counts as no model.
  if (!std::filesystem::exists(own, ec)) return std::nullopt;
  return Candidate{std::move(own), "user hand model"};
}

}  // namespace

ResolvedHandSide resolve_hand_side(HandSideValue value) {
  static constexpr SideTexts texts{
      "hand_side not available in dep_params, defaulting to Left / \"hand_emf_tx\"",
      "Failed to deserialize hand_side: {}, defaulting to Left / \"hand_emf_tx\"",
      "Unknown hand_side value \"{}\", defaulting to Left / \"hand_emf_tx\""};
  switch (read_side(value, texts, false)) {
    case Side::Left: return {"l_hand_emf_tx", false};
    case Side::Right: return {"r_hand_emf_tx", true};
    case Side::Unknown: break;
  }
  // is_right is false here just as for a left hand; only the frame name without a prefix shows
  // that the side is unknown.
  return {"hand_emf_tx", false};
}

std::string wrist_frame_for_side(HandSideValue value) {
  static constexpr SideTexts texts{
      "tf handler: hand_side not available, falling back to \"l_wrist\"",
      "tf handler: failed to deserialize hand_side: {}, falling back to \"l_wrist\"",
      "tf handler: unknown hand_side \"{}\", falling back to \"l_wrist\""};
  // The left name and the fallback are the same, so a caller cannot tell an unknown side from a
  // left one by the result.
  return frame_for_side(value, texts, "r_wrist", "l_wrist", "l_wrist");
}

std::string emf_tx_frame_for_side(HandSideValue value) {
  static constexpr SideTexts texts{"hand_side not available, falling back to \"hand_emf_tx\"",
                                   "Failed to deserialize hand_side: {}, falling back to \"hand_emf_tx\"",
                                   "Unknown hand_side value \"{}\", falling back to \"hand_emf_tx\""};
  // These are the same three names that resolve_hand_side returns, so a change to one must be made
  // in both.
  return frame_for_side(value, texts, "r_hand_emf_tx", "l_hand_emf_tx", "hand_emf_tx");
}

std::string palm_imu_frame_for_side(HandSideValue value) {
  static constexpr SideTexts texts{"hand_side not available, falling back to \"palm_imu_link\"",
                                   "Failed to deserialize hand_side: {}, falling back to \"palm_imu_link\"",
                                   "Unknown hand_side value \"{}\", falling back to \"palm_imu_link\""};
  return frame_for_side(value, texts, "r_palm_imu_link", "l_palm_imu_link", "palm_imu_link");
}

// Returns nothing when there is no usable user model, which sends both callers on to the built-in
// one; no failure here is passed on as an error.
std::optional<ChosenHandModel> choose_user_hand_model(SdkParamStore& store, bool is_right,
                                                      std::optional<std::string_view> label_arg, bool cache) {
  // The label only words the log lines. Whether the session key is written depends on `cache`
  // alone.
  const std::string_view label = label_arg.value_or("online");
  auto user = store.user();
  if (!user) {
    log::warn(kSharedTarget, "{} hand_model: SDK user unavailable (store unbound); using built-in default URDF", label);
    return std::nullopt;
  }
  // This return comes before the candidate search, so for the default user a custom
  // hand_model_path is not looked at either.
  if (user->empty()) {
    log::info(kSharedTarget, "{} hand_model: default SDK user uses built-in default URDF", label);
    return std::nullopt;
  }
  // There is one candidate at most; a refused one leaves none.
  auto c = hand_model_candidate(store, user_data_dir(*user), is_right);
  if (!c) return std::nullopt;
  const std::string path_text = c->path.string();
  const std::string lower = ascii_lower(path_text);
  // Refuses a path that names the other hand and not this one. The whole path is searched,
  // directories included: for a right hand, "/left/hand.urdf" is refused, "/left/right_hand.urdf"
  // passes because both words occur, and "/models/hand.urdf" passes because neither does.
  if (lower.find(is_right ? "left" : "right") != std::string::npos &&
      lower.find(is_right ? "right" : "left") == std::string::npos) {
    log::warn(kSharedTarget, "{} hand_model: hand_side={} but selected URDF path looks like opposite hand ({}), ignoring it",
              label, side_word(is_right), path_text);
    return std::nullopt;
  }
  log::info(kSharedTarget, "{} hand_model: loading {} from {}", label, c->label, path_text);
  auto text = read_text_file(c->path);
  if (!text) {
    log::warn(kSharedTarget, "{} hand_model: failed to read {} ({}), trying fallback: {}", label, c->label, path_text,
              text.error());
    return std::nullopt;
  }
  // A glove store always takes this session key.
  if (cache) (void)store.set(kHandModelContentKey, ParamValue(*text));
  return ChosenHandModel{std::move(*text), c->path, c->label};
}

std::string online_hand_model_urdf(SdkParamStore& store, bool is_right) {
  // Both ways out write the returned text to the session key: this call does it for a user model
  // because `cache` is true, the code below for the built-in one.
  if (auto chosen = choose_user_hand_model(store, is_right, "online", true)) return std::move(chosen->urdf);
  log::info(kSharedTarget, "{}", is_right ? "hand_model: using built-in RIGHT hand URDF"
                                          : "hand_model: using built-in LEFT hand URDF");
  std::string text(builtin_hand_urdf(is_right));
  (void)store.set(kHandModelContentKey, ParamValue(text));
  return text;
}

std::expected<OfflineHandModel, SdkError> offline_hand_model(SdkParamStore& store, bool is_right,
                                                             const std::optional<std::filesystem::path>& urdf_path) {
  // A path the caller named is binding: if it cannot be read, the result is an error and neither
  // the user's nor the built-in model is tried. The check for the opposite hand does not apply to
  // it.
  if (urdf_path) {
    auto text = read_text_file(*urdf_path);
    if (!text) {
      return std::unexpected(
          SdkError::internal(fmt::format("failed to read explicit urdf_path ({}): {}", urdf_path->string(), text.error())));
    }
    return OfflineHandModel{std::make_shared<const std::string>(std::move(*text)), HandModelSource::Explicit};
  }
  if (auto chosen = choose_user_hand_model(store, is_right, "offline", false)) {
    return OfflineHandModel{std::make_shared<const std::string>(std::move(chosen->urdf)), HandModelSource::User};
  }
  // Asked again at every motion of a wearer who has not calibrated yet: said once, where a person reads it.
  static std::atomic<bool> warned{false};
  // The terminal test comes first, so a call without a terminal does not use up the single
  // warning. exchange lets just one of several threads see false. The flag belongs to the process,
  // so after the warning another device or the other hand is logged at Debug.
  const bool warn = ::isatty(STDERR_FILENO) == 1 && !warned.exchange(true);
  log::log(warn ? log::Level::Warn : log::Level::Debug, kSharedTarget,
           "offline hand_model: SN={} using built-in default URDF for {}", store.serial(), side_word(is_right));
  return OfflineHandModel{std::make_shared<const std::string>(builtin_hand_urdf(is_right)), HandModelSource::BuiltIn};
}

std::shared_ptr<const std::string> hand_urdf_for_side(SdkParamStore& store, bool is_right) {
  const auto slot = is_right ? HandModelSlot::Right : HandModelSlot::Left;
  // A hit skips both the file read and the write to the session key, so an edited model file goes
  // unnoticed while the slot is filled.
  if (auto cached = store.hand_model_cached(slot)) return cached;
  // This function holds no lock between the miss and the fill, so two callers may both load the
  // model. Each returns what hand_model_cache_fill gives back, not the text it loaded itself.
  return store.hand_model_cache_fill(slot, std::make_shared<const std::string>(online_hand_model_urdf(store, is_right)));
}

std::expected<core::schemas::Pose, SdkError> hand_ik_for_side(SdkParamStore& store, bool is_right) {
  // The temporary pointer lives until the end of the full expression, so the text outlasts the
  // parse.
  return algorithms::hand_ik_model_from_urdf(*hand_urdf_for_side(store, is_right));
}

namespace {

// Lengths in the order palm, thumb, index, middle, ring, pinky, which `found` in
// check_tactile_zones_layout has to follow. The two layouts differ only in the thumb (50 against
// 60) and the index finger (45 against 54).
constexpr std::array<std::size_t, 6> kZoneLengths{308, 50, 45, 60, 54, 55};
constexpr std::array<std::size_t, 6> kLegacyZoneLengths{308, 60, 54, 60, 54, 55};

struct LengthClasses {
  std::mutex mu;
  std::map<std::string, TactileLengthClass, std::less<>> last;
};

LengthClasses& length_classes() {
  static auto* table = new LengthClasses;  // outlives every handler task
  return *table;
}

std::string length_list(std::span<const std::size_t> lengths) { return fmt::format("[{}]", fmt::join(lengths, ", ")); }

}  // namespace

// True when the class is news for this serial number and topic: on the first call, or when it
// differs from the one before. The sequence Accepted, Legacy, Legacy, Accepted gives true, true,
// false, true.
bool record_tactile_length_class(std::string_view serial, std::string_view topic, TactileLengthClass c) {
  auto& t = length_classes();
  const std::string key = std::string(serial) + '/' + std::string(topic);
  std::lock_guard lock(t.mu);
  auto it = t.last.find(key);
  if (it == t.last.end()) {
    t.last.emplace(key, c);
    return true;
  }
  const bool changed = it->second != c;
  it->second = c;
  return changed;
}

TactileLengthClass check_tactile_zones_layout(std::string_view serial, const core::schemas::TactileZones& z) {
  const std::array<std::size_t, 6> found{z.palm.size(), z.thumb.size(), z.index.size(),
                                         z.middle.size(), z.ring.size(), z.pinky.size()};
  // All six lengths have to match, so a palm of 307 with the other five correct is already Other.
  const auto c = found == kZoneLengths         ? TactileLengthClass::Accepted
                 : found == kLegacyZoneLengths ? TactileLengthClass::Legacy
                                               : TactileLengthClass::Other;
  // Accepted layouts are recorded as well, without a message. That way a mismatch after a good
  // frame counts as a change and is logged again.
  if (!record_tactile_length_class(serial, "tactile_zones", c)) return c;
  const auto schema_id = *core::schemas::Schema<core::schemas::TactileZones>::info.id;
  if (c == TactileLengthClass::Legacy) {
    log::error(kSharedTarget,
               "tactile_len_mismatch: legacy 768 TactileZones {}, expected {} (24x31). sn={} topic=tactile_zones "
               "schema_id=0x{:04x} — rejecting (not cached/derived)",
               length_list(found), length_list(kZoneLengths), serial, schema_id);
  } else if (c == TactileLengthClass::Other) {
    log::error(kSharedTarget,
               "tactile_len_mismatch: corrupt/unsupported TactileZones {}, expected {} (24x31). sn={} "
               "topic=tactile_zones — rejecting",
               length_list(found), length_list(kZoneLengths), serial);
  }
  return c;
}

TactileLengthClass check_tactile_frame_length(std::string_view serial, std::string_view topic, std::uint16_t schema_id,
                                              std::size_t count) {
  // 744 is the 24 × 31 named in the messages; a count of 743 is neither grid and becomes Other.
  constexpr std::size_t kGrid = 744, kLegacyGrid = 768;
  const auto c = count == kGrid         ? TactileLengthClass::Accepted
                 : count == kLegacyGrid ? TactileLengthClass::Legacy
                                        : TactileLengthClass::Other;
  // A topic of "tactile_zones" would share its entry with check_tactile_zones_layout, and the two
  // checks would then overwrite each other's last class.
  if (!record_tactile_length_class(serial, topic, c)) return c;
  if (c == TactileLengthClass::Legacy) {
    log::error(kSharedTarget,
               "tactile_len_mismatch: legacy 768 firmware/recording detected; expected {} (24x31). sn={} topic={} "
               "schema_id=0x{:04x} actual={} — rejecting (not derived/rendered/recorded as new contract)",
               kGrid, serial, topic, schema_id, count);
  } else if (c == TactileLengthClass::Other) {
    log::error(kSharedTarget,
               "tactile_len_mismatch: corrupt/unsupported tactile length. sn={} topic={} schema_id=0x{:04x} actual={} "
               "expected={} — rejecting",
               serial, topic, schema_id, count, kGrid);
  }
  // The class is returned whether or not it was logged, so the caller must act on it for each
  // frame.
  return c;
}

}  // namespace zarn::sdk::glove
