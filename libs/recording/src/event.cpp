/*
 * Joins message and fields into one line for the runtime log, after checking that the level is
 * enabled, so a filtered event skips the joining.
 */
#include "event.hpp"

namespace zarn::recording {

void log_event(rt::log::Level level, std::string_view target, std::string_view message,
               std::initializer_list<EventField> fields) {
  if (!rt::log::enabled(target, level)) return;
  std::string text(message);
  for (const auto& f : fields) {
    text += ' ';
    text += f.key;
    text += '=';
    text += f.value;
  }
  rt::log::write(target, level, text);
}

}  // namespace zarn::recording
