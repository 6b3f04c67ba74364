#include "error/error.hpp"

namespace zarn::cli {
namespace {

std::string unsupported_text(const UnsupportedOperation& e) {
  std::string caps;
  for (const std::string& c : e.capabilities) caps += (caps.empty() ? "" : ", ") + c;
  if (caps.empty()) caps = "none";
  return "'" + e.path + "' does not support " + e.operation + ". Supported operations: " + caps +
         ". Run `zarn resources` to check what each resource supports";
}

}  // namespace

Error::Error(std::string message) : messages_{std::move(message)} {}

Error::Error(UsageError e) : Error(ErrorKind::Usage, std::move(e.message)) {}
Error::Error(DoctorParamError e) : Error(ErrorKind::DoctorParam, std::move(e.message)) { doctor_code_ = e.code; }
Error::Error(DoctorAborted) : Error(ErrorKind::DoctorAborted, "operation aborted by operator") {}
Error::Error(SelectionCancelled) : Error(ErrorKind::SelectionCancelled, "device selection cancelled") {}
Error::Error(TactileCalibrationCancelled)
    : Error(ErrorKind::TactileCalibrationCancelled, "tactile calibration cancelled") {}
Error::Error(UnsupportedOperation e) : Error(ErrorKind::UnsupportedOperation, unsupported_text(e)) {
  unsupported_ = std::make_shared<const UnsupportedOperation>(std::move(e));
}
Error::Error(DeviceFault e) : Error(ErrorKind::Device, std::move(e.message)) {}
Error::Error(NotInThisBuild e)
    : Error(ErrorKind::NotInThisBuild, "`zarn " + e.command + "` is not available in this build") {}

Error Error::caused_by(std::string message, Error cause) {
  Error out{std::string()};
  out.messages_ = std::move(cause.messages_);
  out.messages_.push_back(std::move(message));
  return out;
}

Error Error::context(std::string message) && {
  messages_.push_back(std::move(message));
  return std::move(*this);
}

std::vector<std::string_view> Error::chain() const {
  return {messages_.rbegin(), messages_.rend()};
}

std::string Error::alternate() const {
  std::string out;
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (it != messages_.rbegin()) out += ": ";
    out += *it;
  }
  return out;
}

}  // namespace zarn::cli
