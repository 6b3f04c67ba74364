#pragma once
// The primitive payload types (schema ids 1 to 12 and 17 to 21): plain C++ values whose codecs
// follow from their type alone.

#include <cstdint>
#include <string>
#include <vector>

#include "zarn/core/schemas/codec.hpp"

ZARN_SCHEMA_EXTERN(std::uint8_t)
ZARN_SCHEMA_EXTERN(std::uint16_t)
ZARN_SCHEMA_EXTERN(std::uint32_t)
ZARN_SCHEMA_EXTERN(std::uint64_t)
ZARN_SCHEMA_EXTERN(std::int8_t)
ZARN_SCHEMA_EXTERN(std::int16_t)
ZARN_SCHEMA_EXTERN(std::int32_t)
ZARN_SCHEMA_EXTERN(std::int64_t)
ZARN_SCHEMA_EXTERN(float)
ZARN_SCHEMA_EXTERN(double)
ZARN_SCHEMA_EXTERN(bool)
ZARN_SCHEMA_EXTERN(std::string)
ZARN_SCHEMA_EXTERN(std::vector<std::uint8_t>)
ZARN_SCHEMA_EXTERN(std::vector<std::uint16_t>)
ZARN_SCHEMA_EXTERN(std::vector<std::int16_t>)
ZARN_SCHEMA_EXTERN(std::vector<float>)
ZARN_SCHEMA_EXTERN(std::vector<double>)
