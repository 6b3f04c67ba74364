/*
 * Keeps a device's parameters in two tables, one saved to the bound user's file and one held in
 * memory for the session, and lookups prefer the session value. A persisted write through set only
 * marks the store dirty, while set_many and flush write the file after checking that the expected
 * user is still bound. Locks held together are taken in the order persisted, user, session, and
 * the cache mutex is taken with none of them held. Rebinding to a user drops the cached hand model
 * texts, as does a persisted write of the hand model path.
 */
#include "zarn/sdk/params/store.hpp"

#include <fmt/format.h>

#include <mutex>

#include "params/file.hpp"
#include "zarn/sdk/params/normalize.hpp"
#include "zarn/sdk/user/registry.hpp"

namespace zarn::sdk {
namespace {

std::size_t slot_index(HandModelSlot slot) { return static_cast<std::size_t>(slot); }

}  // namespace

// An empty id stands for the default user, and only that id together with this one key is refused.
// The id is an argument because set passes the bound user, while set_many_steps passes the user
// its caller expects.
std::expected<void, SdkError> check_default_user_hand_model_path(std::string_view user_id, std::string_view key) {
  if (user_id.empty() && key == kHandModelPathKey) {
    return std::unexpected(SdkError::unsupported_operation(
        "the default SDK user does not support a custom hand_model_path: online IK always uses the built-in default "
        "URDF. Switch to a named SDK user (SdkManager::switch_user) before setting hand_model_path"));
  }
  return {};
}

// Takes the table as it is. Normalizing is left to param_store_new, which passes the outcome as
// dirty so that a table changed on load is saved by the next flush.
SdkParamStore::SdkParamStore(Private, std::string serial, std::uint8_t device_type, std::optional<std::string> user,
                             ParamTable persisted, bool dirty)
    : serial_(std::move(serial)),
      device_type_(device_type),
      persisted_(std::move(persisted)),
      user_(std::move(user)),
      dirty_(dirty) {}

std::optional<ParamValue> SdkParamStore::get(std::string_view key) const {
  // Stays held across both lookups. When set moves a key from the persisted table to the session
  // table it holds this lock exclusively, so a reader cannot arrive in between and find the key in
  // neither.
  std::shared_lock persisted(persisted_mutex_);
  std::shared_lock session(session_mutex_);
  if (auto v = param_table_get_path(session_, key)) return v;
  session.unlock();
  return param_table_get_path(persisted_, key);
}

std::optional<std::string> SdkParamStore::get_string(std::string_view key) const {
  auto v = get(key);
  if (!v) return std::nullopt;
  if (auto* s = v->get_if<std::string>()) return std::move(*s);
  return std::nullopt;
}

// Elements that are not numbers are skipped, so the result can be shorter than the stored array:
// [1, "x", 2.5] gives 1.0 and 2.5. An empty array gives an empty list, while an absent key or a
// value that is no array gives nothing.
std::optional<std::vector<float>> SdkParamStore::get_f32_list(std::string_view key) const {
  const auto v = get(key);
  if (!v) return std::nullopt;
  const auto* a = v->get_if<ParamArray>();
  if (a == nullptr) return std::nullopt;
  std::vector<float> out;
  for (const auto& e : *a) {
    if (const auto x = e.as_number()) out.push_back(static_cast<float>(*x));
  }
  return out;
}

std::expected<ParamValue, SdkError> SdkParamStore::require(std::string_view key) const {
  if (auto v = get(key)) return std::move(*v);
  // Separates a known parameter without a value from an unknown key. Devices other than gloves
  // have no definitions, so for them a missing value is reported as path not found.
  if (definition(key)) return std::unexpected(SdkError::param_not_set(std::string(key)));
  return std::unexpected(SdkError::path_not_found(std::string(key)));
}

std::expected<void, SdkError> SdkParamStore::set(std::string_view key, ParamValue value) {
  if (auto ok = check_defined(key); !ok) return ok;
  // Taken before the user is read. Rebind needs this lock to replace the user, so the user checked
  // below is still the bound one when the value is written.
  std::unique_lock persisted(persisted_mutex_);
  if (is_glove() && key == kHandModelPathKey) {
    std::optional<std::string> user;
    {
      std::shared_lock lock(user_mutex_);
      user = user_;
    }
    // An unbound store has no user to refuse yet.
    if (user) {
      if (auto ok = check_default_user_hand_model_path(*user, key); !ok) return ok;
    }
  }
  if (is_session_key(key)) {
    param_table_remove_path(persisted_, key);
    std::unique_lock session(session_mutex_);
    return param_table_set_path(session_, key, std::move(value));
  }
  auto written = param_table_set_path(persisted_, key, std::move(value));
  persisted.unlock();
  // A refused write has left the table unchanged, so it neither marks the store dirty nor drops
  // the cached models.
  if (!written) return written;
  dirty_.store(true, std::memory_order_release);
  if (key == kHandModelPathKey) invalidate_hand_model();
  return {};
}

std::expected<void, SdkError> SdkParamStore::set_many(std::string_view user_id,
                                                      std::vector<std::pair<std::string, ParamValue>> entries) {
  auto done = set_many_steps(user_id, std::move(entries));
  if (!done) return std::unexpected(std::move(done.error().error));
  return {};
}

// Every key is checked before anything changes, so one undefined key refuses the whole batch.
// Persisted entries are then applied and saved as a unit, and session entries are applied only
// once that save has succeeded. The failure names the step that stopped the call.
std::expected<void, SetManyFailure> SdkParamStore::set_many_steps(
    std::string_view user_id, std::vector<std::pair<std::string, ParamValue>> entries) {
  using Step = SetManyFailure::Step;
  // To be called with a failed result only, since it takes the error out without checking.
  const auto failed = [](Step step, std::expected<void, SdkError> e) {
    return std::unexpected(SetManyFailure{step, std::move(e.error())});
  };
  bool hand_model_path_set = false;
  for (const auto& [key, value] : entries) {
    if (auto ok = check_defined(key); !ok) return failed(Step::Set, std::move(ok));
    if (is_glove()) {
      if (auto ok = check_default_user_hand_model_path(user_id, key); !ok) return failed(Step::Set, std::move(ok));
    }
    hand_model_path_set = hand_model_path_set || key == kHandModelPathKey;
  }
  std::vector<std::pair<std::string, ParamValue>> session_entries;
  std::vector<std::pair<std::string, ParamValue>> persisted_entries;
  // Both lists keep the caller's order, so when a key occurs twice the later value wins.
  for (auto& e : entries) (is_session_key(e.first) ? session_entries : persisted_entries).push_back(std::move(e));

  std::unique_lock persisted(persisted_mutex_);
  // Checked under the persisted lock, which rebind also needs, so the batch cannot end up in the
  // table or file of a user bound meanwhile.
  if (auto ok = check_user(user_id); !ok) return failed(Step::User, std::move(ok));
  if (!persisted_entries.empty()) {
    // A full copy to go back to. If the third of five entries hits a path conflict, the first two
    // are undone as well, and the old dirty flag returns so that earlier unsaved changes still
    // count as pending.
    ParamTable before = persisted_;
    const bool was_dirty = dirty_.load(std::memory_order_acquire);
    const auto restore = [&] {
      // Moves the copy out, so it can run only once; both callers return right after it.
      persisted_ = std::move(before);
      dirty_.store(was_dirty, std::memory_order_release);
    };
    for (auto& [key, value] : persisted_entries) {
      if (auto ok = param_table_set_path(persisted_, key, std::move(value)); !ok) {
        restore();
        return failed(Step::Set, std::move(ok));
      }
    }
    dirty_.store(true, std::memory_order_release);
    if (auto ok = save_locked(user_id); !ok) {
      restore();
      return failed(Step::Save, std::move(ok));
    }
  } else if (is_dirty()) {
    // A batch with no persisted entries, even an empty one, still writes out changes left pending
    // by earlier calls.
    if (auto ok = save_locked(user_id); !ok) return failed(Step::Save, std::move(ok));
  }
  {
    std::unique_lock session(session_mutex_);
    for (auto& [key, value] : session_entries) (void)param_table_set_path(session_, key, std::move(value));
  }
  // Released first so that the cache mutex is not taken inside this lock.
  persisted.unlock();
  if (hand_model_path_set) invalidate_hand_model();
  return {};
}

// Removes the key from both tables, so that no persisted value shows through once the session
// value is gone. If both held one, the session value is returned, being the one get would have
// given.
std::optional<ParamValue> SdkParamStore::remove(std::string_view key) {
  std::optional<ParamValue> from_persisted;
  std::optional<ParamValue> from_session;
  {
    std::unique_lock persisted(persisted_mutex_);
    from_persisted = param_table_remove_path(persisted_, key);
    std::unique_lock session(session_mutex_);
    from_session = param_table_remove_path(session_, key);
  }
  // Only the persisted table goes to the file, so removing a session value alone leaves nothing to
  // save.
  if (from_persisted) dirty_.store(true, std::memory_order_release);
  if ((from_persisted || from_session) && key == kHandModelPathKey) invalidate_hand_model();
  return from_session ? std::move(from_session) : std::move(from_persisted);
}

std::expected<std::string, SdkError> SdkParamStore::user() const {
  std::shared_lock lock(user_mutex_);
  if (!user_) return std::unexpected(SdkError::internal("SDK user is not available"));
  return *user_;
}

// The answer holds after the return only while the caller has persisted_mutex_, as set_many_steps
// and flush do.
std::expected<void, SdkError> SdkParamStore::check_user(std::string_view expected_user_id) const {
  auto current = user();
  if (!current) return std::unexpected(std::move(current.error()));
  if (*current != expected_user_id) {
    return std::unexpected(SdkError::internal(
        fmt::format("SDK user changed during operation: expected '{}', current '{}'", expected_user_id, *current)));
  }
  return {};
}

std::expected<void, SdkError> SdkParamStore::flush(std::string_view user_id) {
  // Held from the user check through the save: a concurrent set waits for the file to be written.
  std::unique_lock persisted(persisted_mutex_);
  if (auto ok = check_user(user_id); !ok) return ok;
  // Comes after the user check, so a wrong user is reported even when there is nothing to save.
  if (!is_dirty()) return {};
  return save_locked(user_id);
}

std::expected<void, SdkError> SdkParamStore::flush_current_user() {
  auto current = user();
  if (!current) return std::unexpected(std::move(current.error()));
  // The user may be rebound between the read above and this call. Flush compares again under its
  // lock and then fails instead of writing one user's table under another's id.
  return flush(*current);
}

// The caller must hold persisted_mutex_ exclusively, so that the table written is the one the
// cleared flag describes. The flag is cleared only after a successful save, so a failed one can be
// tried again.
std::expected<void, SdkError> SdkParamStore::save_locked(std::string_view user_id) {
  if (auto ok = save_param_table(user_id, serial_, device_type_, persisted_); !ok) return ok;
  dirty_.store(false, std::memory_order_release);
  return {};
}

// Replaces table, user and session values under all three locks, so no reader sees one user's id
// with another's values. Changes still unsaved in the old table are dropped here, so they must be
// flushed beforehand to survive.
void SdkParamStore::rebind(std::string user_id, ParamTable persisted) {
  const bool changed = param_store_normalize(device_type_, persisted);
  {
    std::unique_lock persisted_lock(persisted_mutex_);
    persisted_ = std::move(persisted);
    std::unique_lock user_lock(user_mutex_);
    user_ = std::move(user_id);
    std::unique_lock session_lock(session_mutex_);
    session_.clear();
    // The new table matches its file unless normalizing altered it, and only then is there
    // something to save.
    dirty_.store(changed, std::memory_order_release);
  }
  invalidate_hand_model();
}

// Only gloves have a list of definitions to check against; on other devices any key is accepted.
std::expected<void, SdkError> SdkParamStore::check_defined(std::string_view key) const {
  if (is_glove() && !find_glove_param_definition(key)) {
    return std::unexpected(
        SdkError::path_not_found(fmt::format("SDK parameter '{}' is not defined for this device", key)));
  }
  return {};
}

std::optional<SdkParamDefinition> SdkParamStore::definition(std::string_view key) const {
  if (!is_glove()) return std::nullopt;
  return find_glove_param_definition(key);
}

std::shared_ptr<const std::string> SdkParamStore::hand_model_cached(HandModelSlot slot) const {
  std::shared_lock lock(cache_mutex_);
  return hand_models_[slot_index(slot)];
}

// The first text stored wins. If two callers build the same model at once, the second one's text
// is dropped and both get the same shared string.
std::shared_ptr<const std::string> SdkParamStore::hand_model_cache_fill(HandModelSlot slot,
                                                                        std::shared_ptr<const std::string> text) {
  std::unique_lock lock(cache_mutex_);
  auto& cached = hand_models_[slot_index(slot)];
  if (!cached) cached = std::move(text);
  return cached;
}

void SdkParamStore::invalidate_hand_model() {
  {
    std::unique_lock lock(cache_mutex_);
    for (auto& m : hand_models_) m.reset();
  }
  // Raised after the slots are emptied, so whoever notices the new count does not find a text from
  // before this reset still sitting there.
  change_counter_.fetch_add(1);
}

SdkParamStorePtr param_store_new(std::string serial, std::string user_id, std::uint8_t device_type, ParamTable table) {
  const bool changed = param_store_normalize(device_type, table);
  return std::make_shared<SdkParamStore>(SdkParamStore::Private{}, std::move(serial), device_type, std::move(user_id),
                                         std::move(table), changed);
}

// Starts clean, so flush writes no file until a persisted value has been set.
SdkParamStorePtr param_store_new_empty(std::string serial, std::string user_id, std::uint8_t device_type) {
  return std::make_shared<SdkParamStore>(SdkParamStore::Private{}, std::move(serial), device_type, std::move(user_id),
                                         ParamTable{}, false);
}

// With no user bound, user() fails, and with it flush and set_many. Plain set still works in
// memory, but rebind replaces the table, so values set before it do not carry over.
SdkParamStorePtr param_store_new_userless(std::string serial, std::uint8_t device_type) {
  return std::make_shared<SdkParamStore>(SdkParamStore::Private{}, std::move(serial), device_type, std::nullopt,
                                         ParamTable{}, false);
}

// A read error is passed on and no store is made, so a file that fails to load is not silently
// replaced by an empty table.
std::expected<SdkParamStorePtr, SdkError> param_store_load(std::string serial, std::string user_id,
                                                           std::uint8_t device_type) {
  auto table = read_param_file(user_id, serial);
  if (!table) return std::unexpected(std::move(table.error()));
  return param_store_new(std::move(serial), std::move(user_id), device_type, std::move(*table));
}

std::expected<SdkParamStorePtr, SdkError> param_store_load_for_current_user(std::string serial,
                                                                            std::uint8_t device_type) {
  auto user = current_user_id();
  if (!user) return std::unexpected(std::move(user.error()));
  return param_store_load(std::move(serial), std::move(*user), device_type);
}

std::expected<SdkParamStorePtr, SdkError> param_store_empty_for_current_user(std::string serial,
                                                                             std::uint8_t device_type) {
  auto user = current_user_id();
  if (!user) return std::unexpected(std::move(user.error()));
  return param_store_new_empty(std::move(serial), std::move(*user), device_type);
}

}  // namespace zarn::sdk
