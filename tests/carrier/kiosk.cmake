# Kiosk password questions, answers and time-outs.
orv_test(carrier_kiosk SOURCES ${CMAKE_CURRENT_LIST_DIR}/kiosk_test.cpp
  DEPS orv_carrier orv_config orv_logging orv_rsyslog orv_misc orv_platform orv_version_test)
