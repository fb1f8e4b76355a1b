# Engine replies, names, image references and start arguments.
orv_test(carrier_parsers SOURCES ${CMAKE_CURRENT_LIST_DIR}/parsers_test.cpp
  DEPS orv_carrier orv_config orv_logging orv_rsyslog orv_misc orv_version_test)
target_include_directories(test_carrier_parsers PRIVATE ${CMAKE_SOURCE_DIR}/tools/orvane-extender)
