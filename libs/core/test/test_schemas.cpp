/*
 * Instantiates the codecs of the test types in one place: each ZARN_SCHEMA_EXTERN line of the
 * header has its ZARN_SCHEMA_INSTANTIATE line here, so a new type needs both.
 */
#include "test_schemas.hpp"

#include "zarn/core/schemas/codec_impl.hpp"

ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::testing::TwoBytes)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::testing::LogRecord)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::testing::Mode)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::testing::Options)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::testing::Nest)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::testing::FixedWord)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::testing::Note)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::testing::Sparse)
