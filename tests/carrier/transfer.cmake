# Uploads, downloads and deletes against the simulated server, into a
# temporary file-transfer root with planted links and FIFOs.
orv_test(carrier_transfer SOURCES ${CMAKE_CURRENT_LIST_DIR}/transfer_test.cpp
  DEPS orv_carrier orv_extender orv_serversim orv_testsupport orv_version_test orv_config orv_rsyslog
  LABELS session TIMEOUT 300)
target_include_directories(test_carrier_transfer PRIVATE ${CMAKE_SOURCE_DIR}/tools/server-sim)
target_include_directories(test_carrier_transfer PRIVATE ${CMAKE_SOURCE_DIR}/tools/orvane-extender)
