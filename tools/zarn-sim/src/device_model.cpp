/*
 * Keeps the simulated device's identity, nodes, resource table, stream rates and clock under one
 * mutex, and leaves computed data to a LiveData object. A request finds its resource by node and
 * id or by full path, then goes to a read script, a callback of the resource, the live data or the
 * stored value. Methods ending in _locked, and index_of, expect the caller to hold the mutex;
 * now() takes it, so code that holds it must not call now(). A resource with a native rate above 0
 * is a rate-controlled topic, and a change to the set of topics or their rates must be followed by
 * a refresh of the rate capabilities.
 */
#include "zarn/sim/device_model.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "payload_types.hpp"
#include "zarn/sim/hand_control.hpp"

namespace zarn::sim {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned because std::tolower is undefined for negative values, which a plain
  // char above 127 can have.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Stops at the end of the range instead of overflowing, which would be undefined for signed
// values. Overflow needs both operands to have the same sign, so the sign of `b` alone tells which
// end was passed.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace

// These names are also the start of the default serial numbers, so changing one changes the serial
// number that hosts see.
std::string_view to_string(DeviceType t) {
  switch (t) {
    case DeviceType::Glove: return "ZG1";
    case DeviceType::Zh2: return "ZH2";
    case DeviceType::Zh1: return "ZH1";
    case DeviceType::Example: return "EXA";
  }
  return "?";
}

std::string_view to_string(Handedness h) { return h == Handedness::Left ? "left" : "right"; }

// Takes upper or lower case alike; an unknown name gives no value, and the caller decides what to
// do.
std::optional<DeviceType> parse_device_type(std::string_view text) {
  const std::string t = lower(text);
  if (t == "zg1" || t == "glove") return DeviceType::Glove;
  if (t == "zh1") return DeviceType::Zh1;
  if (t == "zh2") return DeviceType::Zh2;
  if (t == "example") return DeviceType::Example;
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
  // Anything left after the third number makes the text invalid.
  if (p != end) return std::nullopt;
  return out;
}

// A left ZH2 gets "ZH2J0001" and a right one "ZH2K0001", so a pair of hands started without serial
// numbers still differs.
std::string default_serial(DeviceType type, Handedness hand) {
  return std::string(to_string(type)) + (hand == Handedness::Left ? 'J' : 'K') + "0001";
}

DeviceModel::DeviceModel(Identity identity, std::uint64_t seed, std::uint64_t imu_mount_seed,
                         std::uint64_t hand_seed)
    : identity_(std::move(identity)) {
  // Done first, because the resource table and the live data below are both built from identity_.
  if (identity_.sn.empty()) identity_.sn = default_serial(identity_.type, identity_.hand);
  // The device itself is the first node. Its resources have no name in front of their paths.
  nodes_.push_back(Node{});
  resources_ = default_resources(identity_);
  live_ = make_live_data(identity_, seed, imu_mount_seed, hand_seed);
  // Only a hand with a control side has one to give. It takes over the parameter rows, so the
  // table must exist by now.
  if (auto control = live_->hand_control()) serve_hand_parameters(resources_, control);
  // Last, when the topics are known. The mutex is not needed yet, as no one else can have the
  // object.
  refresh_rate_capabilities_locked();
}

DeviceModel::~DeviceModel() = default;

// Returns a copy, since set_versions can change the identity while the caller uses it.
Identity DeviceModel::identity() const {
  std::lock_guard lock(mu_);
  return identity_;
}

// Changes the identity and the two resources that report it in one locked step, so a read gets
// either the old or the new value of a resource.
void DeviceModel::set_versions(std::array<std::uint8_t, 3> firmware, std::array<std::uint8_t, 3> hardware) {
  std::lock_guard lock(mu_);
  identity_.firmware = firmware;
  identity_.hardware = hardware;
  // Each identity resource keeps its own form: the firmware version as text, or packed in a u32 (the ZH1).
  for (Resource& r : resources_) {
    // Another node may have a version resource under the same short path; only the device's own is
    // changed.
    if (r.node_id != kDeviceNode) continue;
    if (r.path == "hw_version") r.value.assign(hardware.begin(), hardware.end());
    if (r.path != "firmware_version") continue;
    r.value.clear();
    if (r.schema_id == wire::kU32) {
      // The form add_common gives the ZH1: 2.6.9 is stored as 132617, where the other families
      // store the text "2.6.9".
      const std::uint32_t packed =
          (std::uint32_t{firmware[0]} << 16) | (std::uint32_t{firmware[1]} << 8) | firmware[2];
      core::serialize_postcard(packed, r.value);
    } else {
      core::serialize_postcard(std::to_string(firmware[0]) + "." + std::to_string(firmware[1]) + "." +
                                   std::to_string(firmware[2]),
                               r.value);
    }
  }
}

// Refuses a long name or an id that is in use. capability_page relies on the length limit: it uses
// the NodeInfo made from the name without checking for failure.
std::expected<void, std::string> DeviceModel::add_node(Node n) {
  if (n.name.size() > kMaxNodeName) {
    return std::unexpected("node name '" + n.name + "' is longer than 24 bytes");
  }
  std::lock_guard lock(mu_);
  if (std::ranges::any_of(nodes_, [&](const Node& o) { return o.node_id == n.node_id; })) {
    return std::unexpected("node " + std::to_string(n.node_id) + " exists already");
  }
  nodes_.push_back(std::move(n));
  return {};
}

// A copy, so callers can walk it without the lock; nodes added later are not in it.
std::vector<Node> DeviceModel::nodes() const {
  std::lock_guard lock(mu_);
  return nodes_;
}

void DeviceModel::set_page_layout(PageLayout layout) {
  std::lock_guard lock(mu_);
  page_layout_ = layout;
}

PageLayout DeviceModel::page_layout() const {
  std::lock_guard lock(mu_);
  return page_layout_;
}

// The name that hosts and the path lookups use: the node's name, a slash and the resource's path.
// A resource of the unnamed device node, or of a node that is not in the list, keeps its bare
// path.
std::string DeviceModel::full_path_locked(const Resource& r) const {
  auto node = std::ranges::find_if(nodes_, [&](const Node& n) { return n.node_id == r.node_id; });
  if (node == nodes_.end() || node->name.empty()) return r.path;
  return node->name + "/" + r.path;
}

std::string DeviceModel::full_path(const Resource& r) const {
  std::lock_guard lock(mu_);
  return full_path_locked(r);
}

// The index holds only while the caller keeps the lock, since remove_resource shifts the rows
// behind the one it erases.
std::optional<std::size_t> DeviceModel::index_of(std::uint16_t node_id, std::uint16_t resource_id) const {
  auto it = std::ranges::find_if(
      resources_, [&](const Resource& r) { return r.node_id == node_id && r.resource_id == resource_id; });
  if (it == resources_.end()) return std::nullopt;
  return static_cast<std::size_t>(it - resources_.begin());
}

// Compares full paths, so a node's resource must be asked for with the node's name in front.
std::optional<std::size_t> DeviceModel::index_of(std::string_view full_path) const {
  auto it = std::ranges::find_if(resources_, [&](const Resource& r) { return full_path_locked(r) == full_path; });
  if (it == resources_.end()) return std::nullopt;
  return static_cast<std::size_t>(it - resources_.begin());
}

// Checks the row on its own before taking the lock, then checks for duplicates and inserts under
// one lock, so two callers cannot both add the same path. On failure the table is unchanged.
std::expected<void, std::string> DeviceModel::add_resource(Resource r) {
  // The length limit covers the path without its node's name. The capability pages depend on it
  // when they build a ResourceInfo.
  if (r.path.empty() || r.path.size() > kMaxResourcePath) {
    return std::unexpected("resource path '" + r.path + "' must be 1 to 32 bytes long");
  }
  if (r.value.size() > kMaxResourceValue) {
    return std::unexpected("value of '" + r.path + "' is " + std::to_string(r.value.size()) +
                           " bytes; at most 1475 fit a GET reply");
  }
  // An empty value is the live data's to serve (or the resource cannot be read).
  if (!r.value.empty() && !value_fits(r.schema_id, r.encoding, r.value)) {
    return std::unexpected("value of '" + r.path + "' does not fit schema id " + std::to_string(r.schema_id));
  }
  if (r.default_priority > 4) {
    return std::unexpected("default priority of '" + r.path + "' must be 0 to 4");
  }
  std::lock_guard lock(mu_);
  // Needs the node's name, so a node has to be added before its resources.
  const std::string path = full_path_locked(r);
  if (index_of(path)) return std::unexpected("resource path '" + path + "' exists already");
  if (index_of(r.node_id, r.resource_id)) {
    return std::unexpected("node " + std::to_string(r.node_id) + " has a resource " +
                           std::to_string(r.resource_id) + " already");
  }
  // Read before the move, because `r` must not be used after it.
  const bool topic = r.native_hz != 0;
  resources_.push_back(std::move(r));
  if (topic) refresh_rate_capabilities_locked();
  return {};
}

// Also forgets a rate that a host asked for, so that a topic added later under this path starts at
// its native rate. Returns false if there was no such resource.
bool DeviceModel::remove_resource(std::string_view full_path) {
  std::lock_guard lock(mu_);
  auto i = index_of(full_path);
  if (!i) return false;
  resources_.erase(resources_.begin() + static_cast<std::ptrdiff_t>(*i));
  if (auto rate = rates_.find(full_path); rate != rates_.end()) rates_.erase(rate);
  refresh_rate_capabilities_locked();
  return true;
}

// Gives the row as stored, without running its callbacks or asking the live data. Use read() for
// what a host would get.
std::optional<Resource> DeviceModel::resource(std::string_view full_path) const {
  std::lock_guard lock(mu_);
  auto i = index_of(full_path);
  if (!i) return std::nullopt;
  return resources_[*i];
}

std::vector<Resource> DeviceModel::resources() const {
  std::lock_guard lock(mu_);
  return resources_;
}

// The simulator's own way to change a value: unlike write(), it ignores the access flags, calls no
// on_write and tells the live data nothing. A value that does not fit leaves the old one in place.
std::expected<void, std::string> DeviceModel::set_value(std::string_view full_path, std::vector<std::uint8_t> value) {
  std::lock_guard lock(mu_);
  auto i = index_of(full_path);
  if (!i) return std::unexpected("no resource '" + std::string(full_path) + "'");
  Resource& r = resources_[*i];
  if (value.size() > kMaxResourceValue || !value_fits(r.schema_id, r.encoding, value)) {
    return std::unexpected("value does not fit resource '" + std::string(full_path) + "'");
  }
  r.value = std::move(value);
  return {};
}

std::optional<Resource> DeviceModel::find(std::uint16_t node_id, std::uint16_t resource_id) const {
  std::lock_guard lock(mu_);
  auto i = index_of(node_id, resource_id);
  if (!i) return std::nullopt;
  return resources_[*i];
}

// Answers a GET. A read script comes first and ends the search; otherwise reply_of may fill the
// value, on_read replaces it if there is one, and the live data is asked when the value is still
// empty. The row is copied under the lock, and on_read and the live data run after its release,
// since now() takes the same lock.
std::expected<Resource, core::StatusCode> DeviceModel::read(std::uint16_t node_id, std::uint16_t resource_id) const {
  Resource r;
  std::string path;
  {
    std::lock_guard lock(mu_);
    auto i = index_of(node_id, resource_id);
    if (!i) return std::unexpected(core::StatusCode::ResourceNotFound);
    if (!has(resources_[*i].access, Access::Get)) return std::unexpected(core::StatusCode::AccessDenied);
    r = resources_[*i];
    path = full_path_locked(r);
    if (auto script = read_scripts_.find(path); script != read_scripts_.end()) {
      auto& steps = script->second.steps;
      // The last step repeats: with three steps, the reads get steps 0, 1, 2, 2 and so on. `steps`
      // is never empty, as set_read_script removes the script in that case, so size() - 1 cannot
      // wrap.
      const auto& step = steps[std::min(script->second.reads, steps.size() - 1)];
      ++script->second.reads;
      // A step without a value stands for a failed read. It has been counted already.
      if (!step) return std::unexpected(core::StatusCode::InternalError);
      r.value = *step;
      return r;
    }
    if (r.reply_of) {
      // The request is looked up on each read, so the answer follows the last key written. If that
      // resource is gone, reply_of gets an empty key.
      const auto request = index_of(r.reply_key);
      r.value = r.reply_of(request ? std::span<const std::uint8_t>(resources_[*request].value)
                                   : std::span<const std::uint8_t>());
    }
  }
  if (r.on_read) {
    auto value = r.on_read();
    if (!value) return std::unexpected(value.error());
    r.value = std::move(*value);
  } else if (r.value.empty()) {
    // When the live data has nothing for this path either, the read still succeeds, with an empty
    // value.
    if (auto live = live_->sample(path, now(), 0)) r.value = std::move(*live);
  }
  // Callbacks and live data are not bound by add_resource's limit, so the size is checked again
  // here before the value goes into a reply.
  if (r.value.size() > kMaxResourceValue) return std::unexpected(core::StatusCode::BufferOverflow);
  return r;
}

// An empty list ends the script and brings the normal reads back. A new list replaces the old one
// and starts again at its first step.
void DeviceModel::set_read_script(std::string_view full_path,
                                  std::vector<std::optional<std::vector<std::uint8_t>>> steps) {
  std::lock_guard lock(mu_);
  if (steps.empty()) {
    if (auto it = read_scripts_.find(full_path); it != read_scripts_.end()) read_scripts_.erase(it);
    return;
  }
  read_scripts_.insert_or_assign(std::string(full_path), ReadScript{std::move(steps), 0});
}

// Counts the scripted failures and the repeats of the last step too. It is 0 without a script and
// restarts when a script is set.
std::size_t DeviceModel::scripted_reads(std::string_view full_path) const {
  std::lock_guard lock(mu_);
  auto it = read_scripts_.find(full_path);
  return it == read_scripts_.end() ? 0 : it->second.reads;
}

// Answers a SET. The checks run from the lookup through access to the value's form, and the value
// is stored only after the live data has accepted it.
WriteResult DeviceModel::write(std::uint16_t node_id, std::uint16_t resource_id, std::span<const std::uint8_t> value) {
  const LiveData::Time t = now();  // before the lock: the clock takes it too
  std::unique_lock lock(mu_);
  auto i = index_of(node_id, resource_id);
  if (!i) return {core::StatusCode::ResourceNotFound, {}};
  Resource& r = resources_[*i];
  if (!has(r.access, Access::Set)) return {core::StatusCode::AccessDenied, {}};
  const std::string path = full_path_locked(r);
  // The model answers rate requests itself. The request is decoded there, and its bytes are not
  // kept as the resource's value.
  if (path == kRateRequestPath) return request_rate_locked(value);
  if (value.size() > kMaxResourceValue || !value_fits(r.schema_id, r.encoding, value)) {
    return {core::StatusCode::DeserializeFailed, {}};
  }
  if (r.on_write) {
    // Copied before the unlock, because `r` refers into the table and another thread may change
    // the table once the lock is free. The callback can then use the model without a deadlock.
    const auto on_write = r.on_write;
    lock.unlock();
    // The callback's result is the answer; this method does not store the value in that case.
    return on_write(value);
  }
  // Runs with the lock held, so the live data must not call the model from here. A refusal keeps
  // the old value.
  if (const auto st = live_->receive(path, value, t); st != core::StatusCode::Success) return {st, {}};
  r.value.assign(value.begin(), value.end());
  if (!r.gear_of.empty() && gear_applies_ && value.size() >= 1) apply_gear_locked(r.gear_of, value);
  return {};
}

// A resource with gear_of sets the native rate of the topic it names: writing 500 makes that
// topic's native rate 500 Hz. An unknown topic or a value that does not decode changes nothing,
// although the write itself still succeeds.
void DeviceModel::apply_gear_locked(const std::string& topic, std::span<const std::uint8_t> value) {
  auto hz = core::deserialize_postcard<std::uint16_t>(value);
  if (!hz) return;
  auto i = index_of(topic);
  if (!i) return;
  resources_[*i].native_hz = *hz;
  refresh_rate_capabilities_locked();
}

// When off, a gear is still stored and answered with success, but the topic's rate does not move.
void DeviceModel::set_gear_applies(bool applies) {
  std::lock_guard lock(mu_);
  gear_applies_ = applies;
}

// Passes data published by a host to the live data. The stored value stays as it was, so a later
// GET does not return the published bytes from the table.
core::StatusCode DeviceModel::publish(std::uint16_t node_id, std::uint16_t resource_id,
                                      std::span<const std::uint8_t> data) {
  std::string path;
  {
    std::lock_guard lock(mu_);
    auto i = index_of(node_id, resource_id);
    if (!i) return core::StatusCode::ResourceNotFound;
    path = full_path_locked(resources_[*i]);
  }
  // Outside the lock, because now() takes it.
  return live_->receive(path, data, now());
}

// The topic still streams at its native rate, but it is missing from the rate capabilities and a
// rate request for it gets ResourceNotFound.
std::expected<void, std::string> DeviceModel::withhold_rate_control(std::string_view full_path) {
  std::lock_guard lock(mu_);
  auto i = index_of(full_path);
  if (!i || resources_[*i].native_hz == 0) {
    return std::unexpected("'" + std::string(full_path) + "' is no rate-controlled topic");
  }
  without_rate_control_.emplace(full_path);
  refresh_rate_capabilities_locked();
  return {};
}

// The rate a host asked for, or else the native one. 0 means that the path is unknown or no
// rate-controlled topic.
std::uint16_t DeviceModel::topic_rate_hz(std::string_view full_path) const {
  std::lock_guard lock(mu_);
  auto i = index_of(full_path);
  if (!i || resources_[*i].native_hz == 0) return 0;
  auto rate = rates_.find(full_path);
  return rate == rates_.end() ? resources_[*i].native_hz : rate->second;
}

std::optional<std::vector<std::uint8_t>> DeviceModel::sample(std::string_view full_path, std::uint32_t seq) const {
  return sample(full_path, now(), seq);
}

// Makes one stream sample. The live data goes first, then on_sample, then on_read, then the stored
// value. No result means there is nothing to send.
std::optional<std::vector<std::uint8_t>> DeviceModel::sample(std::string_view full_path, LiveData::Time t,
                                                             std::uint32_t seq) const {
  if (auto live = live_->sample(full_path, t, seq)) return live;
  // A topic the live data does not compute streams the value a test stored (the health codes), or what its own
  // behaviour gives.
  std::function<std::expected<std::vector<std::uint8_t>, core::StatusCode>()> on_read;
  // Both callbacks are copied out and called without the lock, so they may use the model
  // themselves.
  std::function<std::optional<std::vector<std::uint8_t>>(std::uint32_t)> on_sample;
  {
    std::lock_guard lock(mu_);
    auto i = index_of(full_path);
    if (!i || !has(resources_[*i].access, Access::Sub)) return std::nullopt;
    on_sample = resources_[*i].on_sample;
  }
  if (on_sample) {
    // on_sample may decline a sequence number; the sources below then supply that sample.
    if (auto scripted = on_sample(seq)) return scripted;
  }
  {
    std::lock_guard lock(mu_);
    // Looked up again, since the table may have changed while on_sample ran without the lock.
    auto i = index_of(full_path);
    if (!i || !has(resources_[*i].access, Access::Sub)) return std::nullopt;
    if (!resources_[*i].on_read) {
      if (resources_[*i].value.empty()) return std::nullopt;
      return resources_[*i].value;
    }
    on_read = resources_[*i].on_read;
  }
  auto value = on_read();
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Null for a device without a control side, so callers have to check.
std::shared_ptr<HandControl> DeviceModel::hand_control() const { return live_->hand_control(); }

void DeviceModel::set_joint_error_code(std::uint8_t node, std::uint16_t code) { live_->set_joint_error_code(node, code); }

LiveData::Time DeviceModel::now() const { return at(std::chrono::steady_clock::now()); }

LiveData::Time DeviceModel::at(std::chrono::steady_clock::time_point when) const {
  std::lock_guard lock(mu_);
  // The two results run on different clocks. With a raw clock of 2000000 and an offset of -500000,
  // the device time is 1500000 us while the live data's time stays at 2.0 s, so a host's clock
  // adjustment does not make the simulated motion jump.
  const std::uint64_t raw = raw_clock_us_locked(when);
  // Wrapping: the host reads device times as signed values and subtracts them in wrapping arithmetic.
  return {raw + static_cast<std::uint64_t>(offset_us_), static_cast<double>(raw) / 1e6};
}

// The wrapper receives the present live data and must return an object, since live_ is used
// without a null check. Call it before the device serves requests: several methods use live_
// without the lock. It runs with the lock held, so it must not call the model.
void DeviceModel::wrap_live_data(const std::function<std::unique_ptr<LiveData>(std::unique_ptr<LiveData>)>& wrap) {
  std::lock_guard lock(mu_);
  live_ = wrap(std::move(live_));
}

void DeviceModel::set_emf_spatial(EmfSpatialModel model) {
  // Only a glove has this model; on another device, or with None, nothing changes.
  if (model == EmfSpatialModel::None || identity().type != DeviceType::Glove) return;
  live_->set_emf_spatial(model);
  // The row has no value, so a read gets the calibration from the live data. Id 21 follows the
  // last of the glove's own ids. A second call still changes the model above, and the duplicate
  // row is refused without notice.
  Resource r;
  r.path = "emf_spatial_calib_data";
  r.resource_id = 21;
  r.schema_id = *core::schemas::schema_id_of<core::schemas::EmfSpatialCalibrationData>();
  r.access = Access::Get;
  (void)add_resource(std::move(r));
}

void DeviceModel::set_emf_degrade(EmfDegrade how) { live_->set_emf_degrade(how); }
void DeviceModel::set_emf_dropout(std::size_t finger, double seconds) { live_->set_emf_dropout(finger, seconds); }
void DeviceModel::set_sensor_faults(const SensorFaults& faults) { live_->set_sensor_faults(faults); }
void DeviceModel::set_tactile_layout(TactileLayout layout) { live_->set_tactile_layout(layout); }
void DeviceModel::set_tactile_pattern(TactilePattern pattern) { live_->set_tactile_pattern(pattern); }
void DeviceModel::set_tactile_press(std::optional<TactilePress> press) { live_->set_tactile_press(press); }

// Returns the device time at which the new mode starts, or the live data's error. The lock is not
// held here, because the clock handed over takes it when called.
std::expected<std::uint64_t, std::string> DeviceModel::wear(const WearMode& mode, bool from_start) {
  // The moment is read by the live data once the change is ready: a change that takes long to prepare (a pose
  // solved on first need) still starts when it takes effect, not when it was asked for.
  std::function<LiveData::Time()> clock;
  // An empty clock tells the live data to run the mode from its beginning; the present device time
  // is then returned.
  if (!from_start) clock = [this] { return now(); };
  auto at = live_->wear(mode, clock);
  if (!at) return std::unexpected(at.error());
  return from_start ? device_time_us() : at->device_us;
}

std::optional<GloveTruth> DeviceModel::glove_truth(std::uint64_t device_time_us) const {
  // Device time = raw clock + offset, in wrapping arithmetic.
  const std::uint64_t raw = device_time_us - static_cast<std::uint64_t>(clock_offset_us());
  return live_->glove_truth(static_cast<double>(raw) / 1e6);
}

std::optional<ImuMountTruth> DeviceModel::imu_mount_truth() const { return live_->imu_mount_truth(); }

// Builds the list anew from the table, with full paths and native rates; the rates hosts asked for
// do not appear in it. Without the capabilities resource there is nothing to do.
void DeviceModel::refresh_rate_capabilities_locked() {
  auto caps = index_of(kRateCapabilitiesPath);
  if (!caps) return;
  wire::RateCapabilities value;
  for (const auto& r : resources_) {
    if (r.native_hz == 0) continue;
    std::string path = full_path_locked(r);
    if (!without_rate_control_.contains(path)) value.entries.push_back({std::move(path), r.native_hz});
  }
  resources_[*caps].value = wire::encode(value);
}

// Handles a SET of the rate request. The host never gets more than the native rate: at 500 Hz
// native, asking for 1000 applies 500 and asking for 100 applies 100. An unknown path and a topic
// without rate control get different status codes.
WriteResult DeviceModel::request_rate_locked(std::span<const std::uint8_t> value) {
  auto request = wire::read_exactly<wire::RateRequest>(value);
  if (!request) return {core::StatusCode::DeserializeFailed, {}};
  auto i = index_of(request->path);
  if (!i) return {core::StatusCode::StreamNotFound, {}};
  const std::uint16_t native = resources_[*i].native_hz;
  if (native == 0 || without_rate_control_.contains(request->path)) {
    return {core::StatusCode::ResourceNotFound, {}};  // no rate control on this one
  }
  // 0 Hz asks for the native rate back.
  const std::uint16_t applied = request->hz == 0 ? native : std::min(request->hz, native);
  if (request->hz == 0) {
    // Erased instead of set to the native rate, so the topic follows the native rate if a gear
    // changes it later.
    rates_.erase(request->path);
  } else {
    rates_[request->path] = applied;
  }
  WriteResult out;
  core::PostcardWriter w(out.reply);
  // The reply is two varints, native then applied: 500 and 100 go out as F4 03 64.
  w.put_varint(native);
  w.put_varint(applied);
  return out;
}

// Microseconds since boot_ plus the skew, without the host's offset. The steady clock keeps it
// free from changes of the system time, and the sum saturates, so an extreme skew cannot overflow.
std::uint64_t DeviceModel::raw_clock_us_locked(std::chrono::steady_clock::time_point when) const {
  const auto since_boot = std::chrono::duration_cast<std::chrono::microseconds>(when - boot_);
  return static_cast<std::uint64_t>(saturating_add(since_boot.count(), skew_us_));
}

std::uint64_t DeviceModel::raw_clock_us() const {
  std::lock_guard lock(mu_);
  return raw_clock_us_locked(std::chrono::steady_clock::now());
}

// The clock a host sees, offset included; raw_clock_us() leaves the offset out.
std::uint64_t DeviceModel::device_time_us() const { return now().device_us; }

std::int64_t DeviceModel::clock_offset_us() const {
  std::lock_guard lock(mu_);
  return offset_us_;
}

// Replaces the earlier offset and does not add to it.
void DeviceModel::set_clock_offset_us(std::int64_t offset) {
  std::lock_guard lock(mu_);
  offset_us_ = offset;
}

// Moves the raw clock itself, so it shifts both the device time and the live data's seconds,
// whereas the offset shifts the device time only.
void DeviceModel::set_clock_skew_us(std::int64_t skew) {
  std::lock_guard lock(mu_);
  skew_us_ = skew;
}

// Stored as given and handed out by fixed_sync_times; the clock methods here do not use it. No
// value clears it.
void DeviceModel::set_fixed_sync_times(std::optional<std::pair<std::uint64_t, std::uint64_t>> t2_t3) {
  std::lock_guard lock(mu_);
  fixed_sync_ = t2_t3;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> DeviceModel::fixed_sync_times() const {
  std::lock_guard lock(mu_);
  return fixed_sync_;
}

}  // namespace zarn::sim
