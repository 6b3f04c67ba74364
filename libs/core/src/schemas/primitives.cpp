// Codecs of the primitive payload types.
#include "zarn/core/schemas/primitives.hpp"

#include "zarn/core/schemas/codec_impl.hpp"

// Only the listed sequences are covered: vectors of uint8, uint16, int16, float and double. A
// vector of another element, such as int32, needs a line of its own even though the element type
// itself is listed.
ZARN_SCHEMA_INSTANTIATE(std::uint8_t)
ZARN_SCHEMA_INSTANTIATE(std::uint16_t)
ZARN_SCHEMA_INSTANTIATE(std::uint32_t)
ZARN_SCHEMA_INSTANTIATE(std::uint64_t)
ZARN_SCHEMA_INSTANTIATE(std::int8_t)
ZARN_SCHEMA_INSTANTIATE(std::int16_t)
ZARN_SCHEMA_INSTANTIATE(std::int32_t)
ZARN_SCHEMA_INSTANTIATE(std::int64_t)
ZARN_SCHEMA_INSTANTIATE(float)
ZARN_SCHEMA_INSTANTIATE(double)
ZARN_SCHEMA_INSTANTIATE(bool)
ZARN_SCHEMA_INSTANTIATE(std::string)
ZARN_SCHEMA_INSTANTIATE(std::vector<std::uint8_t>)
ZARN_SCHEMA_INSTANTIATE(std::vector<std::uint16_t>)
ZARN_SCHEMA_INSTANTIATE(std::vector<std::int16_t>)
ZARN_SCHEMA_INSTANTIATE(std::vector<float>)
ZARN_SCHEMA_INSTANTIATE(std::vector<double>)
