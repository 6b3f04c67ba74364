#pragma once
// The front end's error value: a message with its chain of causes, and, for the few errors the front end
// treats specially, the recognised value itself (it decides the exit code and the reinstall hint).
//
// Context added with `context()` / `with_context()` keeps the recognised value, so a UsageError wrapped in
// a context message still exits 2. An error made as the *cause* of a new error (`caused_by`) does not pass its
// recognised value on: the reporter looks at the error itself, not at its causes.

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zarn::cli {

// A command failed because its input was wrong (exit 2, no reinstall hint).
struct UsageError {
  std::string message;
};
// A doctor parameter was refused; exits with `code`.
struct DoctorParamError {
  std::string message;
  std::uint8_t code = 2;
};
struct DoctorAborted {};       // "operation aborted by operator", exit 9
struct SelectionCancelled {};  // "device selection cancelled", exit 9
// A tactile calibration stopped by the operator (Ctrl+C, or "q" at a prompt): "tactile calibration cancelled",
// exit 130, printed as it is (no "error: " prefix, no hint).
struct TactileCalibrationCancelled {};
// A resource does not support the operation asked of it (exit 1, no reinstall hint).
struct UnsupportedOperation {
  std::string path;
  std::string operation;  // "get", "set" or "sub"
  std::string device;
  std::vector<std::string> capabilities;
};
// The command exists in the grammar but its body is not part of this build (exit 1, no reinstall hint).
struct NotInThisBuild {
  std::string command;  // "doctor <item>" for a diagnosis item whose body this build lacks
};

// The device's own answer, or a device that was looked for and not found: nothing of this program is at fault
// (exit 1, no reinstall hint).
struct DeviceFault {
  std::string message;
};

// Which of the above an error is; Other for every error the front end does not treat specially.
enum class ErrorKind : std::uint8_t {
  Other,
  Usage,
  DoctorParam,
  DoctorAborted,
  SelectionCancelled,
  TactileCalibrationCancelled,
  UnsupportedOperation,
  NotInThisBuild,
  Device,
};

class Error;

// A module error converts to Error through its fixed display text (`to_string(e)`, found by ADL), or through
// `to_error(e)` when it carries a cause of its own.
template <class E>
concept HasToError = requires(const E& e) {
  { to_error(e) } -> std::same_as<Error>;
};
template <class E>
concept HasDisplayText = requires(const E& e) {
  { to_string(e) } -> std::convertible_to<std::string_view>;
};

class Error {
 public:
  explicit Error(std::string message);
  Error(UsageError e);
  Error(DoctorParamError e);
  Error(DoctorAborted e);
  Error(SelectionCancelled e);
  Error(TactileCalibrationCancelled e);
  Error(UnsupportedOperation e);
  Error(NotInThisBuild e);
  Error(DeviceFault e);

  template <class E>
    requires(!std::same_as<std::remove_cvref_t<E>, Error> && (HasToError<E> || HasDisplayText<E>))
  Error(const E& e) : Error(convert(e)) {}

  // A new error with this message whose first cause is `cause` (and its causes behind it).
  static Error caused_by(std::string message, Error cause);

  // Adds a context message in front; the recognised value is kept.
  Error context(std::string message) &&;

  // The error's own message (the outermost), without its causes.
  const std::string& message() const { return messages_.back(); }
  // The messages outermost first: the error, then each cause.
  std::vector<std::string_view> chain() const;
  // The alternate form: the chain joined by ": ".
  std::string alternate() const;

  ErrorKind kind() const { return kind_; }
  // The code of a DoctorParamError.
  std::uint8_t doctor_code() const { return doctor_code_; }
  // The details of an UnsupportedOperation; null for every other kind.
  const UnsupportedOperation* unsupported() const { return unsupported_.get(); }

 private:
  template <class E>
  static Error convert(const E& e) {
    if constexpr (HasToError<E>) {
      return to_error(e);
    } else {
      return Error(std::string(to_string(e)));
    }
  }

  Error(ErrorKind kind, std::string message) : messages_{std::move(message)}, kind_(kind) {}

  std::vector<std::string> messages_;  // innermost cause first, the outermost message last
  ErrorKind kind_ = ErrorKind::Other;
  std::uint8_t doctor_code_ = 0;
  std::shared_ptr<const UnsupportedOperation> unsupported_;
};

// A failed step's result that is only a message.
inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

// Wraps a failed step's error in a context message: `message` is text, or a callable that builds it and runs
// only on failure. A success passes through untouched.
template <class T, class E, class M>
std::expected<T, Error> with_context(std::expected<T, E> result, M&& message) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  Error error(std::move(result).error());
  if constexpr (std::is_invocable_v<M>) {
    return std::unexpected(std::move(error).context(std::string(std::forward<M>(message)())));
  } else {
    return std::unexpected(std::move(error).context(std::string(std::forward<M>(message))));
  }
}

}  // namespace zarn::cli
