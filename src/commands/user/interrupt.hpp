#pragma once
// Ctrl+C in `zarn user export` and `zarn user import`, watched from the start of the command: the first press asks
// the run to stop at its next step boundary (the run then cleans up as on any failure), the second ends the process
// within half a second, cleaning up too (zarn/sdk/user_bundle/interrupt.hpp). Either way one line says whether the
// profile (or the export's target) is as before or as after, and the exit code is 130.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zarn::cli::user {

enum class BundleAction : std::uint8_t { Export, Import };

class BundleInterrupt {
 public:
  // Never fails: without the handling a press ends the process as it did.
  static BundleInterrupt watch(BundleAction action);
  BundleInterrupt(BundleInterrupt&&) noexcept;
  ~BundleInterrupt();  // stops watching

  // Where an export writes, for the line once it is written.
  void set_output(const std::filesystem::path& path);
  bool pressed() const;
  // The line on standard error; the exit code.
  std::uint8_t report() const;

  struct Watch;

 private:
  explicit BundleInterrupt(std::unique_ptr<Watch> w);
  std::unique_ptr<Watch> w_;
};

// The line for the action, as before (nothing committed) or as after.
std::string interrupted_line(BundleAction action, bool committed, const std::optional<std::filesystem::path>& output);

}  // namespace zarn::cli::user
