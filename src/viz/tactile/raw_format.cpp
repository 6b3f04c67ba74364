// Codecs of the fingertip format records.
#include "viz/tactile/raw_format.hpp"

#include "zarn/core/schemas/codec_impl.hpp"

ZARN_SCHEMA_INSTANTIATE(zarn::cli::viz::RawField)
ZARN_SCHEMA_INSTANTIATE(zarn::cli::viz::RawFormat)
