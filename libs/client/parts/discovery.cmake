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

# The real broadcast scan on port 50000, between network namespaces that tests/netns/with-devices.sh
# makes and removes (root only; skipped elsewhere). Registered by hand: the binary means nothing
# outside those namespaces.
if(ZARN_BUILD_TESTS)
  add_executable(zarn_client_discovery_netns_test test/discovery/netns_scan_test.cpp)
  target_link_libraries(zarn_client_discovery_netns_test PRIVATE zarn_options zarn_client GTest::gtest_main)
  set(netns_run ${PROJECT_SOURCE_DIR}/tests/netns/with-devices.sh)
  set(netns_sim "$<TARGET_FILE:zarn-sim> --bind 0.0.0.0 --discovery-port 50000 --sn")
  # Name, then the serial number of each simulator (one network namespace each).
  foreach(case "two;NS-A;NS-B" "three;NS-A;NS-B;NS-C" "duplicate_sn;NS-D;NS-E;NS-D")
    list(POP_FRONT case name)
    set(devices "")
    foreach(sn IN LISTS case)
      list(APPEND devices --device "${netns_sim} ${sn}")
    endforeach()
    list(JOIN case "," sns)
    add_test(NAME DiscoveryNetns.udp_scan_${name}
             COMMAND ${netns_run} ${devices} -- $<TARGET_FILE:zarn_client_discovery_netns_test>)
    set_tests_properties(DiscoveryNetns.udp_scan_${name} PROPERTIES
      ENVIRONMENT "ZARN_EXPECT_SNS=${sns}" RESOURCE_LOCK udp_discovery_port_50000 SKIP_RETURN_CODE 77)
  endforeach()
endif()
