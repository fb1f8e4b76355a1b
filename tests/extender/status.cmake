# Status messages with the host's real figures, decoded by the simulated
# server; threshold texts; the periodic report on a fake clock.
orv_test(extender_status SOURCES status_test.cpp
  DEPS orv_extender orv_config orv_serversim orv_testsupport orv_version_test orv_rsyslog
  LABELS session TIMEOUT 120)
target_include_directories(test_extender_status PRIVATE ${CMAKE_SOURCE_DIR}/tools/server-sim ${CMAKE_SOURCE_DIR}/tools/orvane-extender)
