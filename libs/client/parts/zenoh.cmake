# The publish/subscribe layer: key expressions, configurations, sessions and their links.
list(APPEND ZARN_CLIENT_SOURCES
  src/zenoh/config.cpp
  src/zenoh/error.cpp
  src/zenoh/inproc.cpp
  src/zenoh/json5.cpp
  src/zenoh/key_expr.cpp
  src/zenoh/keys.cpp
  src/zenoh/session.cpp
  src/zenoh/session_config.cpp
  src/zenoh/session_core.cpp
)

zarn_test(zarn_client_zenoh_test
  SOURCES
    test/zenoh/config_test.cpp
    test/zenoh/key_expr_test.cpp
    test/zenoh/keys_test.cpp
    test/zenoh/session_config_test.cpp
    test/zenoh/session_test.cpp
  DEPS zarn_client
)
