#pragma once
// A custom device of one resource row, for the typed operations' tests.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "path_backend.hpp"

namespace zarn::client::test {

// A custom device with the one row "p" of this schema id and payload format.
struct OneRow {
  std::shared_ptr<PathBackend> backend;
  std::shared_ptr<ClientDevice> dev;
};
inline OneRow one_row(std::uint16_t schema_id, std::uint8_t format, std::vector<std::uint8_t> value = {0}) {
  auto backend = std::make_shared<PathBackend>(std::map<std::string, std::vector<std::uint8_t>>{{"p", std::move(value)}});
  backend->table().resources[0].schema_id = schema_id;
  backend->table().resources[0].format = format;
  return {backend, custom_device(backend)};
}

}  // namespace zarn::client::test
