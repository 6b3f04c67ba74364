#pragma once
// The end of a run's hold on the SDK: disconnecting the device sessions still open and running the SDK's device
// clean-up. Each command flow closes the sessions it opened before it returns; this is what the dispatcher runs
// after every command, whatever the flow left behind.

#include <memory>
#include <vector>

#include "error/error.hpp"

namespace zarn::cli {

class SdkCleanup {
 public:
  virtual ~SdkCleanup() = default;
  // Disconnects and cleans up; gives each failure, which never changes the command's result.
  virtual std::vector<Error> close_all() = 0;
};

// Disconnects every connection still registered with the process-wide SDK manager ("disconnect failed for {}: {}"
// per failure); nothing when no command used the manager.
std::unique_ptr<SdkCleanup> make_sdk_cleanup();

// Runs the clean-up and prints each failure as a warning.
void close_sdk_sessions(SdkCleanup& cleanup);

}  // namespace zarn::cli
