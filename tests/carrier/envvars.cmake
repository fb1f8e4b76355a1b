# The container's environment file and its parts.
orv_test(carrier_envvars SOURCES ${CMAKE_CURRENT_LIST_DIR}/envvars_test.cpp
  DEPS orv_carrier orv_config orv_logging orv_rsyslog orv_misc orv_testsupport orv_version_test)
target_include_directories(test_carrier_envvars PRIVATE ${CMAKE_SOURCE_DIR}/tools/orvane-extender)
