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
