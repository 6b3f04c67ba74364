#pragma once
// SdkParamStore: the SDK parameters of one device for one SDK user. The persisted table mirrors the param file
// "<user data dir>/params/<serial>.toml"; the session table lives only as long as the store. One store exists per
// connected device, shared (std::shared_ptr) by the device handle, the subscription hub and its handlers.
//
// Locks, taken in this order and never the other way round: persisted table, SDK user, session table. The
// hand-model cache's lock is never taken while a table lock is held. A save runs under the persisted table's write
// lock, so the file writes of one store never overlap. The locks are blocking reader-writer locks: the file I/O
// they guard is short and local.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn/sdk/error.hpp"
#include "zarn/sdk/params/definitions.hpp"
#include "zarn/sdk/params/value.hpp"

namespace zarn::sdk {

// UnsupportedOperation for the default user ("") writing calibration.hand_model_path: its online IK always uses
// the built-in model. Other keys and named users pass.
std::expected<void, SdkError> check_default_user_hand_model_path(std::string_view user_id, std::string_view key);

class SdkParamStore;
using SdkParamStorePtr = std::shared_ptr<SdkParamStore>;

// Which step of a set_many failed: the user check, a key's check or set, or the save of the file.
struct SetManyFailure {
  enum class Step : std::uint8_t { User, Set, Save };
  Step step = Step::Set;
  SdkError error;
};

// Hand-model cache slots.
enum class HandModelSlot : std::uint8_t { Left = 0, Right = 1 };

class SdkParamStore {
 public:
  // Use the param_store_* functions below; the constructor is public only for std::make_shared.
  struct Private {};
  SdkParamStore(Private, std::string serial, std::uint8_t device_type, std::optional<std::string> user,
                ParamTable persisted, bool dirty);
  SdkParamStore(const SdkParamStore&) = delete;
  SdkParamStore& operator=(const SdkParamStore&) = delete;

  const std::string& serial() const { return serial_; }
  std::uint8_t device_type() const { return device_type_; }
  bool is_glove() const { return device_type_ == kGloveDeviceType; }
  // The persisted table holds changes that the param file does not have yet.
  bool is_dirty() const { return dirty_.load(std::memory_order_acquire); }
  // Grows by one each time the hand-model cache is cleared.
  std::uint64_t hand_model_change_counter() const { return change_counter_.load(); }

  // The value from the session table, else from the persisted table.
  std::optional<ParamValue> get(std::string_view key) const;
  std::optional<std::string> get_string(std::string_view key) const;
  // An array's integer and float elements as f32, other elements skipped; nothing when the key holds no array.
  std::optional<std::vector<float>> get_f32_list(std::string_view key) const;
  // get(), or ParamNotSet (a defined glove parameter) / PathNotFound with the key.
  std::expected<ParamValue, SdkError> require(std::string_view key) const;

  // Writes one value in memory (the file follows with the next flush). On a glove the key must be defined, the
  // default user may not set calibration.hand_model_path, and hand_model_content goes to the session table.
  std::expected<void, SdkError> set(std::string_view key, ParamValue value);
  // Writes several values for the given user and saves the file at once; when the save fails, the persisted table
  // and the dirty flag are put back and no session value is applied.
  std::expected<void, SdkError> set_many(std::string_view user_id,
                                         std::vector<std::pair<std::string, ParamValue>> entries);
  // set_many, saying which step failed.
  std::expected<void, SetManyFailure> set_many_steps(std::string_view user_id,
                                                     std::vector<std::pair<std::string, ParamValue>> entries);
  // Removes the key from both tables; the session table's value, else the persisted one.
  std::optional<ParamValue> remove(std::string_view key);

  // The store's user id ("" is the default user), or Internal "SDK user is not available".
  std::expected<std::string, SdkError> user() const;
  // Succeeds when the store belongs to that user; "SDK user changed during operation: ..." otherwise.
  std::expected<void, SdkError> check_user(std::string_view expected_user_id) const;

  // Writes the param file when the store is dirty and still belongs to that user. A failed write leaves the old
  // file whole and the store dirty.
  std::expected<void, SdkError> flush(std::string_view user_id);
  // flush() for the store's own user.
  std::expected<void, SdkError> flush_current_user();

  // Binds the store to another user with that user's table (normalised): the session table and the hand-model cache
  // are emptied; dirty when normalising changed the table.
  void rebind(std::string user_id, ParamTable persisted);

  // PathNotFound "SDK parameter '{key}' is not defined for this device" for a glove key outside the definitions.
  std::expected<void, SdkError> check_defined(std::string_view key) const;
  // The definition row of the key on a glove store; nothing on other stores.
  std::optional<SdkParamDefinition> definition(std::string_view key) const;

  // The cached hand-model text of a side, if any.
  std::shared_ptr<const std::string> hand_model_cached(HandModelSlot slot) const;
  // Stores the text unless another caller filled the slot first; returns the slot's text either way.
  std::shared_ptr<const std::string> hand_model_cache_fill(HandModelSlot slot, std::shared_ptr<const std::string> text);
  // Empties both slots and counts the change.
  void invalidate_hand_model();

 private:
  // The write procedure of the param file; the caller holds persisted_mutex_ for writing.
  std::expected<void, SdkError> save_locked(std::string_view user_id);
  bool is_session_key(std::string_view key) const { return is_glove() && key == kHandModelContentKey; }

  const std::string serial_;
  const std::uint8_t device_type_;

  mutable std::shared_mutex persisted_mutex_;
  ParamTable persisted_;
  mutable std::shared_mutex user_mutex_;
  std::optional<std::string> user_;
  mutable std::shared_mutex session_mutex_;
  ParamTable session_;
  mutable std::shared_mutex cache_mutex_;
  std::array<std::shared_ptr<const std::string>, 2> hand_models_;

  std::atomic<std::uint64_t> change_counter_{0};
  std::atomic<bool> dirty_{false};
};

// A store bound to the user, holding the table normalised; dirty when normalising changed it.
SdkParamStorePtr param_store_new(std::string serial, std::string user_id, std::uint8_t device_type, ParamTable table);
// A store bound to the user with empty tables, clean; touches no file.
SdkParamStorePtr param_store_new_empty(std::string serial, std::string user_id, std::uint8_t device_type);
// A store bound to no user, with empty tables: nothing can be flushed until a rebind binds it.
SdkParamStorePtr param_store_new_userless(std::string serial, std::uint8_t device_type);

// The param file's table: empty when the file does not exist (or cannot be looked at); Internal
// "failed to read param file {path}: {error}" / "failed to parse param file {path}: {error}" otherwise.
std::expected<ParamTable, SdkError> read_param_file(std::string_view user_id, std::string_view serial);

// read_param_file(), then param_store_new().
std::expected<SdkParamStorePtr, SdkError> param_store_load(std::string serial, std::string user_id,
                                                           std::uint8_t device_type);
// param_store_load() for the current SDK user.
std::expected<SdkParamStorePtr, SdkError> param_store_load_for_current_user(std::string serial,
                                                                            std::uint8_t device_type);
// param_store_new_empty() for the current SDK user.
std::expected<SdkParamStorePtr, SdkError> param_store_empty_for_current_user(std::string serial,
                                                                             std::uint8_t device_type);

}  // namespace zarn::sdk
