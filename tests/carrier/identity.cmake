# Container session names and the host accounts that own session directories.
orv_test(carrier_identity SOURCES ${CMAKE_CURRENT_LIST_DIR}/identity_test.cpp
  DEPS orv_carrier orv_config orv_logging orv_rsyslog orv_misc)
target_include_directories(test_carrier_identity PRIVATE ${CMAKE_SOURCE_DIR}/tools/orvane-extender)
