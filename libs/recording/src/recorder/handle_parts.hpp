#pragma once
// What a recording handle holds.

#include <memory>
#include <optional>

#include "tasks.hpp"

namespace zarn::recording {

struct RecordingHandle::Parts {
  // Weak: a handle must not keep its runtime alive, nor be what ends it.
  std::weak_ptr<rt::Runtime> runtime;
  std::optional<RecordingState> state;  // until stopped or released
  rt::watch::Receiver<RecorderProgress> progress;
  rt::watch::Receiver<QualitySnapshot> quality;
  rt::broadcast::Sender<RecordingAlert> alerts;
};

}  // namespace zarn::recording
