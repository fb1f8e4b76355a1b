# Engine commands and the launch against a stand-in engine program, the
# docker API against a unix-socket stand-in, the asynchronous child runner.
orv_test(carrier_engine SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_test.cpp
  DEPS orv_carrier orv_config orv_logging orv_rsyslog orv_misc orv_testsupport orv_version_test)
target_include_directories(test_carrier_engine PRIVATE ${CMAKE_SOURCE_DIR}/tools/orvane-extender)
