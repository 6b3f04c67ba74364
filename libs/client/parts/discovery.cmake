# Discovery: the USB probe of every device serial port, the UDP broadcast scan of every interface,
# the Zenoh route, and the merge into one record per device.
list(APPEND ZARN_CLIENT_SOURCES
  src/discovery/discover_reply.cpp
  src/discovery/records.cpp
  src/discovery/scan.cpp
  src/discovery/serial_ports.cpp
  src/discovery/serial_probe.cpp
  src/discovery/udp_scan.cpp
  src/discovery/zenoh_scan.cpp
)

zarn_test(zarn_client_discovery_test
  SOURCES
    test/discovery/records_test.cpp
  DEPS zarn_client
)

# The routes against the simulator: its pty as a device port, its discovery socket on loopback.
zarn_test(zarn_client_discovery_sim_test
  SOURCES
    test/discovery/scan_test.cpp
    test/discovery/serial_probe_test.cpp
  DEPS zarn_client zarn_sim
)
