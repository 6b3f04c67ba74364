/*
 * Returns a new random UUID as 36 lowercase characters, built with libuuid.
 */
#include "zarn/core/uuid.hpp"

#include <uuid/uuid.h>

namespace zarn::core {

std::string random_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace zarn::core
