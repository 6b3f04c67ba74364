#pragma once
// The contact model of a tactile handler: loaded from the device's model directory at start, watched every 30
// frames through the directory's fingerprint and reloaded when it changed. Fails closed: a model that cannot be
// loaded at start leaves the empty model in place with `fail_closed` set, so that the handler publishes nothing
// until a good model arrives.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "devices/zarn_glove/tactile_api.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/tactile_calibrator/bag.hpp"
#include "zarn/tactile_calibrator/contract.hpp"
#include "zarn/tactile_calibrator/error.hpp"

namespace zarn::sdk::glove {

// What differs between the residual's model and the binary detector's calibration.
template <class Model>
struct TactileModelKind {
  std::string_view target;
  tactile_calibrator::Result<std::optional<Model>> (*load)(std::string_view dir);
  Model (*empty)();
  std::string_view incompatible;  // {} serial, error, pixel count
  std::string_view reloaded;      // {} serial, directory
  std::string_view rejected;
};

template <class Model>
class TactileModelWatch {
 public:
  static constexpr int kCheckEvery = 30;

  TactileModelWatch(TactileModelKind<Model> kind, SdkParamStorePtr store)
      : kind_(kind), store_(std::move(store)), serial_(store_->serial()) {
    const auto dir = resolve_tactile_model_dir(*store_, serial_);
    auto loaded = load(dir);
    if (loaded) {
      model = std::move(*loaded);
    } else {
      model = kind_.empty();
      fail_closed = true;
      rt::log::error(kind_.target, fmt::runtime(kind_.incompatible), serial_, loaded.error().display(),
                     tactile_calibrator::kTactilePixels);
    }
    fingerprint_ = tactile_model_fingerprint(dir);
  }

  // Counts a frame; every 30th looks at the directory again. True when the model was replaced.
  bool tick() {
    if (++frames_ < kCheckEvery) return false;
    frames_ = 0;
    const auto dir = resolve_tactile_model_dir(*store_, serial_);
    auto fingerprint = tactile_model_fingerprint(dir);
    if (fingerprint == fingerprint_) return false;
    auto loaded = load(dir);
    if (!loaded) {
      rt::log::warn(kind_.target, "{}", kind_.rejected);
      return false;
    }
    model = std::move(*loaded);
    fail_closed = false;
    fingerprint_ = std::move(fingerprint);
    rt::log::info(kind_.target, fmt::runtime(kind_.reloaded), serial_,
                  dir ? "Some(" + tactile_calibrator::quoted_for_message(dir->string()) + ")" : std::string("None"));
    return true;
  }

  Model model;
  bool fail_closed = false;

 private:
  // A model, the empty one when there is none, or the loader's error.
  tactile_calibrator::Result<Model> load(const std::optional<std::filesystem::path>& dir) const {
    if (!dir) return kind_.empty();
    auto r = kind_.load(dir->string());
    if (!r) return std::unexpected(r.error());
    if (!*r) return kind_.empty();
    return std::move(**r);
  }

  TactileModelKind<Model> kind_;
  SdkParamStorePtr store_;
  std::string serial_;
  TactileModelFingerprint fingerprint_;
  int frames_ = 0;
};

}  // namespace zarn::sdk::glove
