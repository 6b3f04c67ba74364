/*
 * Builds IoError values, either a fixed one for interruption or one from an errno, with the
 * system's own words as message.
 */
#include "zarn/doctor/error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

namespace zarn::doctor {

IoError IoError::interrupted() { return IoError{IoErrorKind::Interrupted, "interrupted"}; }

IoError IoError::from_errno(int err, std::string_view context) {
  // Codes not listed below, such as EACCES, stay Other and differ only in their message.
  IoErrorKind kind = IoErrorKind::Other;
  if (err == ENOENT)
    kind = IoErrorKind::NotFound;
  else if (err == EEXIST)
    kind = IoErrorKind::AlreadyExists;
  else if (err == EISDIR)
    kind = IoErrorKind::IsDirectory;
  else if (err == EINVAL)
    kind = IoErrorKind::InvalidInput;
  const std::string text = std::error_code(err, std::generic_category()).message();
  return IoError{kind, context.empty() ? text : fmt::format("{}: {}", context, text)};
}

}  // namespace zarn::doctor
