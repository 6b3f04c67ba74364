#pragma once
// The EMF stream at full rate for the pose collection, and the way back to the rate it had. The restore is an RAII
// guard so that every way out of the collection restores exactly once: the normal paths await restore(); a guard
// destroyed with a restore still due (the run was aborted) hands it to the blocking pool and does not wait.
//
//   auto restore = co_await force_emf_full_rate(control);   // 0x4109 when the device refused
//   ... collect ...
//   co_await restore->restore();

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "zarn/runtime/asio.hpp"
#include "zarn/sdk/error.hpp"

namespace zarn::sdk::calibrate {

// How the collection reads and sets the stream's rate. Both calls may block (the device is asked).
struct EmfRateControl {
  // The hub's record of the real stream behind `emf_poses`; none while the device default is in force.
  std::function<std::expected<std::optional<std::uint16_t>, SdkError>()> current_rate;
  // Sets the subscription's rate (0: full rate) and gives the rate the device applied.
  std::function<std::expected<std::uint16_t, SdkError>(std::uint16_t)> set_rate;
};

class EmfRateRestore {
 public:
  EmfRateRestore() = default;  // nothing to restore
  EmfRateRestore(std::function<std::expected<std::uint16_t, SdkError>(std::uint16_t)> set_rate, std::uint16_t hz);
  EmfRateRestore(EmfRateRestore&& o) noexcept;
  EmfRateRestore& operator=(EmfRateRestore&& o) noexcept;
  EmfRateRestore(const EmfRateRestore&) = delete;
  EmfRateRestore& operator=(const EmfRateRestore&) = delete;
  ~EmfRateRestore();

  bool due() const { return static_cast<bool>(set_rate_); }
  std::uint16_t target_hz() const { return hz_; }
  // Sets the remembered rate again on the blocking pool, once; a failure is logged and dropped.
  asio::awaitable<void> restore();

 private:
  void restore_detached();

  std::function<std::expected<std::uint16_t, SdkError>(std::uint16_t)> set_rate_;
  std::uint16_t hz_ = 0;
};

// Sets the stream to full rate. A device without rate control (UnsupportedOperation while no previous rate is known)
// gives a guard with nothing to restore; any other failure of the set is 0x4109, and a failure of reading the
// current rate is returned unchanged.
asio::awaitable<std::expected<EmfRateRestore, SdkError>> force_emf_full_rate(EmfRateControl control);

// The restore of the guard, for the run's own steps; the same as restore->restore().
asio::awaitable<void> restore_emf_rate(EmfRateRestore& restore);

}  // namespace zarn::sdk::calibrate
