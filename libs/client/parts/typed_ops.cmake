# Typed operations by path over the schema type list, with the one schema rule: reads, writes, streams,
# the joint-command publisher and the asynchronous SET.
list(APPEND ZARN_CLIENT_SOURCES
  src/manager/async_set.cpp
  src/manager/schema_rule.cpp
  src/manager/typed_ops.cpp
  src/manager/typed_streams.cpp
)

# The schema rule against a custom backend; round trips, streams, publishers and the asynchronous SET against
# the simulator.
zarn_test(zarn_client_typed_ops_test
  SOURCES
    test/manager/typed_ops_test.cpp
    test/manager/typed_streams_test.cpp
  DEPS zarn_client zarn_sim
)
zarn_test_parts(zarn_client_typed_ops_test test/manager/typed_ops_every_type_test.cpp 1)
