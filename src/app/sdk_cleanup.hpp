#pragma once
// The end of a run's hold on the SDK: disconnecting the device sessions still open and running the SDK's device
// clean-up. Each command flow closes the sessions it opened before it returns; this is what the dispatcher runs
// after every command, whatever the flow left behind.
//
// The SDK's device manager is not part of this build yet, so the clean-up in use holds nothing and does nothing;
// the manager's own clean-up takes its place when the manager lands.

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

// The clean-up of this build: nothing to release.
std::unique_ptr<SdkCleanup> make_sdk_cleanup();

// Runs the clean-up and prints each failure as a warning.
void close_sdk_sessions(SdkCleanup& cleanup);

}  // namespace zarn::cli
