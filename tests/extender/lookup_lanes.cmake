# The look-ups of the control sessions (control WebSocket, connectivity
# check, HA resolver, certificate requests) on their own lane while the
# dials' lane is full.
orv_test(extender_lookup_lanes SOURCES lookup_lanes_test.cpp
  DEPS orv_extender orv_haresolver orv_extenderutil orv_serversim orv_testsupport orv_version_test orv_rsyslog
  LABELS session TIMEOUT 180)
target_include_directories(test_extender_lookup_lanes PRIVATE ${CMAKE_SOURCE_DIR}/tools/server-sim)
