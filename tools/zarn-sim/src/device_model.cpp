#include "zarn/sim/device_model.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

namespace zarn::sim {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool readable(Access a) { return a != Access::WriteOnly; }
bool writable(Access a) { return a != Access::ReadOnly; }

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace

std::string_view to_string(DeviceType t) {
  switch (t) {
    case DeviceType::Glove: return "ZG1";
    case DeviceType::Zh2: return "ZH2";
    case DeviceType::Zh1: return "ZH1";
  }
  return "?";
}

std::string_view to_string(Handedness h) { return h == Handedness::Left ? "left" : "right"; }

std::optional<DeviceType> parse_device_type(std::string_view text) {
  const std::string t = lower(text);
  if (t == "zg1" || t == "glove") return DeviceType::Glove;
  if (t == "zh1") return DeviceType::Zh1;
  if (t == "zh2") return DeviceType::Zh2;
  return std::nullopt;
}

std::optional<Handedness> parse_handedness(std::string_view text) {
  const std::string t = lower(text);
  if (t == "left") return Handedness::Left;
  if (t == "right") return Handedness::Right;
  return std::nullopt;
}

std::optional<std::array<std::uint8_t, 3>> parse_version(std::string_view text) {
  std::array<std::uint8_t, 3> out{};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    unsigned v = 0;
    auto [next, ec] = std::from_chars(p, end, v);
    if (ec != std::errc{} || next == p || v > 255) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(v);
    p = next;
  }
  if (p != end) return std::nullopt;
  return out;
}

std::string default_serial(DeviceType type, Handedness hand) {
  return std::string(to_string(type)) + (hand == Handedness::Left ? 'J' : 'K') + "0001";
}

DeviceModel::DeviceModel(Identity identity) : identity_(std::move(identity)) {
  if (identity_.sn.empty()) identity_.sn = default_serial(identity_.type, identity_.hand);
  resources_ = default_resources(identity_);
}

Identity DeviceModel::identity() const {
  std::lock_guard lock(mu_);
  return identity_;
}

std::optional<std::size_t> DeviceModel::index_of(std::uint16_t node_id, std::uint16_t resource_id) const {
  auto it = std::ranges::find_if(
      resources_, [&](const Resource& r) { return r.node_id == node_id && r.resource_id == resource_id; });
  if (it == resources_.end()) return std::nullopt;
  return static_cast<std::size_t>(it - resources_.begin());
}

std::optional<std::size_t> DeviceModel::index_of(std::string_view path) const {
  auto it = std::ranges::find_if(resources_, [&](const Resource& r) { return r.path == path; });
  if (it == resources_.end()) return std::nullopt;
  return static_cast<std::size_t>(it - resources_.begin());
}

std::expected<void, std::string> DeviceModel::add_resource(Resource r) {
  if (r.path.empty() || r.path.size() > kMaxResourcePath) {
    return std::unexpected("resource path '" + r.path + "' must be 1 to 32 bytes long");
  }
  if (r.value.size() > kMaxResourceValue) {
    return std::unexpected("value of '" + r.path + "' is " + std::to_string(r.value.size()) +
                           " bytes; at most 1475 fit a GET reply");
  }
  if (!value_fits(r.schema_id, r.encoding, r.value)) {
    return std::unexpected("value of '" + r.path + "' does not fit schema id " + std::to_string(r.schema_id));
  }
  std::lock_guard lock(mu_);
  if (index_of(r.path)) return std::unexpected("resource path '" + r.path + "' exists already");
  if (index_of(r.node_id, r.resource_id)) {
    return std::unexpected("node " + std::to_string(r.node_id) + " has a resource " +
                           std::to_string(r.resource_id) + " already");
  }
  resources_.push_back(std::move(r));
  return {};
}

bool DeviceModel::remove_resource(std::string_view path) {
  std::lock_guard lock(mu_);
  return std::erase_if(resources_, [&](const Resource& r) { return r.path == path; }) > 0;
}

std::optional<Resource> DeviceModel::resource(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto i = index_of(path);
  if (!i) return std::nullopt;
  return resources_[*i];
}

std::vector<Resource> DeviceModel::resources() const {
  std::lock_guard lock(mu_);
  return resources_;
}

std::expected<void, std::string> DeviceModel::set_value(std::string_view path, std::vector<std::uint8_t> value) {
  std::lock_guard lock(mu_);
  auto i = index_of(path);
  if (!i) return std::unexpected("no resource '" + std::string(path) + "'");
  Resource& r = resources_[*i];
  if (value.size() > kMaxResourceValue || !value_fits(r.schema_id, r.encoding, value)) {
    return std::unexpected("value does not fit resource '" + std::string(path) + "'");
  }
  r.value = std::move(value);
  return {};
}

std::expected<Resource, core::StatusCode> DeviceModel::read(std::uint16_t node_id, std::uint16_t resource_id) const {
  std::lock_guard lock(mu_);
  auto i = index_of(node_id, resource_id);
  if (!i) return std::unexpected(core::StatusCode::ResourceNotFound);
  if (!readable(resources_[*i].access)) return std::unexpected(core::StatusCode::AccessDenied);
  return resources_[*i];
}

core::StatusCode DeviceModel::write(std::uint16_t node_id, std::uint16_t resource_id,
                                    std::span<const std::uint8_t> value) {
  std::lock_guard lock(mu_);
  auto i = index_of(node_id, resource_id);
  if (!i) return core::StatusCode::ResourceNotFound;
  Resource& r = resources_[*i];
  if (!writable(r.access)) return core::StatusCode::AccessDenied;
  if (value.size() > kMaxResourceValue || !value_fits(r.schema_id, r.encoding, value)) {
    return core::StatusCode::DeserializeFailed;
  }
  r.value.assign(value.begin(), value.end());
  return core::StatusCode::Success;
}

std::uint64_t DeviceModel::raw_clock_us() const {
  const auto since_boot = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - boot_);
  std::lock_guard lock(mu_);
  return static_cast<std::uint64_t>(saturating_add(since_boot.count(), skew_us_));
}

std::uint64_t DeviceModel::device_time_us() const {
  const std::uint64_t raw = raw_clock_us();
  std::lock_guard lock(mu_);
  // Wrapping: the host reads device times as signed values and subtracts them in wrapping arithmetic.
  return raw + static_cast<std::uint64_t>(offset_us_);
}

std::int64_t DeviceModel::clock_offset_us() const {
  std::lock_guard lock(mu_);
  return offset_us_;
}

void DeviceModel::set_clock_offset_us(std::int64_t offset) {
  std::lock_guard lock(mu_);
  offset_us_ = offset;
}

void DeviceModel::set_clock_skew_us(std::int64_t skew) {
  std::lock_guard lock(mu_);
  skew_us_ = skew;
}

void DeviceModel::set_fixed_sync_times(std::optional<std::pair<std::uint64_t, std::uint64_t>> t2_t3) {
  std::lock_guard lock(mu_);
  fixed_sync_ = t2_t3;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> DeviceModel::fixed_sync_times() const {
  std::lock_guard lock(mu_);
  return fixed_sync_;
}

}  // namespace zarn::sim
