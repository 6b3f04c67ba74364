// The failure texts of typed payload decoding.
#include "zarn/core/schemas/typed_payload.hpp"

namespace zarn::core::schemas::detail {

std::string decode_failure(std::string_view type_path, std::string_view form, std::string_view reason) {
  std::string out = "Failed to deserialize ";
  out.append(type_path).append(form).append(": ").append(reason);
  return out;
}

}  // namespace zarn::core::schemas::detail
