# Typed operations by path: reads and writes over the schema type list, with the one schema rule.
list(APPEND ZARN_CLIENT_SOURCES
  src/manager/schema_rule.cpp
  src/manager/typed_ops.cpp
)

# The schema rule against a custom backend; a round trip per payload encoding against the simulator.
zarn_test(zarn_client_typed_ops_test
  SOURCES
    test/manager/typed_ops_test.cpp
  DEPS zarn_client zarn_sim
)
