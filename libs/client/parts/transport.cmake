# Transports: UDP and USB serial, the frame parser and the broadcast collector.
list(APPEND ZARN_CLIENT_SOURCES
  src/transport/arrival_stamp.cpp
  src/transport/broadcast_collector.cpp
  src/transport/frame_parser.cpp
  src/transport/serial_open.cpp
  src/transport/udp_transport.cpp
  src/transport/usb_serial_number.cpp
  src/transport/usb_transport.cpp
)

# The transports end to end against the device simulator (UDP on loopback, its pty as the serial port).
zarn_test(zarn_client_transport_test
  SOURCES
    test/transport/frame_parser_test.cpp
    test/transport/udp_transport_test.cpp
    test/transport/usb_transport_test.cpp
  # zarn_spdlog: spdlog's headers as a library's, not header-only in this unit.
  DEPS zarn_client zarn_sim zarn_spdlog
)
