# The message layer: the retry tracker, the message actor and its handle, fragments and the stream
# dispatcher registry.
list(APPEND ZARN_CLIENT_SOURCES
  src/retry.cpp
  src/message/actor.cpp
  src/message/dispatcher.cpp
  src/message/fragmenter.cpp
  src/message/manager.cpp
  src/message/reassembler.cpp
  src/message/stream_grant.cpp
)

# Tables of the tracker, fragmenter and reassembler; the actor over UDP against the device simulator.
zarn_test(zarn_client_message_test
  SOURCES
    test/message/retry_test.cpp
    test/message/fragment_test.cpp
    test/message/actor_test.cpp
  DEPS zarn_client zarn_sim
)
