#pragma once
// The one error type of the tactile calibrator: training, model files and loading all fail with it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace zarn::tactile_calibrator {

enum class ErrorKind : std::uint8_t {
  InvalidBag,         // "invalid calibration bag: {message}"
  ModelLoad,          // "contact model load failed at {path}: {reason}"
  ModelParse,         // "model parse: {message}"
  Unsupported,        // "unsupported: {message}"
  Contract,           // "contract violation: {message}"
  Train,              // "training failed: {message}"
  TrainingCancelled,  // "training cancelled"
  Io,                 // the I/O error's own text
  IoCtx,              // "{context}: {I/O error}"
};

// The variant's name, which is also its debug name ("InvalidBag", ...).
std::string_view debug_name(ErrorKind kind);

struct [[nodiscard]] TactileCalibratorError {
  ErrorKind kind = ErrorKind::ModelParse;
  // The message of the one-text variants, the reason of ModelLoad, the context of IoCtx.
  std::string message;
  std::filesystem::path path;  // ModelLoad only
  std::error_code io;          // Io and IoCtx only

  static TactileCalibratorError invalid_bag(std::string message);
  static TactileCalibratorError model_load(std::filesystem::path path, std::string reason);
  static TactileCalibratorError model_parse(std::string message);
  static TactileCalibratorError unsupported(std::string message);
  static TactileCalibratorError contract(std::string message);
  static TactileCalibratorError train(std::string message);
  static TactileCalibratorError training_cancelled();
  static TactileCalibratorError io_error(std::error_code error);
  static TactileCalibratorError io_ctx(std::string context, std::error_code error);

  // The display text, built from the fields.
  std::string display() const;
  // The debug form: `Name("value")`, or the record variants with their field names.
  std::string debug() const;
};

template <class T>
using Result = std::expected<T, TactileCalibratorError>;

}  // namespace zarn::tactile_calibrator
