/*
 * Builds the library's error values and turns them into text. The factories go through one helper
 * and store only the parts their kind needs, in shared fields: message, path and io. The two
 * renderers then switch on the kind to decide which of those fields to read, so a factory and both
 * renderers must agree. One form is a sentence for people, the other shows the structure of the
 * value.
 */
#include "zarn/tactile_calibrator/error.hpp"

#include <utility>

namespace zarn::tactile_calibrator {
namespace {

// Only quotes and backslashes are escaped, so a"b becomes "a\"b" while a line break is kept as it
// is.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string io_debug(std::error_code io) {
  return "Os { code: " + std::to_string(io.value()) + ", message: " + debug_quoted(io.message()) + " }";
}

// Leaves path and io at their defaults; factories whose kind uses them fill them in afterwards.
TactileCalibratorError make(ErrorKind kind, std::string message) {
  TactileCalibratorError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

}  // namespace

std::string_view debug_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidBag: return "InvalidBag";
    case ErrorKind::ModelLoad: return "ModelLoad";
    case ErrorKind::ModelParse: return "ModelParse";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::Contract: return "Contract";
    case ErrorKind::Train: return "Train";
    case ErrorKind::TrainingCancelled: return "TrainingCancelled";
    case ErrorKind::Io: return "Io";
    case ErrorKind::IoCtx: return "IoCtx";
  }
  // Reached only by a value that is none of the enumerators. Without a default case, compilers can
  // warn when a new kind is not handled above.
  return "Unknown";
}

TactileCalibratorError TactileCalibratorError::invalid_bag(std::string message) {
  return make(ErrorKind::InvalidBag, std::move(message));
}
TactileCalibratorError TactileCalibratorError::model_load(std::filesystem::path path, std::string reason) {
  // The reason is kept in message, and the debug form prints it under the label reason.
  auto e = make(ErrorKind::ModelLoad, std::move(reason));
  e.path = std::move(path);
  return e;
}
TactileCalibratorError TactileCalibratorError::model_parse(std::string message) {
  return make(ErrorKind::ModelParse, std::move(message));
}
TactileCalibratorError TactileCalibratorError::unsupported(std::string message) {
  return make(ErrorKind::Unsupported, std::move(message));
}
TactileCalibratorError TactileCalibratorError::contract(std::string message) {
  return make(ErrorKind::Contract, std::move(message));
}
TactileCalibratorError TactileCalibratorError::train(std::string message) {
  return make(ErrorKind::Train, std::move(message));
}
TactileCalibratorError TactileCalibratorError::training_cancelled() {
  return make(ErrorKind::TrainingCancelled, {});
}
TactileCalibratorError TactileCalibratorError::io_error(std::error_code error) {
  // No message is stored, because both renderers take the text for this kind from the error code.
  auto e = make(ErrorKind::Io, {});
  e.io = error;
  return e;
}
TactileCalibratorError TactileCalibratorError::io_ctx(std::string context, std::error_code error) {
  // The context shares the message field; the renderers place it before the system error.
  auto e = make(ErrorKind::IoCtx, std::move(context));
  e.io = error;
  return e;
}

// With context "open bag" and a missing file, IoCtx reads as "open bag: " followed by the system's
// text for the code.
std::string TactileCalibratorError::display() const {
  switch (kind) {
    case ErrorKind::InvalidBag: return "invalid calibration bag: " + message;
    case ErrorKind::ModelLoad: return "contact model load failed at " + path.string() + ": " + message;
    case ErrorKind::ModelParse: return "model parse: " + message;
    case ErrorKind::Unsupported: return "unsupported: " + message;
    case ErrorKind::Contract: return "contract violation: " + message;
    case ErrorKind::Train: return "training failed: " + message;
    case ErrorKind::TrainingCancelled: return "training cancelled";
    case ErrorKind::Io: return io.message();
    case ErrorKind::IoCtx: return message + ": " + io.message();
  }
  return message;
}

// The kind sets the shape: a bare name, a name with labelled fields, or a name around one value,
// such as Train("no data").
std::string TactileCalibratorError::debug() const {
  const std::string name(debug_name(kind));
  switch (kind) {
    case ErrorKind::TrainingCancelled: return name;
    case ErrorKind::ModelLoad:
      return name + " { path: " + debug_quoted(path.string()) + ", reason: " + debug_quoted(message) + " }";
    case ErrorKind::Io: return name + "(" + io_debug(io) + ")";
    case ErrorKind::IoCtx: return name + " { context: " + debug_quoted(message) + ", source: " + io_debug(io) + " }";
    // Covers the kinds that carry only a message. A new kind with further fields needs its own
    // case, or those fields will not be shown.
    default: return name + "(" + debug_quoted(message) + ")";
  }
}

}  // namespace zarn::tactile_calibrator
