# Conversions by schema id between payload bytes (in the negotiated encoding) and JSON values.
list(APPEND ZARN_CLIENT_SOURCES
  src/value_conversion.cpp
)

zarn_test(zarn_client_value_conversion_test
  SOURCES
    test/value_conversion_test.cpp
  # the simulator's resources of each payload encoding
  DEPS zarn_client zarn_sim
)
